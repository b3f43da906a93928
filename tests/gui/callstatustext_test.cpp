#include "gui/main/callstatustext.h"

#include <gtest/gtest.h>

#include "engine/translator.h"
#include "gui/main/failuretexts.h"
#include "ptlibex/singleton.h"

namespace {

class CallStatusTextTest : public ::testing::Test {
protected:
  void SetUp() override { SingletonBase::DeleteAll(); }
  void TearDown() override { SingletonBase::DeleteAll(); }
};

TEST_F(CallStatusTextTest, EndedCallsNameTheirReason) {
  struct Case {
    int reason;
    int sipCode;
    std::string text;
    bool incoming = false;
    bool answered = true;
  };
  const Case cases[] = {
      {1, 0, "Did not accept incoming call from 555", true},
      {10, 0, "The server could not find 555"},
      // Refused: by the far end when we called, by the user when the call came in.
      {4, 0, "555 has rejected your call"},
      {4, 0, "You rejected the call from 555", true},
      {26, 0, "The call with 555 ended: the microphone or the speaker could not be opened"},
      {26, 0, "The call with 555 ended: the microphone or the speaker could not be opened", true},
      {13, 0, "Disconnected because call was forwarded"},
      {17, 0, "555 is busy. Try later"},
      {24, 0, "Call disconnected due to duration limit"},
      // Ended by the user: a call that was answered completed; one that was not never took
      // place (Cancel while it rang, or the caller turned away).
      {0, 0, "Call with 555 completed"},
      {0, 0, "Call with 555 completed", true},
      {0, 0, "The call to 555 was cancelled", false, false},
      {0, 0, "You rejected the call from 555", true, false},
      {3, 0, "555 has cleared the call", false, false},
      // Local busy, local congestion, an invalid conference and anything beyond: completed.
      {15, 0, "Call with 555 completed"},
      {16, 0, "Call with 555 completed"},
      {25, 0, "Call with 555 completed"},
      {-3, 0, "Call with 555 completed"},
      // A SIP failure is the code's sentence ("Call {ERROR}" reads "{ERROR}").
      {3, 486, CallFailureText(486, "555", "Busy").str()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallStateText(8, "555", c.reason, c.sipCode, "Busy", {c.incoming, c.answered}).str(),
              c.text)
        << c.reason;
  EXPECT_EQ(CallStateText(0, "555", 0, 0, "").str(), "");
  EXPECT_EQ(CallStateText(9, "555", 0, 0, "").str(), "");
}

TEST_F(CallStatusTextTest, SipPlaceholdersAndDurationMinutes) {
  Translator& translator = *Translator::Instance();
  translator.AddText("Main::Status", "Call {ERROR}", "{SIP-CODE} {SIP-TEXT}: {ERROR}");
  translator.AddText("SIP::StatusText", "Busy Here", "Occupied");
  EXPECT_EQ(CallStateText(8, "555", 4, 486, "Busy Here").str(),
            "486 Occupied: " + CallFailureText(486, "555", "Occupied").str());

  EXPECT_EQ(DurationSuffix(61000).str(), ". Duration: 1:01");
  translator.AddText("Call::DisconnectReason", "Duration: {DURATION}",
                     "{DURATION-MINS} min ({DURATION})");
  EXPECT_EQ(DurationSuffix(61000).str(), ". 2 min (1:01)");
  EXPECT_EQ(DurationSuffix(60000).str(), ". 1 min (1:00)");
  EXPECT_EQ(DurationSuffix(60900).str(), ". 1 min (1:00)");
}

TEST_F(CallStatusTextTest, UpdateOfferKeepsItsLayout) {
  EXPECT_EQ(NewVersionText("Ambrel", "2.5.480", "").str(),
            "Update for Ambrel is available.\n\nLatest version:  2.5.480\n"
            "Local version:    2.4.476\n\n\n\nDo you want to update now?");
}

}  // namespace
