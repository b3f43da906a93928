// The main window on a test's terms: an engine stand-in that records the commands it gets and
// answers the window's questions from fields the test sets, prompts that answer as told and
// write down what they were asked, and a fixture with its own settings hive, the built-in skin
// and no external-control socket.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/guimessages.h"
#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "gui/dialogs/prompts.h"
#include "gui/engineaccess.h"
#include "gui/main/talvoxdlg.h"
#include "gui/skin/skinkit.h"
#include "ptlibex/singleton.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talvox::test {

// What happened, in order, across the engine and the prompts.
using EventLog = std::vector<std::string>;

class FakeEngine : public EngineAccess {
public:
  explicit FakeEngine(EventLog& log) : log(log) {}
  ~FakeEngine() override { log.push_back("engine deleted"); }

  PMsgQueueToMFC& Bridge() override { return bridge; }
  void PostCommand(PMessage* command) override {
    std::string name = command->GetName().str();
    if (auto* call = dynamic_cast<CallMsg*>(command))
      name += " " + std::to_string(call->GetType()) + " " + call->GetTokenOrNumber().str();
    if (auto* dtmf = dynamic_cast<SendDTMFMsg*>(command))
      name += std::string(" ") + dtmf->GetDigit();
    if (auto* reg = dynamic_cast<SIPRegisterMsg*>(command))
      name += " " + reg->GetUser().str() + " " + reg->GetAuthUser().str() + " " +
              std::to_string(reg->GetPort());
    if (auto* reg = dynamic_cast<SIPRegisterMsg*>(command))
      targets.push_back("register " + reg->GetHost().str() + " " + reg->GetUser().str());
    if (auto* unreg = dynamic_cast<SIPUnRegisterMsg*>(command))
      targets.push_back("unregister " + unreg->GetHost().str() + " " + unreg->GetUser().str());
    if (auto* stun = dynamic_cast<SIPSetStunMsg*>(command))
      name += " '" + stun->GetServer().str() + "'";
    log.push_back(name);
    // Its shut-down done at once, as an engine with nothing to unregister does it.
    if (answerShutDown && dynamic_cast<UnInitializeMsg*>(command) != nullptr)
      bridge.PostMsg(new UnInitializeCompletedMessage);
    delete command;
  }
  PMsgQueueProcessor* CommandProcessor() override { return nullptr; }
  bool IsIdle() const override { return idle; }
  int GetCallState() const override { return callState; }
  int GetRegistrationState() const override { return registrationState; }
  PTimeInterval GetCallDuration() const override { return duration; }
  bool HasSoundEndPoint() const override { return soundEndPoint; }
  PString GetPlayDevice() const override { return playDevice; }
  PString GetRecordDevice() const override { return recordDevice; }
  void SetPlayDevice(const PString& device) override {
    log.push_back("SetPlayDevice " + device.str());
    playDevice = device;
  }
  void SetRecordDevice(const PString& device) override {
    log.push_back("SetRecordDevice " + device.str());
    recordDevice = device;
  }
  bool ApplyTraceSettings() override {
    ++traceApplied;
    return true;
  }
  void SetShutDown() override { shutDown = true; }
  bool CanHangupCall() const override { return canHangup; }
  void PlayLocalDTMF(char key) override { log.push_back(std::string("PlayLocalDTMF ") + key); }
  int GetRegistrationsCount() const override { return registrations; }
  PString GetTraceFilePath() const override { return traceFile; }
  bool HasSipEndPoint() const override { return sipEndPoint; }
  void SetProxy(const PString& host, const PString& user, const PString& password) override {
    log.push_back("SetProxy '" + host.str() + "' " + user.str() + " " + password.str());
  }
  void SetSendUserInputMode(int mode) override {
    log.push_back("SetSendUserInputMode " + std::to_string(mode));
  }
  void SetRegistrationState(int state, int code) override {
    log.push_back("SetRegistrationState " + std::to_string(state) + " " + std::to_string(code));
  }
  void SetEchoCancelParams(int mode, int minBuffer, int maxBuffer) override {
    log.push_back("SetEchoCancelParams " + std::to_string(mode) + " " + std::to_string(minBuffer) +
                  " " + std::to_string(maxBuffer));
  }
  void ApplyCodecSettings() override { log.push_back("ApplyCodecSettings"); }

  EventLog& log;
  PMsgQueueToMFC bridge{nullptr, CTalvoxDlg::BridgeMessage};
  bool idle = true;
  int callState = 0;
  int registrationState = 0;
  PTimeInterval duration;
  bool soundEndPoint = false;
  bool sipEndPoint = false;
  PString traceFile;
  int traceApplied = 0;
  PString playDevice;
  PString recordDevice;
  bool shutDown = false;
  bool canHangup = false;
  bool answerShutDown = false;
  int registrations = -1;
  // "register <host> <user>" and "unregister <host> <user>", in the order posted.
  std::vector<std::string> targets;
};

class FakePrompts : public Prompts {
public:
  explicit FakePrompts(EventLog& log) : log(log) {}

  bool AskYesNo(QWidget*, const PString& title, const PString& text) override {
    log.push_back("AskYesNo");
    lastTitle = title;
    lastText = text;
    return yes;
  }
  void ShowNotice(QWidget*, const PString&, const PString& text) override {
    log.push_back("ShowNotice");
    lastText = text;
  }
  bool AskLogin(Login& login) override {
    log.push_back("AskLogin");
    loginReason = login.reason;
    if (whileAskingLogin)
      whileAskingLogin();
    if (!loginAnswer)
      return false;
    login = *loginAnswer;
    return true;
  }
  ClosingAnswer AskMinimize(bool& remember) override {
    log.push_back("AskMinimize");
    remember = rememberMinimize;
    return minimize ? ClosingAnswer::Minimize : ClosingAnswer::Exit;
  }
  void OpenUrl(const PString& url, const PString& shown) override {
    log.push_back("OpenUrl " + url.str() + (shown.IsEmpty() ? "" : " as " + shown.str()));
  }

  EventLog& log;
  bool yes = true;
  std::optional<Login> loginAnswer;
  // Runs while the login dialog is open, as whatever comes meanwhile would.
  std::function<void()> whileAskingLogin;
  bool minimize = false;
  bool rememberMinimize = false;
  PString lastTitle;
  PString lastText;
  PString loginReason;  // the reason the last login dialog was given
};

// The main window with the dial pad's own steps written down instead of run (unless the dial
// pad itself is under test: `record` false).
class TestDialog : public CTalvoxDlg {
public:
  explicit TestDialog(Options options, bool record = true)
      : CTalvoxDlg(std::move(options)), record(record) {}
  void OnBnClickedCall() override {
    record ? commands.push_back("Call") : CTalvoxDlg::OnBnClickedCall();
  }
  void OnBnClickedCancel() override {
    record ? commands.push_back("Cancel") : CTalvoxDlg::OnBnClickedCancel();
  }
  void OnBnClickedKey(char key) override {
    record ? commands.push_back(std::string("Key ") + key) : CTalvoxDlg::OnBnClickedKey(key);
  }
  void SendDtmf(char digit) override {
    record ? commands.push_back(std::string("DTMF ") + digit) : CTalvoxDlg::SendDtmf(digit);
  }
  // Written down instead of opening the (modal) setup sheet when recordSetup is set.
  void OnBnClickedSetup() override {
    recordSetup ? commands.push_back("Setup") : CTalvoxDlg::OnBnClickedSetup();
  }
  std::vector<std::string> commands;
  const bool record;
  bool recordSetup = false;
};

class DialogFixture : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TestApplication(); }
  void SetUp() override {
    SingletonBase::DeleteAll();
    StartSkinKit("Talvox");
  }
  void TearDown() override {
    dialog.reset();
    StopSkinKit();
    SingletonBase::DeleteAll();
  }

  CTalvoxDlg::Options MakeOptions() {
    CTalvoxDlg::Options options;
    options.makeEngine = [this] {
      auto made = std::make_unique<FakeEngine>(log);
      engine = made.get();
      return made;
    };
    options.prompts = &prompts;
    options.phoneApiSocket = {"", ::getuid()};
    options.periods = periods;
    return options;
  }
  // A window made and started; a stored login keeps the login dialog away unless asked for.
  TestDialog& Start(bool withLogin = true) {
    if (withLogin)
      Settings::Instance()->SetLogin("alice");
    dialog = std::make_unique<TestDialog>(MakeOptions(), recordDialPad);
    dialog->onDestroyed = [this] { ++destroyedCalls; };
    EXPECT_TRUE(dialog->OnInitDialog());
    PumpPending();
    return *dialog;
  }
  // Posts an event the way the engine does.
  bool Post(PMessage* message) { return engine->bridge.PostMsg(message); }

  TempDir hive{"dialog"};
  ScopedEnv registry{"TALVOX_REGISTRY_DIR", hive.Path().c_str()};
  EventLog log;
  FakePrompts prompts{log};
  DialogPeriods periods;
  FakeEngine* engine = nullptr;
  bool recordDialPad = true;
  std::unique_ptr<TestDialog> dialog;
  int destroyedCalls = 0;
};

}  // namespace talvox::test
