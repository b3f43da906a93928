#include "gui/main/detailedstatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/translator.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"

namespace {

// Records what the window would show and whether its status timer runs.
class RecordingHost : public DetailedStatusHost {
public:
  void ShowDetailedStatus(const PString& text) override { shown.push_back(text.str()); }
  void StartStatusTimer() override { timerRunning = true; }
  void StopStatusTimer() override { timerRunning = false; }

  std::vector<std::string> shown;
  bool timerRunning = false;
};

class DetailedStatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    SingletonBase::DeleteAll();
    // The shipped table shows "Ready to call" as nothing; a visible text tells it from a clear.
    Singleton<Translator>::Instance()->AddText("Main::Status", "Ready to call", "READY");
  }
  void TearDown() override { SingletonBase::DeleteAll(); }

  talvox::test::ManualClock clock;
  RecordingHost host;
  DetailedStatus status{host};
};

TEST_F(DetailedStatusTest, SequencesOfTexts) {
  using Kind = DetailedStatus::Kind;
  struct Step {
    int kind;
    const char* text;
    int callState;
    int registrationState;
    const char* shownAfter;  // the last text on screen after the step
    bool timerAfter;
  };
  struct Sequence {
    const char* what;
    std::vector<Step> steps;
  } sequences[] = {
      {"a call from start to end",
       {{Kind::RegistrationKind, "", 0, 3, "READY", false},
        {Kind::CallStateKind, "Trying", 3, 3, "Trying", false},
        {Kind::CallStateKind, "Talking", 6, 3, "Talking", false},
        {Kind::CallStateKind, "Cleared", 8, 3, "Cleared", true}}},
      {"an error stays when the call ends, but the timer runs for it",
       {{Kind::CallStateKind, "Trying", 3, 3, "Trying", false},
        {Kind::ErrorKind, "Call busy", 0, 3, "Call busy", false},
        {Kind::CallStateKind, "Cleared", 8, 3, "Call busy", true},
        {Kind::CallStateKind, "Trying", 3, 3, "Trying", false}}},
      {"a registration text replaces an error",
       {{Kind::ErrorKind, "Call busy", 0, 3, "Call busy", false},
        {Kind::RegistrationKind, "Registration failed", 0, 0, "Registration failed", false}}},
      {"an empty registration text for the state on show changes nothing",
       {{Kind::RegistrationKind, "", 0, 3, "READY", false},
        {Kind::CallStateKind, "Cleared", 8, 3, "Cleared", true},
        {Kind::RegistrationKind, "", 0, 3, "Cleared", true}}},
      {"during a call a registration change is remembered, not shown",
       {{Kind::RegistrationKind, "", 0, 3, "READY", false},
        {Kind::CallStateKind, "Talking", 6, 3, "Talking", false},
        {Kind::RegistrationKind, "", 0, 1, "Talking", false},
        {Kind::CallStateKind, "Cleared", 8, 3, "Cleared", true},
        // Registering was remembered, so registering again shows nothing new.
        {Kind::RegistrationKind, "", 0, 1, "Cleared", true},
        {Kind::RegistrationKind, "", 0, 3, "READY", false}}},
      {"registering and not registered clear the line",
       {{Kind::RegistrationKind, "", 0, 3, "READY", false},
        {Kind::RegistrationKind, "", 0, 1, "", false}}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.what);
    RecordingHost h;
    DetailedStatus d(h);
    for (const Step& step : s.steps) {
      d.Set(step.kind, step.text, step.callState, step.registrationState);
      ASSERT_FALSE(h.shown.empty());
      EXPECT_EQ(h.shown.back(), step.shownAfter) << "after '" << step.text << "'";
      EXPECT_EQ(h.timerRunning, step.timerAfter) << "after '" << step.text << "'";
    }
  }
}

TEST_F(DetailedStatusTest, ReadyToCallReturnsAfterTheTimeout) {
  struct Case {
    int setting;
    int seconds;  // the time-out that applies
  } cases[] = {{15, 15}, {3, 5}, {5, 5}, {0, 5}, {-1, 5}, {30, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    RecordingHost h;
    DetailedStatus d(h);
    d.Set(DetailedStatus::CallStateKind, "Cleared", 8, 3);
    // The timer ticks every second; nothing changes until the line has stood for the time-out.
    for (int i = 0; i < c.seconds; ++i) {
      clock.Advance(1000);
      d.OnTimeout(c.setting);
      EXPECT_EQ(h.shown.back(), "Cleared") << "after " << i + 1 << " s";
      EXPECT_TRUE(h.timerRunning);
    }
    clock.Advance(1000);
    d.OnTimeout(c.setting);
    EXPECT_EQ(h.shown.back(), "READY");
    EXPECT_TRUE(h.timerRunning);  // keeps ticking while idle
    EXPECT_EQ(d.GetLastCallState(), 0);
  }
}

// A device fault stands in for "Ready to call" until it is mended: at registration, after a
// call's time-out, and it goes when mended while it shows.
TEST_F(DetailedStatusTest, AStandingFaultTakesThePlaceOfReady) {
  using Kind = DetailedStatus::Kind;
  // As the window shows a new fault: stored, then shown as an error.
  status.SetStandingFault("No microphone");
  status.Set(Kind::ErrorKind, "No microphone", 0, 0);
  status.Set(Kind::RegistrationKind, "", 0, 1);
  EXPECT_EQ(host.shown.back(), "");
  status.Set(Kind::RegistrationKind, "", 0, 3);
  EXPECT_EQ(host.shown.back(), "No microphone");

  // A call comes and goes; after the time-out the fault is back, not "Ready to call".
  status.Set(Kind::CallStateKind, "Talking", 6, 3);
  status.Set(Kind::CallStateKind, "Cleared", 8, 3);
  clock.Advance(16000);
  status.OnTimeout(15);
  EXPECT_EQ(host.shown.back(), "No microphone");

  // Another fault replaces the one on show; mended, the line is ready again.
  status.SetStandingFault("No speaker");
  EXPECT_EQ(host.shown.back(), "No speaker");
  status.SetStandingFault("");
  EXPECT_EQ(host.shown.back(), "READY");
  clock.Advance(16000);
  status.OnTimeout(15);
  EXPECT_EQ(host.shown.back(), "READY");

  // Mended while something else shows: that text stays.
  status.SetStandingFault("No speaker");
  status.Set(Kind::CallStateKind, "Trying", 3, 3);
  status.SetStandingFault("");
  EXPECT_EQ(host.shown.back(), "Trying");
}

TEST_F(DetailedStatusTest, ClosingFreezesTheLine) {
  status.Set(DetailedStatus::CallStateKind, "Cleared", 8, 3);
  status.SetClosing();
  status.Set(DetailedStatus::ErrorKind, "Call failed", 0, 3);
  clock.Advance(60000);
  status.OnTimeout(15);
  EXPECT_EQ(host.shown, std::vector<std::string>{"Cleared"});
}

TEST_F(DetailedStatusTest, EachShownTextIsTraced) {
  talvox::test::TraceCapture trace(5);
  status.Set(DetailedStatus::CallStateKind, "Talking to 555", 6, 3);
  status.Set(DetailedStatus::RegistrationKind, "", 0, 3);  // remembered during the call
  EXPECT_EQ(trace.Count("Set detailed status: "), 1u);
  EXPECT_TRUE(trace.Contains("Set detailed status: Talking to 555"));
}

}  // namespace
