// The main window as a new user meets it: the window in this process with the program's own
// engine (fake sound devices).
// - At the kamailio fixture as alice, with baresip registered there as 2001 and answering at
//   once: the user clicks the number and Call, sends keys (typed and clicked, then Dial: bob
//   counts each once), hangs up and closes the window; the number is kept in the recent calls.
// - With sipp as registrar and callee, which rings and then answers busy: the number as typed,
//   blank and plus sign included, reaches sipp cleaned, and the window shows the ringing and the
//   busy answer.
// With TALVOX_DOCS_SCREENSHOTS naming a folder, the first run also saves the window there as the
// README shows it: main_window_idle.png (registered, nothing typed) and main_window_in_call.png
// (talking to 2001); scripts/screenshots runs it that way to renew the pictures in docs/.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <cstdlib>

#include "engine/settings.h"
#include "engine/statustexts.h"
#include "gui/main/talvoxdlg.h"
#include "gui/skin/skinkit.h"
#include "gui/support/dialog_fixture.h"
#include "interop/support/baresip_peer.h"
#include "interop/support/headless_settings.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/sipp_peer.h"
#include "ptlib/config.h"
#include "ptlibex/singleton.h"
#include "support/machine_lock.h"
#include "support/qt_app.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::PumpUntil;

class WindowBaresip : public ::testing::Test {
protected:
  static void SetUpTestSuite() { talvox::test::TestApplication(); }
  void SetUp() override {
    SingletonBase::DeleteAll();
    std::string error;
    ASSERT_TRUE(kamailio.Start({}, error)) << error;
    interop::BaresipPeer::Options options;
    options.user = "2001";
    options.password = "secret2001";
    options.registrarPort = kamailio.GetPort();
    options.autoAnswer = true;
    options.source = dir.File("bob.wav");
    const talvox::test::ProgramResult tone =
        talvox::test::RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", options.source,
                                  "synth", "30", "sine", "440"});
    ASSERT_EQ(tone.exitCode, 0) << tone.output;
    ASSERT_TRUE(bob.Start(options, error)) << error;
    interop::WriteHeadlessSettings(kamailio.HostPort());
    PConfig hive(PConfig::Application, "Corrib", "Talvox");
    hive.SetString("SIP", "SipRegistrarLogin", "alice");
    ASSERT_TRUE(Settings::Instance()->SetSipRegistrarPassword("secret"));
    StartSkinKit("Talvox");
  }
  void TearDown() override {
    window.reset();
    StopSkinKit();
    bob.Stop();
    kamailio.Stop();
    SingletonBase::DeleteAll();
  }
  void Click(int id) { static_cast<QAbstractButton*>(window->Control(id))->click(); }
  // The window as it is now, into the screenshot folder when one is named.
  void SaveScreenshot(const std::string& name) {
    const char* folder = std::getenv("TALVOX_DOCS_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0')
      return;
    talvox::test::PumpPending();
    ASSERT_TRUE(QDir().mkpath(folder));
    const std::string path = std::string(folder) + "/" + name + ".png";
    EXPECT_TRUE(window->grab().toImage().save(QString::fromStdString(path))) << path;
  }
  std::string Text(int id) { return window->ControlText(id).str(); }
  // The keys bob's log reports as received telephone events.
  std::string BobsKeys() {
    static const std::string before = "received event: '";
    const std::string log = bob.Log();
    std::string keys;
    for (size_t at = log.find(before); at != std::string::npos; at = log.find(before, at + 1))
      if (log.compare(at + before.size() + 1, 8, "' (end=1") == 0)
        keys += log[at + before.size()];
    return keys;
  }

  talvox::test::MachineLock portRange{"udp-5060-7060"};
  talvox::test::TempDir dir{"windowcall"};
  talvox::test::ScopedEnv registry{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
  talvox::test::ScopedEnv state{"XDG_STATE_HOME", dir.File("state").c_str()};
  interop::KamailioRegistrar kamailio;
  interop::BaresipPeer bob;
  talvox::test::EventLog log;
  talvox::test::FakePrompts prompts{log};
  std::unique_ptr<CTalvoxDlg> window;
};

TEST_F(WindowBaresip, ANewUserCallsSendsKeysHangsUpAndFindsTheNumberAgain) {
  CTalvoxDlg::Options options;
  options.prompts = &prompts;
  options.phoneApiSocket = {"", ::getuid()};
  window = std::make_unique<CTalvoxDlg>(options);
  bool destroyed = false;
  window->onDestroyed = [&] { destroyed = true; };
  ASSERT_TRUE(window->OnInitDialog());
  ASSERT_TRUE(PumpUntil([&] { return Text(IDC_STATUS).rfind("On-line", 0) == 0; }, 20s))
      << Text(IDC_STATUS) << " / " << Text(IDC_DETAILED_STATUS);
  ASSERT_TRUE(PumpUntil([&] { return kamailio.IsBound("2001"); }, 15s)) << bob.Log();
  SaveScreenshot("main_window_idle");

  for (int id : {50002, 50000, 50000, 50001})
    Click(id);
  EXPECT_EQ(Text(IDC_NUMBER), "2001");
  Click(IDC_CALL);
  ASSERT_TRUE(PumpUntil([&] { return Text(IDC_DETAILED_STATUS) == "Talking to 2001"; }, 20s))
      << Text(IDC_DETAILED_STATUS) << "\n"
      << bob.Log();
  SaveScreenshot("main_window_in_call");

  // Keys as a user mixes them: typed in the number box, clicked on the pad, typed while the
  // Setup button has the focus, then Enter (Dial): each reaches bob once.
  window->activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return window->isActiveWindow(); }, 5s));
  auto type = [&](QWidget* target, int key, const char* text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString::fromLatin1(text));
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString::fromLatin1(text));
    QApplication::sendEvent(target, &release);
  };
  QWidget* number = window->Control(IDC_NUMBER);
  number->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == number; }, 5s));
  type(number, Qt::Key_1, "1");
  Click(50002);
  QWidget* setup = window->Control(IDC_SETUP);
  setup->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == setup; }, 5s));
  type(setup, Qt::Key_NumberSign, "#");
  Click(50003);
  EXPECT_EQ(Text(IDC_NUMBER), "12#3");
  type(setup, Qt::Key_Return, "\r");
  EXPECT_EQ(Text(IDC_NUMBER), "");
  EXPECT_TRUE(PumpUntil([&] { return BobsKeys().size() >= 4; }, 10s)) << bob.Log();
  // Long enough for keys sent twice to have arrived as well.
  PumpUntil([&] { return BobsKeys().size() > 4; }, 3s);
  EXPECT_EQ(BobsKeys(), "12#3");

  Click(IDC_CANCEL);
  ASSERT_TRUE(PumpUntil([&] { return window->Engine().IsIdle(); }, 15s));
  auto* box = static_cast<QComboBox*>(window->Control(IDC_NUMBER));
  ASSERT_GT(box->count(), 0);
  EXPECT_EQ(box->itemText(0), "2001");
  PSafePtr<CCallHistoryGroup> dialled = window->CallHistory().GetGroup("Dialed");
  ASSERT_FALSE(dialled.IsNULL());
  EXPECT_EQ(dialled->records.GetAt(0, PSafeReference)->number.str(), "2001");

  window->Exit();
  ASSERT_TRUE(PumpUntil([&] { return destroyed; }, 20s));
  EXPECT_EQ(PConfig("Recent Calls", PConfig::Application, "Corrib", "Talvox").GetString("1").str(),
            "2001");
}

// Registers whoever asks, then, as the callee, rings for a second and answers 486.
constexpr const char* kRegistrarThenBusy = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar, then a callee that rings and is busy">
  <recv request="REGISTER" optional="true" next="register"/>
  <recv request="INVITE"/>
  <send>
    <![CDATA[

      SIP/2.0 180 Ringing
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpBusy[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <pause milliseconds="1000"/>
  <send>
    <![CDATA[

      SIP/2.0 486 Busy Here
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpBusy[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <recv request="ACK" next="end"/>
  <label id="register"/>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpReg[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      [last_Contact:];expires=600
      Expires: 600
      Content-Length: 0

    ]]>
  </send>
  <label id="end"/>
  <nop/>
</scenario>
)";

class WindowSipp : public ::testing::Test {
protected:
  static void SetUpTestSuite() { talvox::test::TestApplication(); }
  void TearDown() override {
    window.reset();
    StopSkinKit();
    SingletonBase::DeleteAll();
  }
  std::string Text(int id) { return window->ControlText(id).str(); }

  talvox::test::MachineLock portRange{"udp-5060-7060"};
  talvox::test::TempDir dir{"windowsipp"};
  talvox::test::ScopedEnv registry{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
  talvox::test::ScopedEnv state{"XDG_STATE_HOME", dir.File("state").c_str()};
  interop::SippPeer sipp;
  talvox::test::EventLog log;
  talvox::test::FakePrompts prompts{log};
  std::unique_ptr<CTalvoxDlg> window;
};

TEST_F(WindowSipp, ATypedNumberIsDialledCleanedAndTheBusyAnswerShows) {
  SingletonBase::DeleteAll();
  std::string error;
  sipp.SetCalls(20, 10);
  ASSERT_TRUE(sipp.StartText(kRegistrarThenBusy, {}, error)) << error;
  interop::WriteHeadlessSettings(sipp.HostPort());
  PConfig hive(PConfig::Application, "Corrib", "Talvox");
  hive.SetString("SIP", "SipRegistrarLogin", "alice");
  ASSERT_TRUE(Settings::Instance()->SetSipRegistrarPassword("secret"));
  StartSkinKit("Talvox");
  CTalvoxDlg::Options options;
  options.prompts = &prompts;
  options.phoneApiSocket = {"", ::getuid()};
  window = std::make_unique<CTalvoxDlg>(options);
  ASSERT_TRUE(window->OnInitDialog());
  ASSERT_TRUE(PumpUntil([&] { return Text(IDC_STATUS).rfind("On-line", 0) == 0; }, 20s))
      << Text(IDC_STATUS) << " / " << Text(IDC_DETAILED_STATUS) << "\n"
      << sipp.Messages();

  static_cast<QComboBox*>(window->Control(IDC_NUMBER))->setEditText("+12 34");
  static_cast<QAbstractButton*>(window->Control(IDC_CALL))->click();
  EXPECT_TRUE(PumpUntil([&] { return Text(IDC_DETAILED_STATUS) == "+12 34 is ringing"; }, 10s))
      << Text(IDC_DETAILED_STATUS);
  EXPECT_TRUE(PumpUntil(
      [&] { return Text(IDC_DETAILED_STATUS) == "+12 34 is busy. Try again later."; }, 10s))
      << Text(IDC_DETAILED_STATUS);
  bool invited = false;
  for (const SIP_PDU& pdu : sipp.Received())
    if (pdu.GetMethod() == SIP_PDU::Method_INVITE) {
      invited = true;
      EXPECT_EQ(pdu.GetURI().GetUserName().str(), "1234");
    }
  EXPECT_TRUE(invited) << sipp.Messages();
}

}  // namespace
