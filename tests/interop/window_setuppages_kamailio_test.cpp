// The setup pages acting on a running engine registered at kamailio: the main window starts
// offscreen with the program's own engine on a hive holding the account alice, the pages are
// opened on it as the setup sheet opens them, changed and applied; kamailio's log and location
// table tell what reached the registrar. The whole trace, down to level 5, is read afterwards
// for the passwords the pages stored and applied.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <chrono>
#include <string>
#include <thread>

#include "engine/settings.h"
#include "gui/main/talvoxdlg.h"
#include "gui/setup/setuppages.h"
#include "gui/skin/skinkit.h"
#include "interop/support/headless_settings.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/peer_process.h"
#include "ptlib/config.h"
#include "ptlibex/singleton.h"
#include "support/free_ports.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::PumpUntil;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;

bool Bound(const interop::KamailioRegistrar& registrar, const std::string& user) {
  return registrar.IsBound(user);
}

// The search resumes one character after each hit, so overlapping occurrences would count
// separately. The strings counted here cannot overlap themselves.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

class SetupPagesKamailio : public ::testing::Test {
protected:
  static void SetUpTestSuite() { talvox::test::TestApplication(); }
  // The members have already pointed the environment at this test's directory when this runs.
  // Singletons from an earlier test go first, and the registrar starts before the settings are
  // written because they need its HostPort().
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.File("runtime").c_str(), 0700), 0);
    SingletonBase::DeleteAll();
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    interop::WriteHeadlessSettings(registrar.HostPort());
    PConfig hive(PConfig::Application, "Corrib", "Talvox");
    // The level must be in the hive before the window starts. TearDown's password search is only
    // as strong as the trace is detailed.
    hive.SetInteger("Trace", "TraceLevel", 5);
    Settings& settings = *Settings::Instance();
    ASSERT_TRUE(settings.SetRememberAccount(true));
    ASSERT_TRUE(settings.SetLogin("alice"));
    ASSERT_TRUE(settings.SetPassword("secret"));
    StartSkinKit("Talvox");

    CTalvoxDlg::Options options;
    options.phoneApiSocket = {"", ::getuid()};
    window = std::make_unique<CTalvoxDlg>(options);
    ASSERT_TRUE(window->OnInitDialog());
    // Two waits, because a registrar stores a binding before its answer reaches the client.
    // Without the second, a test could apply a page while the first registration is still under
    // way.
    ASSERT_TRUE(PumpUntil([&] { return Bound(registrar, "alice"); }, 15s))
        << registrar.DumpLocations();
    ASSERT_TRUE(PumpUntil(
        [&] { return window->ControlText(IDC_STATUS).Find("On-line") != P_MAX_INDEX; }, 15s))
        << window->ControlText(IDC_STATUS);
  }
  // GoogleTest also calls this after a fatal failure in SetUp, when the window may not exist yet.
  // The window must report itself destroyed before it is deleted, and the singletons go after it.
  void TearDown() override {
    if (window != nullptr) {
      window->Exit();
      EXPECT_TRUE(PumpUntil([&] { return window->IsDestroyed(); }, 15s));
      window.reset();
    }
    StopSkinKit();
    SingletonBase::DeleteAll();
    // Read only after the window and the singletons are gone, so that lines written during
    // shutdown are searched too.
    const std::string trace = Trace();
    // Without this check an empty or absent trace would pass the password search below.
    EXPECT_NE(trace.find("Main\t"), std::string::npos) << "no trace was written";
    for (const char* secret : {"secret", "bobsecret"})
      EXPECT_EQ(trace.find(secret), std::string::npos) << "a password was traced: " << secret;
    // "secret" is also the tail of "bobsecret", so this one search covers the passwords of both
    // accounts.
    EXPECT_EQ(talvox::test::ReadText(dir.File("user.reg")).find("secret"), std::string::npos)
        << "a password was stored in clear";
    // Prints at most the last 8000 characters: a trace of 12000 starts at 4000, one of 3000 at 0.
    // The comparison keeps the unsigned subtraction from wrapping.
    if (HasFailure())
      std::cerr << registrar.ReadLog() << "\n"
                << trace.substr(trace.size() > 8000 ? trace.size() - 8000 : 0);
  }

  std::string Trace() const { return talvox::test::ReadText(dir.File("state/talvox/trace.txt")); }
  // Gives one line per logged request, cut from "REQ REGISTER" to the end of its line. The log is
  // read anew on each call and includes the registration made in SetUp, so tests compare against a
  // count taken beforehand.
  std::string Registers() const {
    std::string lines;
    const std::string log = registrar.ReadLog();
    for (size_t at = log.find("REQ REGISTER"); at != std::string::npos;
         at = log.find("REQ REGISTER", at + 1))
      lines += log.substr(at, log.find('\n', at) - at) + "\n";
    return lines;
  }
  // Loads the page as an opening of the sheet does, and applies it after `change`.
  template <typename Page, typename Change>
  void Apply(Change change) {
    // The page is local and gone when Apply returns; callers pump events afterwards. A failed
    // ASSERT leaves only this function, and the calling test goes on.
    Page page(window.get());
    page.OnInitDialog();
    change(page);
    const auto problem = page.Validate();
    ASSERT_FALSE(problem) << problem->text;
    PString reason;
    ASSERT_TRUE(page.SaveValues(reason)) << reason;
  }
  // Lets the engine act on what was posted.
  static void Settle(std::chrono::milliseconds time) {
    // The condition is never true, so events are pumped for the whole time.
    PumpUntil([] { return false; }, time);
  }

  // The order of the members matters: the three variables take their paths from dir, and
  // destruction in reverse restores them before the directory goes.
  TempDir dir{"setuppages"};
  ScopedEnv registry{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
  ScopedEnv state{"XDG_STATE_HOME", dir.File("state").c_str()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.File("runtime").c_str()};
  interop::KamailioRegistrar registrar;
  std::unique_ptr<CTalvoxDlg> window;
};

TEST_F(SetupPagesKamailio, SettingsPageAccountChangeUnregistersThenRegistersTheNewOne) {
  const size_t before = Count(Registers(), "REQ REGISTER");
  Apply<CLightSetupPage>([](CLightSetupPage& page) {
    page.login->setText("bob");
    page.password->setText("bobsecret");
  });
  // Both halves are needed: bob could be bound while alice's old binding is still there.
  EXPECT_TRUE(PumpUntil([&] { return Bound(registrar, "bob") && !Bound(registrar, "alice"); }, 15s))
      << registrar.DumpLocations();
  // The old binding is removed before the new account registers.
  const std::string registers = Registers();
  const size_t removal = registers.find("expires=0");
  ASSERT_NE(removal, std::string::npos) << registers;
  // The search starts inside the removing request's line, so it finds the request after it. From
  // there to the end of the log no request may carry expires=0.
  const size_t next = registers.find("REQ REGISTER", removal);
  ASSERT_NE(next, std::string::npos) << registers;
  EXPECT_EQ(registers.find("expires=0", next), std::string::npos) << registers;
  EXPECT_GT(Count(registers, "REQ REGISTER"), before);
  EXPECT_EQ(Settings::Instance()->GetLogin().str(), "bob");
  EXPECT_EQ(Settings::Instance()->GetPassword().str(), "bobsecret");
}

TEST_F(SetupPagesKamailio, SettingsPageUnchangedApplySendsNoRegister) {
  // Lets anything left from start-up go out before the baseline is counted.
  Settle(1s);
  const size_t before = Count(Registers(), "REQ REGISTER");
  Apply<CLightSetupPage>([](CLightSetupPage&) {});
  // That nothing is sent can only be shown by waiting. No events are handled during the sleep; the
  // pumping after it delivers what has queued up.
  std::this_thread::sleep_for(3s);
  Settle(500ms);
  EXPECT_EQ(Count(Registers(), "REQ REGISTER"), before) << Registers();
  EXPECT_TRUE(Bound(registrar, "alice"));
}

TEST_F(SetupPagesKamailio, SipPageRegistrarUntickedRemovesTheBinding) {
  Apply<CSipSetupPage>([](CSipSetupPage& page) {
    // Makes sure that unticking is a real change.
    ASSERT_TRUE(page.useRegistrar->isChecked());
    page.useRegistrar->setChecked(false);
  });
  EXPECT_TRUE(PumpUntil([&] { return !Bound(registrar, "alice"); }, 15s))
      << registrar.DumpLocations();
  EXPECT_TRUE(PumpUntil(
      [&] { return window->ControlText(IDC_STATUS).Find("On-line") == P_MAX_INDEX; }, 15s))
      << window->ControlText(IDC_STATUS);
}

std::string BindingRequestProbe() {
  // The length is given because the literal begins with a zero byte, where a plain C string would
  // end. With the 16 bytes added next, the probe is 20 bytes long, the size of a STUN header.
  std::string probe("\x00\x01\x00\x00", 4);
  probe += "talvox-stun-test";  // the 16-byte transaction id
  return probe;
}

TEST_F(SetupPagesKamailio, NetworkPageStunOnRegistersOnceMoreAndStaysBound) {
  TempDir stunDir{"stund"};
  interop::PeerProcess stund;
  unsigned port = 0;
  std::string error;
  // Another process can take a port between its choice and stund's bind, so each attempt picks a
  // new pair. port stays 0 until a stund has answered.
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    unsigned p = talvox::test::FreeUdpPort(), o = talvox::test::FreeUdpPort();
    if (p == o)
      continue;
    // A successful start does not yet show that stund is listening, so the probe must be answered
    // as well.
    if (stund.Start({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(p), "-o",
                     std::to_string(o)},
                    stunDir.File("stund.log"), error) &&
        interop::WaitForUdpPeer(p, BindingRequestProbe(), 5s))
      port = p;
    else
      stund.Stop();
  }
  ASSERT_NE(port, 0u) << "stund did not start: " << error << stund.ReadLog();

  Settle(1s);
  const size_t before = Count(Registers(), "REQ REGISTER");
  const std::string server = "127.0.0.1:" + std::to_string(port);
  Apply<CNetworkSetupPage>([&](CNetworkSetupPage& page) {
    page.nat->setChecked(true);
    page.EnableNatControls(true);
    page.ownServer->setChecked(true);
    page.stunText->setText(QString::fromStdString(server));
  });
  EXPECT_EQ(Settings::Instance()->GetSTUNServer().str(), server);
  EXPECT_TRUE(PumpUntil(
      [&] { return Trace().find("SIPSetStunMsg(" + server + ")") != std::string::npos; }, 10s))
      << "the engine was not given the own list";
  // One unregistration and one registration, each possibly answered with a challenge first.
  EXPECT_TRUE(PumpUntil([&] { return Count(Registers(), "expires=0") >= 1; }, 15s)) << Registers();
  // Leaves time for the new registration and for any surplus request, without which the upper
  // limit below would prove little.
  Settle(5s);
  const std::string registers = Registers();
  // With 2 requests before and 5 now, this is 3, within the limits of 2 and 4.
  const size_t after = Count(registers, "REQ REGISTER") - before;
  EXPECT_GE(after, 2u) << registers;
  EXPECT_LE(after, 4u) << registers;
  // Counted over the whole log, not from the baseline, so the registration in SetUp must not have
  // carried expires=0 either.
  EXPECT_EQ(Count(registers, "expires=0"), 1u) << registers;
  EXPECT_TRUE(PumpUntil([&] { return Bound(registrar, "alice"); }, 15s))
      << registrar.DumpLocations();
}

}  // namespace
