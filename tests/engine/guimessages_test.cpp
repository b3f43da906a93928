/*
 * Checks what happens when the engine's messages are processed against a main window. A recording
 * window stands in for the real one and turns each operation called on it into one line of text,
 * which the tests compare with the expected line. The messages get their target as a plain PObject
 * and have to find the window interface in it, so null and unrelated objects are tried too. The
 * nonce message is the exception: it needs a window but writes to the settings store, which is why
 * the fixture gives each test fresh singletons and a registry folder of its own.
 */
#include "engine/guimessages.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "ptlibex/singleton.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

// A main window as the messages see it: writes each call down with its arguments.
class RecordingTarget : public PObject, public GuiMessageTarget {
public:
  // Fields are separated by one space and bools appear as 1 or 0, which is the form the expected
  // lines below use.
  void OnCallState(const GuiCallStateMessage& m) override {
    Note() << "CallState " << m.token << ' ' << m.state << ' ' << m.remoteParty << ' ' << m.reason
           << ' ' << m.sipCode << ' ' << m.sipText;
  }
  void OnRegistrationState(int state, bool useRegistrar, int code, const PString& server) override {
    Note() << "RegistrationState " << state << ' ' << useRegistrar << ' ' << code << ' ' << server;
  }
  void OnBalance(double balance, const PString& prefix) override {
    Note() << "Balance " << balance << ' ' << prefix;
  }
  void SetCreditTime(int seconds, bool valid) override {
    Note() << "CreditTime " << seconds << ' ' << valid;
  }
  void SetRate(double rate, bool valid) override { Note() << "Rate " << rate << ' ' << valid; }
  void OnError(int code) override { Note() << "Error " << code; }
  void OnEngineInitialized() override { Note() << "Initialized"; }
  void OnEngineUnInitialized() override { Note() << "UnInitialized"; }
  void MakeCall(const PString& number) override { Note() << "MakeCall " << number; }
  void OnNewVersion(const PString& v, const PString& url, const PString& message) override {
    Note() << "NewVersion " << v << ' ' << url << ' ' << message;
  }
  void SetRemotePartyNumber(const PString& number) override { Note() << "Remote " << number; }
  void ShowNotice(const PString& text) override { Note() << "Notice " << text; }
  void OnSoundDevice(bool recording, const PString& device, const PString& error) override {
    Note() << "SoundDevice " << recording << ' ' << device << ' ' << error;
  }

  std::vector<std::string> calls;

private:
  // Gathers one line through chained << and hands it over in its destructor. The temporary from
  // Note() lives until the end of the full statement, so the line is stored once, complete, at the
  // semicolon.
  class Line {
  public:
    explicit Line(std::vector<std::string>& to) : to(to) {}
    ~Line() { to.push_back(strm.str()); }
    template <typename T>
    Line& operator<<(const T& value) {
      strm << value;
      return *this;
    }

  private:
    std::vector<std::string>& to;
    std::ostringstream strm;
  };
  // Relies on C++17 building the returned object in place: a Line can't be copied or moved,
  // because of its string stream and its own destructor.
  Line Note() { return Line(calls); }
};

class GuiMessagesTest : public ::testing::Test {
protected:
  // Cleared before the test as well, in case an earlier test in this process left a Settings
  // instance made under another folder.
  void SetUp() override { SingletonBase::DeleteAll(); }
  void TearDown() override { SingletonBase::DeleteAll(); }

  // The order of these two matters: env uses the path of dir. Both exist before SetUp runs and
  // outlive TearDown, so the singletons are gone before the variable and the folder are.
  talvox::test::TempDir dir{"guimessages"};
  talvox::test::ScopedEnv env{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
};

TEST_F(GuiMessagesTest, EachMessageReachesItsWindowOperation) {
  struct Case {
    std::unique_ptr<PMessage> message;
    const char* call;
  };
  Case cases[] = {
      {std::make_unique<GuiCallStateMessage>("tok", 8, "555", 17, 486, "Busy Here"),
       "CallState tok 8 555 17 486 Busy Here"},
      {std::make_unique<GuiRegistrationStateMessage>(0, TRUE, 403, "127.0.0.1:5060"),
       "RegistrationState 0 1 403 127.0.0.1:5060"},
      {std::make_unique<GuiBalanceMessage>(12.5, "EUR"), "Balance 12.5 EUR"},
      {std::make_unique<GuiCreditTimeMessage>(90, true), "CreditTime 90 1"},
      {std::make_unique<GuiRateMessage>(0.25, false), "Rate 0.25 0"},
      {std::make_unique<GuiErrorMessage>(700), "Error 700"},
      {std::make_unique<InitializeCompletedMessage>(), "Initialized"},
      {std::make_unique<UnInitializeCompletedMessage>(), "UnInitialized"},
      {std::make_unique<MakeCallMessage>("0123"), "MakeCall 0123"},
      {std::make_unique<NewVersionAvailableMessage>("2.5", "https://x.example/t", "Faster"),
       "NewVersion 2.5 https://x.example/t Faster"},
      {std::make_unique<GuiSaveRemotePartyNumberMessage>("+49 30 1"), "Remote +49 30 1"},
      {std::make_unique<GuiNoticeMessage>("No sound device"), "Notice No sound device"},
      {std::make_unique<GuiSoundDeviceMessage>(true, "Fake:none", "Busy"),
       "SoundDevice 1 Fake:none Busy"},
  };
  for (Case& c : cases) {
    RecordingTarget window;
    talvox::test::TraceCapture trace(0);
    c.message->Process(&window);
    trace.Stop();
    // Comparing the whole list shows that the operation was called exactly once and no other with
    // it.
    EXPECT_EQ(window.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(trace.Text(), "") << c.call;
  }
}

// The nonce goes to the settings store; a window must exist, but is not called.
TEST_F(GuiMessagesTest, NonceIsStoredOnlyWithAWindow) {
  Settings& settings = *Singleton<Settings>::Instance();
  GuiNonceMessage("aa11").Process(nullptr);
  // Shows two things: the store starts empty, and "aa11" was dropped for lack of a window.
  EXPECT_EQ(settings.GetNonce(), "");
  RecordingTarget window;
  GuiNonceMessage("bb22").Process(&window);
  EXPECT_EQ(settings.GetNonce(), "bb22");
  EXPECT_TRUE(window.calls.empty());
}

// An object that is not the main window is treated as no window at all.
TEST_F(GuiMessagesTest, AnotherTargetOnlyReports) {
  // A valid object without the window interface, unlike RecordingTarget, which derives from both
  // classes.
  PObject notAWindow;
  talvox::test::TraceCapture trace(0);
  GuiCallStateMessage("tok", 1, "555", 0, 0, "").Process(&notAWindow);
  GuiNonceMessage("cc33").Process(&notAWindow);
  trace.Stop();
  // The lines are the same as for a null target, one for each message in the order processed.
  EXPECT_EQ(trace.Text(), "GuiMessages\t[GuiCallStateMessage::Process] CTalvox dialog is NULL\n"
                          "GuiMessages\t[GuiNonceMessage::Process] CTalvox dialog is NULL\n");
  EXPECT_EQ(Singleton<Settings>::Instance()->GetNonce(), "");
}

}  // namespace
