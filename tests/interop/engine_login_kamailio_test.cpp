// Logging in as a new user would, against kamailio: the main window starts offscreen with the
// program's own engine on a hive that holds only the registrar (and the fake sound devices of
// the tests); the login dialog comes up before the engine is asked to register; what is typed
// there decides what registers and what the hive keeps. The whole trace, down to level 5, is
// read afterwards for the passwords.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/settings.h"
#include "gui/dialogs/logindlg.h"
#include "gui/main/talvoxdlg.h"
#include "gui/skin/skinkit.h"
#include "gui/support/modal.h"
#include "interop/support/headless_settings.h"
#include "interop/support/kamailio_registrar.h"
#include "ptlib/config.h"
#include "ptlibex/singleton.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::PumpUntil;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WhenModal;

bool Bound(const interop::KamailioRegistrar& registrar, const std::string& user) {
  return registrar.IsBound(user);
}

// The REGISTER requests the registrar logged, as "user expires" (challenged requests and their
// authenticated repeats both count), in the order they were sent: by CSeq, which rises across
// the engine's registrations. (The registrar's two workers may log two requests sent back to
// back the other way round.)
std::vector<std::string> Registers(const interop::KamailioRegistrar& registrar) {
  std::vector<std::pair<long, std::string>> requests;
  std::istringstream log(registrar.ReadLog());
  auto field = [](const std::string& line, const std::string& name) {
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos)
      return std::string();
    at += name.size() + 2;
    return line.substr(at, line.find_first_of(" \r", at) - at);
  };
  for (std::string line; std::getline(log, line);)
    if (line.find("REQ REGISTER from") != std::string::npos)
      requests.emplace_back(std::atol(field(line, "cseq").c_str()),
                            field(line, "user") + " " + field(line, "expires"));
  std::stable_sort(requests.begin(), requests.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sent;
  for (auto& request : requests)
    sent.push_back(std::move(request.second));
  return sent;
}

struct Typed {
  bool answer = true;  // OK, else Cancel
  const char* login = " alice ";
  const char* password = "secret";
  bool remember = true;
};

class LoginKamailio : public ::testing::Test {
protected:
  static void SetUpTestSuite() { talvox::test::TestApplication(); }
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.File("runtime").c_str(), 0700), 0);
    SingletonBase::DeleteAll();
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    interop::WriteHeadlessSettings(registrar.HostPort());
    PConfig hive(PConfig::Application, "Corrib", "Talvox");
    hive.SetInteger("Trace", "TraceLevel", 5);
    StartSkinKit("Talvox");
  }
  void TearDown() override {
    if (window != nullptr)
      Close();
    StopSkinKit();
    SingletonBase::DeleteAll();
    const std::string trace = Trace();
    EXPECT_NE(trace.find("Main\t"), std::string::npos) << "no trace was written";
    for (const char* secret : {"secret", "bobsecret", "wr0ngpass"})
      EXPECT_EQ(trace.find(secret), std::string::npos) << "a password was traced: " << secret;
    EXPECT_EQ(talvox::test::ReadText(dir.File("user.reg")).find("secret"), std::string::npos)
        << "a password was stored in clear";
    if (HasFailure())
      std::cerr << registrar.ReadLog() << "\n"
                << trace.substr(trace.size() > 8000 ? trace.size() - 8000 : 0);
  }

  std::string Trace() const { return talvox::test::ReadText(dir.File("state/talvox/trace.txt")); }

  // Starts the main window; when `typed` is given the login dialog must come and is answered
  // so, otherwise no login dialog may come.
  void Start(const Typed* typed) {
    asked = false;
    CTalvoxDlg::Options options;
    options.phoneApiSocket = {"", ::getuid()};
    window = std::make_unique<CTalvoxDlg>(options);
    // The first-run dialog comes within OnInitDialog or not at all: a later one (the login asked
    // again) is no business of this watch, which runs on for a while.
    auto starting = std::make_shared<bool>(true);
    WhenModal([this, typed, starting](QWidget* modal) {
      auto* login = dynamic_cast<CLoginDlg*>(modal);
      if (login == nullptr || !*starting)
        return;  // none came
      asked = true;
      EXPECT_EQ(Trace().find("REGISTER"), std::string::npos) << "registering before the login";
      EXPECT_FALSE(Bound(registrar, "alice"));
      if (typed == nullptr) {
        ADD_FAILURE() << "the login dialog came although the hive holds a login";
        login->reject();
        return;
      }
      login->findChild<QLineEdit*>("login")->setText(typed->login);
      login->findChild<QLineEdit*>("password")->setText(typed->password);
      login->findChild<QCheckBox*>("remember")->setChecked(typed->remember);
      login->findChild<QDialogButtonBox*>("buttons")
          ->button(typed->answer ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)
          ->click();
    });
    const bool started = window->OnInitDialog();
    *starting = false;
    ASSERT_TRUE(started);
    EXPECT_EQ(asked, typed != nullptr);
  }
  // "cmd:login" as a link or the control socket gives it, the dialog answered as typed (null:
  // OK on what it shows).
  void Relogin(const Typed* typed) {
    bool shown = false;
    WhenModal([&shown, typed](QWidget* modal) {
      auto* login = dynamic_cast<CLoginDlg*>(modal);
      ASSERT_NE(login, nullptr) << "no login dialog came";
      shown = true;
      if (typed != nullptr) {
        login->findChild<QLineEdit*>("login")->setText(typed->login);
        login->findChild<QLineEdit*>("password")->setText(typed->password);
        login->findChild<QCheckBox*>("remember")->setChecked(typed->remember);
      }
      login->findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
    });
    window->ExecuteUrlCommand("cmd:login");
    EXPECT_TRUE(shown);
  }
  bool Online() {
    return PumpUntil([&] { return window->ControlText(IDC_STATUS).Find("On-line") != P_MAX_INDEX; },
                     15s);
  }
  void Close() {
    window->Exit();
    EXPECT_TRUE(PumpUntil([&] { return window->IsDestroyed(); }, 15s));
    window.reset();
    SingletonBase::DeleteAll();
  }
  static PConfig Main() { return PConfig("SIP", PConfig::Application, "Corrib", "Talvox"); }

  TempDir dir{"login"};
  ScopedEnv registry{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
  ScopedEnv state{"XDG_STATE_HOME", dir.File("state").c_str()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.File("runtime").c_str()};
  interop::KamailioRegistrar registrar;
  std::unique_ptr<CTalvoxDlg> window;
  bool asked = false;
};

TEST_F(LoginKamailio, RememberedLoginRegistersAndIsKept) {
  const Typed typed;
  Start(&typed);
  EXPECT_TRUE(Online()) << window->ControlText(IDC_STATUS);
  EXPECT_TRUE(PumpUntil([&] { return Bound(registrar, "alice"); }, 5s))
      << registrar.DumpLocations();
  Close();
  Settings& settings = *Settings::Instance();
  EXPECT_EQ(settings.GetLogin().str(), "alice");
  EXPECT_EQ(settings.GetPassword().str(), "secret");
  EXPECT_TRUE(settings.GetRememberAccount());
  EXPECT_EQ(Main().GetString("SipRegistrarLogin").str(), "alice");
  EXPECT_FALSE(Main().GetString("SipRegistrarPassword").IsEmpty());
  SingletonBase::DeleteAll();
  // The next start asks nothing.
  Start(nullptr);
  EXPECT_TRUE(Online());
}

TEST_F(LoginKamailio, LoginNotRememberedRegistersAndIsAskedAgain) {
  Typed typed;
  typed.remember = false;
  Start(&typed);
  EXPECT_TRUE(Online()) << window->ControlText(IDC_STATUS);
  EXPECT_TRUE(PumpUntil([&] { return Bound(registrar, "alice"); }, 5s));
  Close();
  EXPECT_TRUE(Main().GetString("SipRegistrarLogin").IsEmpty());
  EXPECT_TRUE(Main().GetString("SipRegistrarPassword").IsEmpty());
  Typed cancel;
  cancel.answer = false;
  Start(&cancel);
}

TEST_F(LoginKamailio, CancelledLoginRegistersNobodyAndIsAskedAgain) {
  Typed cancel;
  cancel.answer = false;
  Start(&cancel);
  // Nothing is to happen: give the engine the time a registration would take.
  std::this_thread::sleep_for(3s);
  PumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(registrar.DumpLocations().find("AoR:"), std::string::npos) << registrar.DumpLocations();
  EXPECT_EQ(window->ControlText(IDC_STATUS).Find("On-line"), P_MAX_INDEX);
  Close();
  EXPECT_TRUE(Main().GetString("SipRegistrarLogin").IsEmpty());
  Start(&cancel);
}

// A wrong password: the registrar refuses it, the window says so and the login dialog comes
// back with the stored login; the right password typed there registers.
TEST_F(LoginKamailio, WrongPasswordIsRefusedAndAskedForAgain) {
  Typed typed;
  typed.password = "wr0ngpass";
  bool askedAgain = false;
  std::string shownLogin;
  Start(&typed);
  WhenModal([&](QWidget* modal) {
    auto* login = dynamic_cast<CLoginDlg*>(modal);
    ASSERT_NE(login, nullptr) << "the login dialog did not come back";
    askedAgain = true;
    EXPECT_FALSE(Bound(registrar, "alice"));
    EXPECT_EQ(window->ControlText(IDC_DETAILED_STATUS).str(),
              "The provider refused login 'alice' or its password.");
    // The dialog says why it is back.
    EXPECT_EQ(login->findChild<QLabel*>("problem")->text().toStdString(),
              "The provider refused login 'alice' or its password.");
    shownLogin = login->findChild<QLineEdit*>("login")->text().toStdString();
    login->findChild<QLineEdit*>("password")->setText("secret");
    login->findChild<QDialogButtonBox*>("buttons")->button(QDialogButtonBox::Ok)->click();
  });
  EXPECT_TRUE(PumpUntil([&] { return askedAgain; }, 15s)) << Trace();
  EXPECT_EQ(shownLogin, "alice");
  EXPECT_TRUE(Online()) << window->ControlText(IDC_DETAILED_STATUS);
  EXPECT_TRUE(PumpUntil([&] { return Bound(registrar, "alice"); }, 5s));
  EXPECT_EQ(Settings::Instance()->GetPassword().str(), "secret");
}

TEST_F(LoginKamailio, SwitchingTheAccountUnregistersTheOldOne) {
  const Typed alice;
  Start(&alice);
  ASSERT_TRUE(Online()) << window->ControlText(IDC_STATUS);
  ASSERT_TRUE(PumpUntil([&] { return Bound(registrar, "alice"); }, 5s));

  Typed bob;
  bob.login = "bob";
  bob.password = "bobsecret";
  Relogin(&bob);
  EXPECT_TRUE(PumpUntil([&] { return Bound(registrar, "bob") && !Bound(registrar, "alice"); }, 15s))
      << registrar.DumpLocations();
  EXPECT_TRUE(Online()) << window->ControlText(IDC_STATUS);
  // alice goes with Expires 0 before bob's first REGISTER.
  const std::vector<std::string> sent = Registers(registrar);
  auto firstOf = [&](const std::string& user) {
    for (size_t i = 0; i < sent.size(); ++i)
      if (sent[i].rfind(user + " ", 0) == 0 && (user != "alice" || sent[i] == "alice 0"))
        return i;
    return sent.size();
  };
  ASSERT_LT(firstOf("alice"), sent.size()) << "alice was never unregistered";
  EXPECT_LT(firstOf("alice"), firstOf("bob"));
  EXPECT_EQ(Settings::Instance()->GetLogin().str(), "bob");
  Close();
  EXPECT_EQ(Main().GetString("SipRegistrarLogin").str(), "bob");
}

TEST_F(LoginKamailio, UnchangedLoginWhileRegisteredSendsNothing) {
  const Typed alice;
  Start(&alice);
  ASSERT_TRUE(Online()) << window->ControlText(IDC_STATUS);
  ASSERT_TRUE(PumpUntil([&] { return Bound(registrar, "alice"); }, 5s));
  const size_t before = Registers(registrar).size();

  Relogin(nullptr);
  PumpUntil([] { return false; }, 3s);
  EXPECT_EQ(Registers(registrar).size(), before) << registrar.ReadLog();
  EXPECT_TRUE(Bound(registrar, "alice"));
  EXPECT_NE(window->ControlText(IDC_STATUS).Find("On-line"), P_MAX_INDEX);
}

}  // namespace
