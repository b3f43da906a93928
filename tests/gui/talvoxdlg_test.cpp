#include "gui/main/talvoxdlg.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSlider>
#include <QToolTip>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/guimessages.h"
#include "engine/settings.h"
#include "gui/main/callstatustext.h"
#include "gui/main/elidedlabel.h"
#include "gui/main/failuretexts.h"
#include "gui/setup/setupsheet.h"
#include "gui/skin/skinkit.h"
#include "gui/support/dialog_fixture.h"
#include "gui/web/lookupthreads.h"
#include "gui/web/refreshstate.h"
#include "ptlib/config.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::DialogFixture;
using talvox::test::PumpPending;
using talvox::test::PumpUntil;
using talvox::test::TestDialog;

class MainWindowTest : public DialogFixture {
protected:
  std::string Text(int id) { return dialog->ControlText(id).str(); }
  bool Enabled(int id) { return dialog->Control(id)->isEnabled(); }
  bool Visible(int id) { return dialog->Control(id)->isVisible(); }
  void Process(PMessage* message) {
    message->Process(dialog.get());
    delete message;
  }
  size_t Count(const std::string& entry) { return std::count(log.begin(), log.end(), entry); }
};

// What the window shows for each call state: the detailed status and the two button captions,
// from the number dialled last, the remote party the window holds and the message's own.
TEST_F(MainWindowTest, CallStatesShowTheirTextsAndCaptions) {
  struct Case {
    int state;
    const char* dialled;
    const char* remote;  // the window's remote party number before the message
    const char* party;   // the message's remote party
    int reason;
    int sipCode;
    std::string shown;  // "" leaves the line as it was ("-")
    const char* call;
    const char* cancel;
    const char* remoteAfter;
  };
  const Case cases[] = {
      {0, "555", "777", "888", 0, 0, "-", "Call", "Cancel", "777"},
      // An incoming call is about its caller, whatever was dialled before.
      {1, "555", "777", "888", 0, 0, "Incoming call from 888", "Answer", "Reject", "888"},
      // The user's own Reject (Esc, the control socket) ends the incoming call so.
      {8, "", "888", "888", 4, 0, "You rejected the call from 888", "Call", "Cancel", "888"},
      {2, "555", "777", "888", 0, 0, "Answering call from 777", "Call", "Cancel", "777"},
      {3, "+1 555", "777", "1555", 0, 0, "Trying to call +1 555", "Call", "Cancel", "777"},
      {3, "", "777", "1555", 0, 0, "Trying to call 1555", "Call", "Cancel", "777"},
      {4, "555", "777", "888", 0, 0, "Calling to 555", "Call", "Cancel", "777"},
      {8, "555", "777", "888", 4, 0, "777 has rejected your call", "Call", "Cancel", "777"},
      {5, "555", "777", "888", 0, 0, "555 is ringing", "Call", "Cancel", "555"},
      {5, "", "777", "888", 0, 0, "777 is ringing", "Call", "Cancel", "777"},
      {5, "", "", "888", 0, 0, "888 is ringing", "Call", "Cancel", ""},
      // Cancel while it rings: the call never took place.
      {8, "", "", "888", 0, 0, "The call to 888 was cancelled", "Call", "Cancel", ""},
      {6, "555", "777", "888", 0, 0, "Talking to 555", "Dial", "Cancel", "555"},
      {7, "555", "777", "888", 0, 0, "Hanging up call with 777", "Call", "Cancel", "777"},
      {8, "555", "777", "888", 3, 0, "777 has cleared the call", "Call", "Cancel", "777"},
      {8, "555", "777", "888", 15, 0, "Call with 777 completed", "Call", "Cancel", "777"},
      {8, "555", "777", "888", 9, 0, "Server has cleared a call", "Call", "Cancel", "777"},
      // A SIP failure shows the code's sentence alone (the translator turns "Call {ERROR}" into
      // "{ERROR}") about the party.
      {8, "555", "777", "888", 4, 486, "777 is busy. Try again later.", "Call", "Cancel", "777"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " dialled '" << c.dialled
                                    << "' reason " << c.reason << " code " << c.sipCode);
    dialog->SetDialledNumber(c.dialled);
    dialog->SetRemotePartyNumber(c.remote);
    dialog->SetCreditTime(60, true);
    dialog->SetRate(0.5, true);
    static_cast<QLabel*>(dialog->Control(IDC_DETAILED_STATUS))->setText("-");
    Process(new GuiCallStateMessage("tok", c.state, c.party, c.reason, c.sipCode, "Busy Here"));
    EXPECT_EQ(Text(IDC_DETAILED_STATUS), c.shown);
    EXPECT_EQ(Text(IDC_CALL), c.call);
    EXPECT_EQ(Text(IDC_CANCEL), c.cancel);
    EXPECT_EQ(dialog->GetRemotePartyNumber().str(), c.remoteAfter);
    EXPECT_EQ(dialog->IsCreditTimeKnown(), c.state == 6);
    EXPECT_EQ(dialog->IsRateKnown(), c.state == 6);
    EXPECT_EQ(dialog->IsCallTimerRunning(), c.state == 6);
    if (c.state == 1) {
      EXPECT_EQ(dialog->GetDialledNumber().str(), "");
    }
    dialog->StopCallTimer();
  }
}

// A call answered automatically never rings here: its first state is the connected one. It is
// about its caller all the same, whoever the call before was about: a number dialled (which
// failed, or was answered) or another caller; so is the sentence that ends it.
TEST_F(MainWindowTest, ACallAnsweredAutomaticallyNamesItsCaller) {
  struct Message {
    int state;
    const char* party;
    int reason;
    int sipCode;
    bool incoming;
  };
  const struct Row {
    const char* name;
    const char* dialled;  // the number the call before was dialled to, "" for an incoming one
    std::vector<Message> before;
  } rows[] = {
      {"after a failed call", "2001", {{3, "2001", 0, 0, false}, {8, "", 10, 404, false}}},
      {"after an answered call",
       "2002",
       {{3, "2002", 0, 0, false}, {6, "2002", 0, 0, false}, {8, "2002", 3, 0, false}}},
      {"after another caller",
       "",
       {{1, "bob", 0, 0, true},
        {2, "bob", 0, 0, true},
        {6, "bob", 0, 0, true},
        {8, "bob", 3, 0, true}}},
  };
  Start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dialog->SetDialledNumber(row.dialled);
    for (const Message& m : row.before)
      Process(new GuiCallStateMessage("earlier", m.state, m.party, m.reason, m.sipCode, "",
                                      m.incoming));
    Process(new GuiCallStateMessage("auto", 6, "alice", 0, 0, "", true));
    EXPECT_EQ(Text(IDC_DETAILED_STATUS), "Talking to alice");
    EXPECT_EQ(dialog->GetRemotePartyNumber().str(), "alice");
    Process(new GuiCallStateMessage("auto", 8, "alice", 3, 0, "", true));
    EXPECT_EQ(Text(IDC_DETAILED_STATUS), "alice has cleared the call");
    dialog->StopCallTimer();
  }
}

TEST_F(MainWindowTest, TheDurationFollowsTheDisconnectTextWhenAsked) {
  PConfig("Main", PConfig::Application, "Corrib", "Talvox")
      .SetBoolean("ShowDurationOnDisconnect", TRUE);
  Start();
  engine->duration = PTimeInterval(61000);
  dialog->SetRemotePartyNumber("777");
  Process(new GuiCallStateMessage("tok", 8, "777", 3, 0, ""));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "777 has cleared the call. Duration: 1:01");
  engine->duration = PTimeInterval(0);
  Process(new GuiCallStateMessage("tok", 8, "777", 3, 0, ""));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "777 has cleared the call");
}

TEST_F(MainWindowTest, ARemotePartyIsShownAsLiteralPlainText) {
  Start();
  std::string party = "<b>Bob</b><a href=\"x\">x</a><img src=x>\r\nnext\xE2\x80\xAE";
  party += std::string(10000, 'z');
  Process(new GuiCallStateMessage("tok", 1, PString(party), 0, 0, ""));
  auto* label = static_cast<QLabel*>(dialog->Control(IDC_DETAILED_STATUS));
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  const QString shown = label->text();
  EXPECT_TRUE(shown.startsWith("Incoming call from <b>Bob</b><a href=\"x\">"));
  EXPECT_FALSE(shown.contains('\r'));
  EXPECT_FALSE(shown.contains('\n'));
  EXPECT_FALSE(shown.contains(QChar(0x202E)));
  EXPECT_LE(shown.size(), 120);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
}

TEST_F(MainWindowTest, RegistrationStatesSetTheStatusLineAndTheDialPad) {
  Start();
  Process(new GuiRegistrationStateMessage(1, TRUE, 0));
  EXPECT_EQ(Text(IDC_STATUS), "Registering...");
  EXPECT_FALSE(Enabled(IDC_CALL));
  EXPECT_TRUE(dialog->Refresh().IsOffline());

  // A balance that comes while registering waits for the next change.
  Process(new GuiBalanceMessage(12.5, "EUR "));
  EXPECT_EQ(Text(IDC_STATUS), "Registering...");

  Process(new GuiRegistrationStateMessage(3, TRUE, 200));
  EXPECT_EQ(Text(IDC_STATUS), "On-line Balance: 12.50");
  EXPECT_TRUE(Enabled(IDC_CALL));
  EXPECT_TRUE(Enabled(50005));
  EXPECT_FALSE(dialog->Refresh().IsOffline());

  // Code 0 has no text: no detail, the balance goes to 0.
  Process(new GuiRegistrationStateMessage(0, TRUE, 0));
  EXPECT_EQ(Text(IDC_STATUS), "Off-line");
  EXPECT_FALSE(Enabled(IDC_CALL));
  EXPECT_EQ(dialog->GetBalance(), 0.0);

  Process(new GuiRegistrationStateMessage(0, TRUE, 408));
  // The translator shows "Registration {ERROR}" as the failure's sentence alone.
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), RegistrationFailureText(408, {}).str());

  // The engine names the server the request went to, whatever the setting says.
  ASSERT_TRUE(PConfig(PConfig::Application, "Corrib", "Talvox")
                  .SetString("SIP", "SIPRegistrarAddress", "127.0.0.1:5070"));
  Process(new GuiRegistrationStateMessage(0, TRUE, 500, "127.0.0.1:5060"));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS),
            "Server 127.0.0.1:5060 failed (error 500). Trying again soon.");
}

// A registrar that refuses the stored login brings the login dialog back, once however many
// refusals arrive meanwhile, and what is typed there registers; other failures do not ask.
TEST_F(MainWindowTest, ARefusedLoginIsAskedForAgain) {
  Start();
  prompts.loginAnswer = Prompts::Login{"alice", "right", true, ""};
  log.clear();
  Process(new GuiRegistrationStateMessage(0, TRUE, 408));
  PumpPending();
  EXPECT_EQ(Count("AskLogin"), 0u);
  Process(new GuiRegistrationStateMessage(0, TRUE, 401));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "The provider refused login 'alice' or its password.");
  Process(new GuiRegistrationStateMessage(0, TRUE, 403));
  PumpPending();
  EXPECT_EQ(Count("AskLogin"), 1u);
  EXPECT_EQ(prompts.loginReason.str(), "The provider refused login 'alice' or its password.");
  EXPECT_EQ(Count("SIPRegisterMsg alice alice 0"), 1u);
  EXPECT_EQ(Settings::Instance()->GetPassword().str(), "right");
  // Refused again: asked again.
  Process(new GuiRegistrationStateMessage(0, TRUE, 407));
  PumpPending();
  EXPECT_EQ(Count("AskLogin"), 2u);
}

// A call keeps its buttons (answer, the keys, hang up) while the registration is lost and tried
// again behind it, as in a registrar outage; once the call ends, the registration decides again.
TEST_F(MainWindowTest, ACallKeepsItsButtonsWhileTheRegistrationIsLost) {
  struct Step {
    const char* name;
    bool call;  // a call state, else a registration state
    int state;
    bool enabled;  // Call, Cancel and the keys afterwards
  };
  const Step steps[] = {
      {"registered", false, 3, true},
      {"dialling", true, 4, true},
      {"talking", true, 6, true},
      {"the refresh fails", false, 0, true},
      {"registering again", false, 1, true},
      {"the call ends", true, 8, false},
      {"registered again", false, 3, true},
      {"lost while idle", false, 0, false},
      {"a call comes in all the same", true, 1, true},
      {"the caller gives up", true, 8, false},
  };
  Start();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.call)
      Process(new GuiCallStateMessage("tok", step.state, "777", 0, 0, ""));
    else
      Process(new GuiRegistrationStateMessage(step.state, TRUE, step.state == 0 ? 408 : 200));
    for (int id : {int(IDC_CALL), int(IDC_CANCEL), IDC_KEY0 + 5, int(IDC_KEYHASH)})
      EXPECT_EQ(Enabled(id), step.enabled) << id;
  }
}

// A registration lost during a call: why stays readable under the call's time, which goes on;
// it goes while the registration is tried again and comes back with the next failure, and after
// the call it stands in the line until the registration comes back.
TEST_F(MainWindowTest, WhyTheRegistrationIsLostStaysReadableInACall) {
  periods.callTimeMs = 10;
  periods.statusDisplayMs = 5;
  talvox::test::ManualClock clock;
  Start();
  const std::string outage = "Server 127.0.0.1:5060 does not answer. Trying again soon.";
  auto line = [&] { return Text(IDC_DETAILED_STATUS); };
  auto showsAt = [&](PInt64 ms, const std::string& time, const std::string& under) {
    engine->duration = PTimeInterval(ms);
    const std::string want =
        "Call time with 555:     " + time + (under.empty() ? "" : "\n" + under);
    EXPECT_TRUE(PumpUntil([&] { return line() == want; })) << line();
  };
  Process(new GuiRegistrationStateMessage(3, TRUE, 200));
  dialog->SetDialledNumber("555");
  Process(new GuiCallStateMessage("tok", 6, "555", 0, 0, ""));
  engine->callState = 6;
  showsAt(12000, "0:12", "");
  // The refresh goes unanswered.
  Process(new GuiRegistrationStateMessage(0, TRUE, 408, "127.0.0.1:5060"));
  showsAt(13000, "0:13", outage);
  EXPECT_EQ(Text(IDC_STATUS), "Off-line");
  Process(new GuiRegistrationStateMessage(1, TRUE, 0));
  showsAt(14000, "0:14", "");
  Process(new GuiRegistrationStateMessage(0, TRUE, 408, "127.0.0.1:5060"));
  showsAt(15000, "0:15", outage);

  // After the call's time-out the reason, not the empty "Ready to call", until it registers.
  Process(new GuiCallStateMessage("tok", 8, "555", 3, 0, ""));
  engine->callState = 8;
  clock.Advance(16000);
  EXPECT_TRUE(PumpUntil([&] { return line() == outage; })) << line();
  Process(new GuiRegistrationStateMessage(3, TRUE, 200));
  EXPECT_EQ(line(), "");
}

// Without a registrar address the line says so, and a notice (once a run) says where it goes.
TEST_F(MainWindowTest, NoRegistrarSaysWhereTheAddressGoes) {
  Start();
  Process(new GuiRegistrationStateMessage(0, TRUE, 702));
  Process(new GuiRegistrationStateMessage(0, TRUE, 702));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "No registrar address is set: the phone cannot register.");
  EXPECT_EQ(Count("ShowNotice"), 1u);
  const std::string notice = prompts.lastText.str();
  EXPECT_NE(notice.find(hive.File("machine.reg")), std::string::npos) << notice;
  EXPECT_NE(notice.find(hive.File("user.reg")), std::string::npos) << notice;
  EXPECT_NE(notice.find("SIPRegistrarAddress"), std::string::npos) << notice;
  EXPECT_EQ(Count("AskLogin"), 0u);
}

// Sound devices that do not open are said at once, both of them, and stand in for "Ready to call"
// (which the shipped table shows as nothing) until they open again. A call that ends because a
// device failed says which one; the failures reported in and after it are not said over it.
TEST_F(MainWindowTest, SoundDevicesThatDoNotOpenAreSaidUntilTheyOpen) {
  Start();
  const std::string speaker = "The speaker 'PortAudio:none' could not be opened: Unavailable";
  const std::string microphone = "The microphone 'Fake:wav,path=/x' could not be opened: No file";
  Process(new GuiSoundDeviceMessage(false, "PortAudio:none", "Unavailable"));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), speaker);
  Process(new GuiSoundDeviceMessage(true, "Fake:wav,path=/x", "No file"));
  const std::string both = "The microphone 'Fake:wav,path=/x' and the speaker 'PortAudio:none' "
                           "could not be opened: No file; Unavailable";
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), both);
  Process(new GuiRegistrationStateMessage(1, TRUE, 200));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "");
  Process(new GuiRegistrationStateMessage(3, TRUE, 200));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), both);
  Process(new GuiSoundDeviceMessage(true, "Fake:wav,path=/x", ""));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), speaker);
  Process(new GuiSoundDeviceMessage(false, "PortAudio:none", ""));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "");

  Process(new GuiSoundDeviceMessage(false, "PortAudio:none", "Unavailable"));
  Process(new GuiCallStateMessage("tok", 5, "777", 0, 0, ""));
  Process(new GuiSoundDeviceMessage(true, "Fake:wav,path=/x", "No file"));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "777 is ringing");
  Process(new GuiCallStateMessage("tok", 8, "777", kEndedByNoSoundDevice, 0, ""));
  const std::string ended = "The call with 777 ended: the microphone could not be opened";
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), ended);
  Process(new GuiSoundDeviceMessage(false, "PortAudio:none", "Unavailable"));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), ended);
  EXPECT_TRUE(dialog->IsStatusTimerRunning()) << "the devices are said again after a while";
  // Ended so without a failure heard of: the reason's own words.
  Process(new GuiCallStateMessage("tok2", 1, "555", 0, 0, ""));
  Process(new GuiCallStateMessage("tok2", 8, "555", kEndedByNoSoundDevice, 0, ""));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS),
            "The call with 555 ended: the microphone or the speaker could not be opened");
}

// A sound-device text longer than the status lines hold is cut there; the pointer resting on it
// shows it whole, also while the user works in another window (a tip shown only in the active
// window never came: the phone is rarely the window in use when one looks at it). Each device is
// named once, though the sound layer's reason names it too.
TEST_F(MainWindowTest, ACutDeviceTextShowsWholeUnderThePointer) {
  const std::string webcam = "PortAudio:Webcam C270: USB Audio (hw:2,0)";
  const std::string headset = "PortAudio:Jabra EVOLVE 20 MS: USB Audio (hw:3,0)";
  // Longer than a party's name may be in a line (64 characters): a sound server's name.
  const std::string longName =
      "PortAudio:alsa_input.usb-Logitech_Webcam_C270_200901010001-02.analog-mono: USB Audio "
      "(hw:2,0)";
  // Names of 143 and 149 characters, as PortAudio knows them, that are not there.
  const std::string gone143 =
      "alsa_input.usb-Logitech_Inc_Logitech_USB_Headset_H390_with_noise_cancelling_microphone_"
      "00000000000-00.mono-fallback: USB Audio Headset (hw:2,0)";
  const std::string gone149 =
      "alsa_output.usb-Logitech_Inc_Logitech_USB_Headset_H390_with_noise_cancelling_microphone_"
      "0000000000000000-00.analog-stereo: USB Audio Headset (hw:2,0)";
  struct Case {
    const char* name;
    std::string microphone;
    std::string microphoneError;  // "" opens
    std::string speaker;
    std::string speakerError;
    std::string whole;
  };
  const Case cases[] = {
      {"both devices", webcam, "Device unavailable", headset, "Invalid number of channels",
       "The microphone '" + webcam + "' and the speaker '" + headset +
           "' could not be opened: Device unavailable; Invalid number of channels"},
      {"the microphone alone", webcam,
       "Device unavailable (the device is in use by another program)", headset, "",
       "The microphone '" + webcam +
           "' could not be opened: Device unavailable (the device is in use by another "
           "program)"},
      {"a long name", longName, "Device unavailable", headset, "",
       "The microphone '" + longName + "' could not be opened: Device unavailable"},
      {"two long names not found", "PortAudio:" + gone143,
       "No sound device \"" + gone143 + "\" for recording", "PortAudio:" + gone149,
       "No sound device \"" + gone149 + "\" for playing",
       "The microphone 'PortAudio:" + gone143 + "' and the speaker 'PortAudio:" + gone149 +
           "' could not be opened: No sound device for recording; No sound device for playing"},
  };
  Start();
  auto* line = static_cast<ElidedLabel*>(dialog->Control(IDC_DETAILED_STATUS));
  // The user works in another window.
  QWidget other;
  other.setGeometry(0, 0, 50, 50);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return other.isActiveWindow() && !dialog->isActiveWindow(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QCursor::setPos(other.mapToGlobal(QPoint(10, 10)));
    QToolTip::hideText();
    ASSERT_TRUE(PumpUntil([] { return !QToolTip::isVisible(); }));
    Process(new GuiSoundDeviceMessage(true, c.microphone, c.microphoneError));
    Process(new GuiSoundDeviceMessage(false, c.speaker, c.speakerError));
    EXPECT_EQ(Text(IDC_DETAILED_STATUS), c.whole);
    line->repaint();
    ASSERT_TRUE(line->ShownLines().back().endsWith(QChar(0x2026))) << "the lines cut it";
    QCursor::setPos(line->mapToGlobal(line->rect().center()));
    EXPECT_TRUE(PumpUntil([] { return QToolTip::isVisible(); }, std::chrono::seconds(5)));
    // Shown as it stands, the markup that keeps it so aside.
    const QString tip = QToolTip::text();
    const QString whole = QString::fromStdString(c.whole);
    EXPECT_TRUE(tip.contains(whole.toHtmlEscaped())) << tip.toStdString();
    for (const auto& [device, error] :
         {std::pair(c.microphone, c.microphoneError), std::pair(c.speaker, c.speakerError)}) {
      // Named by the part after the driver's, which the reason would name it by.
      const QString name = QString::fromStdString(device.substr(device.find(':') + 1));
      if (!error.empty()) {
        EXPECT_EQ(tip.count(name.toHtmlEscaped()), 1) << tip.toStdString();
      }
    }
  }
  QToolTip::hideText();
}

TEST_F(MainWindowTest, AnErrorStandsUntilAnotherCallStateReplacesIt) {
  Start();
  Process(new GuiErrorMessage(700));
  const std::string error = "A call is in progress already: hang it up first.";
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), error);
  EXPECT_FALSE(dialog->IsStatusTimerRunning());
  Process(new GuiCallStateMessage("tok", 8, "777", 3, 0, ""));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), error);
  EXPECT_TRUE(dialog->IsStatusTimerRunning());
  Process(new GuiCallStateMessage("tok", 4, "777", 0, 0, ""));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "Calling to 777");
  EXPECT_FALSE(dialog->IsStatusTimerRunning());
}

TEST_F(MainWindowTest, AnEmptyHiveAsksForTheLoginBeforeTheEngineStarts) {
  prompts.loginAnswer = Prompts::Login{"bob", "secret", true, ""};
  Start(false);
  const std::vector<std::string> start(log.begin(), log.begin() + 2);
  EXPECT_EQ(start, (std::vector<std::string>{"AskLogin", "InitializeMsg"}));
  EXPECT_EQ(Settings::Instance()->GetLogin().str(), "bob");
  EXPECT_TRUE(Settings::Instance()->GetRememberAccount());
  // Centred on the desktop, the number box empty, no web look-up running.
  const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
  // Placed before the frame's decorations are known: centred within their width.
  EXPECT_NEAR(dialog->frameGeometry().center().x(), desktop.center().x(), 8);
  EXPECT_NEAR(dialog->frameGeometry().center().y(), desktop.center().y(), 40);
  EXPECT_EQ(Text(IDC_NUMBER), "");
  for (auto kind : {WebLookupThreads::Balance, WebLookupThreads::Nonce, WebLookupThreads::Rate})
    EXPECT_FALSE(dialog->LookupThreads().IsRunning(kind));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowTitle(), "Ambrel");
}

TEST_F(MainWindowTest, ACancelledLoginStillStartsTheEngine) {
  Start(false);
  EXPECT_EQ(Count("AskLogin"), 1u);
  EXPECT_EQ(Count("InitializeMsg"), 1u);
  EXPECT_EQ(Settings::Instance()->GetLogin().str(), "");
}

TEST_F(MainWindowTest, RecentCallsFillTheNumberBoxAndTheHistory) {
  PConfig store("Recent Calls", PConfig::Application, "Corrib", "Talvox");
  store.SetString("1", "5551");
  store.SetString("3", "5553");
  Start();
  auto* box = static_cast<QComboBox*>(dialog->Control(IDC_NUMBER));
  ASSERT_EQ(box->count(), 2);
  EXPECT_EQ(box->itemText(0), "5551");
  EXPECT_EQ(box->itemText(1), "5553");
  const auto dialled = dialog->CallHistory().GetGroup("Dialed");
  ASSERT_FALSE(dialled.IsNULL());
  ASSERT_EQ(dialled->records.GetSize(), 2);
  EXPECT_EQ((dialled->records.GetAt(0)->start - dialled->records.GetAt(1)->start).GetMilliSeconds(),
            2000);

  // Saving writes them back as the box holds them, and the position.
  box->addItem("5559");
  dialog->SaveSettings();
  EXPECT_EQ(store.GetString("1").str(), "5551");
  EXPECT_EQ(store.GetString("2").str(), "5553");
  EXPECT_EQ(store.GetString("3").str(), "5559");
  EXPECT_EQ(Settings::Instance()->GetWindowLeft(), dialog->frameGeometry().left());
}

TEST_F(MainWindowTest, EnterCallsEscCancelsAndNeitherCloses) {
  TestDialog& window = Start();
  window.activateWindow();
  ASSERT_TRUE(PumpUntil([&] { return window.isActiveWindow(); }));
  QWidget* box = window.Control(IDC_NUMBER);
  box->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == box; }));

  auto press = [](QWidget* target, int key, const QString& text = QString()) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &up);
  };
  press(box, Qt::Key_Return);
  press(box, Qt::Key_Escape);
  press(box, Qt::Key_Enter);
  press(box, Qt::Key_7, "7");
  // On a button, and with no control focused.
  QWidget* call = window.Control(IDC_CALL);
  call->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == call; }));
  press(call, Qt::Key_Escape);
  call->clearFocus();
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == nullptr; }));
  press(&window, Qt::Key_Return);
  PumpPending();
  EXPECT_EQ(window.commands,
            (std::vector<std::string>{"Call", "Cancel", "Call", "DTMF 7", "Cancel", "Call"}));
  // The digit also reached the number box.
  EXPECT_EQ(Text(IDC_NUMBER), "7");
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.IsClosing());
}

TEST_F(MainWindowTest, ExitDuringACallAsksFirst) {
  Start();
  engine->idle = false;
  prompts.yes = false;
  dialog->Exit();
  EXPECT_EQ(Count("AskYesNo"), 1u);
  EXPECT_EQ(prompts.lastText.str(), "Call in processing. Close anyway?");
  EXPECT_FALSE(dialog->IsClosing());
  EXPECT_TRUE(dialog->Tray().IsIconShown());
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(Count("UnInitializeMsg"), 0u);

  prompts.yes = true;
  dialog->Exit();
  EXPECT_TRUE(dialog->IsClosing());
  EXPECT_FALSE(dialog->Tray().IsIconShown());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(dialog->Refresh().IsClosing());
  EXPECT_EQ(Count("UnInitializeMsg"), 1u);
  EXPECT_TRUE(dialog->IsExitTimerRunning());
  EXPECT_EQ(Settings::Instance()->GetWindowTop(), dialog->frameGeometry().top());
  // Nothing new shows while closing.
  Process(new GuiErrorMessage(700));
  EXPECT_NE(Text(IDC_DETAILED_STATUS), CallFailureText(700, "", "").str());
}

// Ended by the system or the desktop session, the window runs Exit's sequence without the
// question about a call in progress: no one may be there to answer it. Asked again while it
// closes (a closed terminal's SIGHUP comes twice), nothing more happens.
TEST_F(MainWindowTest, EndSessionExitsWithoutAskingAboutTheCall) {
  Start();
  engine->idle = false;
  dialog->EndSession("SIGTERM");
  EXPECT_EQ(Count("AskYesNo"), 0u);
  EXPECT_TRUE(dialog->IsClosing());
  EXPECT_FALSE(dialog->Tray().IsIconShown());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(Count("UnInitializeMsg"), 1u);
  EXPECT_TRUE(dialog->IsExitTimerRunning());
  EXPECT_EQ(Settings::Instance()->GetWindowTop(), dialog->frameGeometry().top());
  dialog->EndSession("SIGHUP");
  dialog->Exit();
  EXPECT_EQ(Count("UnInitializeMsg"), 1u);
}

// Asked to end while the start-up's login dialog is open: that dialog goes unanswered, the
// start-up runs to its last step without another question, and only then is the engine asked
// to shut down, after it was asked to start.
TEST_F(MainWindowTest, EndSessionDuringTheStartUpFollowsItsLastStep) {
  prompts.whileAskingLogin = [this] {
    dialog->EndSession("SIGHUP");
    EXPECT_FALSE(dialog->IsClosing());
  };
  Start(false);
  EXPECT_TRUE(dialog->IsClosing());
  EXPECT_EQ(Count("AskLogin"), 1u);
  const auto initialize = std::find(log.begin(), log.end(), "InitializeMsg");
  const auto uninitialize = std::find(log.begin(), log.end(), "UnInitializeMsg");
  ASSERT_NE(initialize, log.end());
  ASSERT_NE(uninitialize, log.end());
  EXPECT_LT(initialize, uninitialize);
  EXPECT_EQ(Count("UnInitializeMsg"), 1u);
}

TEST_F(MainWindowTest, TheEnginesAnswerEndsTheWindowAndLaterEventsAreFreed) {
  Start();
  dialog->Exit();
  ASSERT_TRUE(Post(new UnInitializeCompletedMessage));
  // Queued behind the answer: freed, never run.
  ASSERT_TRUE(Post(new GuiBalanceMessage(5.0, "")));
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsDestroyed(); }));
  PumpPending();
  EXPECT_EQ(destroyedCalls, 1);
  EXPECT_FALSE(dialog->IsExitTimerRunning());
  EXPECT_FALSE(dialog->IsBalanceKnown());
  EXPECT_TRUE(engine->shutDown);
  EXPECT_FALSE(dialog->LeftThreadsRunning());
  // Posting now fails and frees the event (the bridge has no window).
  EXPECT_FALSE(Post(new GuiBalanceMessage(6.0, "")));
}

TEST_F(MainWindowTest, TheWatchdogEndsTheWindowWhenTheEngineIsSilent) {
  periods.exitWatchdogMs = 50;
  Start();
  dialog->Exit();
  ASSERT_TRUE(PumpUntil([&] { return dialog->IsDestroyed(); }));
  EXPECT_EQ(destroyedCalls, 1);
  EXPECT_FALSE(engine->shutDown);
  EXPECT_TRUE(dialog->LeftThreadsRunning());
}

TEST_F(MainWindowTest, ClosingTheWindowMinimisesOrExitsAsChosen) {
  Start();
  // The question offers the notification area: the test says there is one.
  dialog->Tray().SetAvailability([] { return true; });
  prompts.minimize = true;
  prompts.rememberMinimize = false;
  dialog->close();
  // Without a notification area (offscreen) the window is minimised, never lost.
  EXPECT_TRUE(dialog->isMinimized());
  EXPECT_FALSE(dialog->IsClosing());
  EXPECT_TRUE(Settings::Instance()->GetWarnAboutMinimize());

  dialog->BringToFront();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->isMinimized());

  // "Close", remembered: no more questions, and the next close exits at once.
  prompts.minimize = false;
  prompts.rememberMinimize = true;
  dialog->close();
  EXPECT_TRUE(dialog->IsClosing());
  EXPECT_FALSE(Settings::Instance()->GetWarnAboutMinimize());
  EXPECT_FALSE(Settings::Instance()->GetMinimizeInsteadClosing());
  EXPECT_EQ(Count("AskMinimize"), 2u);
}

TEST_F(MainWindowTest, DeviceChangesFollowTheDefaultDevicesOnly) {
  Start();
  engine->soundEndPoint = true;
  engine->playDevice = "Fake:old-speaker";
  engine->recordDevice = "Fake:old-microphone";
  Settings::Instance()->SetSoundRecordDevice("Fake:old-microphone");
  dialog->OnDeviceChange();
  EXPECT_EQ(Count("SetPlayDevice "), 1u);
  EXPECT_EQ(Count("SetRecordDevice "), 0u);

  engine->soundEndPoint = false;
  engine->playDevice = "Fake:other";
  dialog->OnDeviceChange();
  EXPECT_EQ(Count("SetPlayDevice "), 1u);
}

TEST_F(MainWindowTest, AnUpdateOfferShowsWhereItLeads) {
  Start();
  Process(new NewVersionAvailableMessage("2.5.480", "https://example.com/setup", ""));
  ASSERT_EQ(Count("AskYesNo"), 1u);
  const std::string text = prompts.lastText.str();
  EXPECT_NE(text.find("Latest version:  2.5.480\nLocal version:    2.4.476\n\n\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 27), "\n\nhttps://example.com/setup");
  EXPECT_EQ(Count("OpenUrl https://example.com/setup"), 1u);

  prompts.yes = false;
  Process(new NewVersionAvailableMessage("2.5.480", "https://example.com/setup", "Faster"));
  EXPECT_EQ(Count("OpenUrl https://example.com/setup"), 1u);
}

TEST_F(MainWindowTest, AShapedSkinHidesThePlainLayoutAndBackAgain) {
  talvox::test::TempDir skins{"shapedskin"};
  QDir().mkpath(QString::fromStdString(skins.Path() + "/s"));
  QImage shape(200, 300, QImage::Format_ARGB32);
  shape.fill(Qt::darkBlue);
  ASSERT_TRUE(shape.save(QString::fromStdString(skins.Path() + "/s/shape.png")));
  ASSERT_TRUE(talvox::test::WriteText(skins.Path() + "/s.smf",
                                      "[MainShapeWindow]\nImage=shape.png\n"
                                      "Button50031=10,10,60,30,shape.png,shape.png\n"));
  Start();
  EXPECT_FALSE(dialog->IsShapedSkin());
  EXPECT_TRUE(Visible(50005));
  // No provider's logo here: the plain layout shows the name in its place.
  EXPECT_TRUE(Visible(IDC_APP_NAME));

  ASSERT_TRUE(LoadSkinFromFile(skins.Path() + "/s.smf"));
  EXPECT_TRUE(dialog->IsShapedSkin());
  for (int id : ControlLayout::PlainLayout())
    EXPECT_FALSE(Visible(id)) << id;
  EXPECT_TRUE(Visible(IDC_APP_NAME));
  EXPECT_EQ(Text(IDC_APP_NAME), "Ambrel");
  EXPECT_TRUE(Visible(IDC_STATUS));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->size(), QSize(200, 300));
  auto* kitCall = dialog->findChild<QAbstractButton*>("skinButton50031");
  ASSERT_NE(kitCall, nullptr);
  kitCall->click();
  EXPECT_EQ(dialog->commands, std::vector<std::string>{"Call"});

  ASSERT_TRUE(LoadBuiltInSkin());
  EXPECT_FALSE(dialog->IsShapedSkin());
  for (int id : ControlLayout::PlainLayout())
    EXPECT_TRUE(Visible(id)) << id;
  EXPECT_TRUE(Visible(IDC_APP_NAME));
  EXPECT_EQ(dialog->Control(IDC_APP_NAME)->geometry(), dialog->Control(IDC_LOGO)->geometry());
  EXPECT_EQ(dialog->size(), QSize(ControlLayout::Width, ControlLayout::Height));
  EXPECT_EQ(dialog->findChild<QAbstractButton*>("skinButton50031"), nullptr);
}

// A bar is filled from the bottom up to its knob: the filled part is the volume, the loudest at
// the top, and it grows with the volume.
TEST_F(MainWindowTest, VolumeBarsFillUpToTheirVolume) {
  Start();
  dialog->SetSpeakerRange(0, 100);
  auto* bar = static_cast<QSlider*>(dialog->Control(IDC_SPEAKER_BAR));
  // The rows of the bar's picture that show its filled colour (the highlight's blue).
  auto filledRows = [&](unsigned volume) {
    dialog->ShowSpeakerVolume(volume);
    const QImage picture = bar->grab().toImage();
    std::vector<int> rows;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) {
        const QColor c = picture.pixelColor(x, y);
        if (c.blue() > c.red() + 60) {
          rows.push_back(y);
          break;
        }
      }
    return rows;
  };
  const std::vector<int> quiet = filledRows(20);
  const std::vector<int> loud = filledRows(80);
  ASSERT_FALSE(loud.empty());
  EXPECT_GT(loud.size(), quiet.size() + bar->height() / 3);
  // Filled from the bottom.
  EXPECT_GT(loud.back(), bar->height() * 9 / 10);
  EXPECT_GT(loud.front(), bar->height() / 10);
  EXPECT_EQ(bar->value(), 80);
}

TEST_F(MainWindowTest, AConnectedCallShowsItsTimeOnceASecond) {
  PConfig("Main", PConfig::Application, "Corrib", "Talvox").SetString("RateUrl", "https://r/x");
  periods.callTimeMs = 10;
  Start();
  dialog->SetDialledNumber("555");
  Process(new GuiCallStateMessage("tok", 6, "555", 0, 0, ""));
  Process(new GuiBalanceMessage(75.0, ""));
  Process(new GuiRateMessage(3.75, true));
  engine->callState = 6;
  engine->duration = PTimeInterval(65000);
  // The translator's call-time line names the party; the credit runs out in 20 minutes.
  ASSERT_TRUE(PumpUntil([&] {
    return Text(IDC_DETAILED_STATUS).find("1:05") != std::string::npos;
  })) << Text(IDC_DETAILED_STATUS);
  EXPECT_EQ(static_cast<QLabel*>(dialog->Control(IDC_DETAILED_STATUS))->text().toStdString(),
            "Call time with 555:     1:05\nCredit Time: 18:55");

  // Nothing in the first three seconds, nothing outside a connected call.
  static_cast<QLabel*>(dialog->Control(IDC_DETAILED_STATUS))->setText("-");
  engine->duration = PTimeInterval(3000);
  PumpUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(Text(IDC_DETAILED_STATUS), "-");
  Process(new GuiCallStateMessage("tok", 8, "555", 3, 0, ""));
  EXPECT_FALSE(dialog->IsCallTimerRunning());
}

TEST_F(MainWindowTest, EngineNoticesGoToAnInformationBox) {
  Start();
  Process(new GuiNoticeMessage("Sound device lost\n<b>check</b>"));
  EXPECT_EQ(Count("ShowNotice"), 1u);
  EXPECT_EQ(prompts.lastText.str(), "Sound device lost\n<b>check</b>");
}

// The info buttons and the help key (F1, in the window and in the setup sheet) with no command
// text set say so; one that is set runs, whatever it does.
TEST_F(MainWindowTest, InfoAndHelpWithoutAnAddressSaySo) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;  // nullptr: not set
    std::function<void(TestDialog&)> press;
    const char* notice;  // nullptr: none
  };
  auto info = [](TestDialog& d) { d.OnCommand(IDC_INFO); };
  auto help = [](TestDialog& d) { d.WinHelp(); };
  const Case cases[] = {
      {"Info, not set", "InfoUrl", nullptr, info,
       "No address is set for this button (setting InfoUrl of section Main)."},
      {"Info, blanks", "InfoUrl", "  ", info,
       "No address is set for this button (setting InfoUrl of section Main)."},
      {"a skin's further info button", "Info5Url", nullptr,
       [](TestDialog& d) { d.OnCommand(IDC_INFO2 + 3); },
       "No address is set for this button (setting Info5Url of section Main)."},
      {"F1, not set", "HelpUrl", nullptr, help,
       "No help address is set (setting HelpUrl of section Main)."},
      {"F1 in the setup sheet", "HelpUrl", nullptr,
       [](TestDialog& d) { d.SetupSheet().WinHelp(0, 0); },
       "No help address is set (setting HelpUrl of section Main)."},
      {"Info, set", "InfoUrl", "https://help.example/", info, nullptr},
      {"F1, set", "HelpUrl", "script:nothing", help, nullptr},
  };
  Start();
  PConfig main("Main", PConfig::Application, "Corrib", "Talvox");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main.DeleteKey(c.key);
    if (c.value != nullptr) {
      ASSERT_TRUE(main.SetString(c.key, c.value));
    }
    log.clear();
    prompts.lastText = PString();
    c.press(*dialog);
    EXPECT_EQ(Count("ShowNotice"), c.notice != nullptr ? 1u : 0u);
    EXPECT_EQ(prompts.lastText.str(), c.notice != nullptr ? c.notice : "");
  }
}

// After a call the line goes back to "Ready to call" (shown empty by the translator) once it has
// stood for the call-state time-out; a time-out under 5 s counts as 5 s.
TEST_F(MainWindowTest, TheLineReturnsToReadyAfterTheCallStateTimeout) {
  struct Case {
    int setting;
    PInt64 beforeMs;  // still shown after this long
    PInt64 afterMs;   // gone after this long
  };
  const Case cases[] = {{15, 14000, 16000}, {3, 4500, 5500}};
  PConfig main("main", PConfig::Application, "Corrib", "Talvox");
  periods.statusDisplayMs = 5;
  talvox::test::ManualClock clock;
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    main.SetInteger("CallStateTimeout", c.setting);
    Process(new GuiCallStateMessage("tok", 8, "777", 3, 0, ""));
    ASSERT_EQ(Text(IDC_DETAILED_STATUS), "777 has cleared the call");
    clock.Advance(c.beforeMs);
    PumpUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(Text(IDC_DETAILED_STATUS), "777 has cleared the call");
    EXPECT_TRUE(dialog->IsStatusTimerRunning());
    clock.Advance(c.afterMs - c.beforeMs);
    EXPECT_TRUE(PumpUntil([&] { return Text(IDC_DETAILED_STATUS).empty(); }));
  }
}

}  // namespace
