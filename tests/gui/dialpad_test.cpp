// The dial pad's decisions, without a window.
#include "gui/main/dialpad.h"

#include <gtest/gtest.h>

#include "support/trace_capture.h"

namespace {

TEST(DialPad, NumbersAreCleanedBeforeTheyAreDialled) {
  struct Case {
    std::string typed;
    std::optional<std::string> dialled;
  };
  const Case cases[] = {
      {"+12 34", "1234"},
      {"192*168*0*10", "192.168.0.10"},
      {"1234*1*1*1", "1234*1*1*1"},  // a group of four digits is no address
      {"1*2*3", "1*2*3"},
      {"1*2*3*4*5", "1*2*3*4*5"},
      {"1**2*3*4", "1**2*3*4"},
      {"*1*2*3*4", "*1*2*3*4"},
      {"1*2*3*4*", "1*2*3*4*"},
      {"1*2*3*a", "1*2*3*a"},
      {"++1", "+1"},  // only the first plus goes
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"alice", "alice"},  // the engine makes a SIP address of it
      {"12\t34", "12\t34"},
      {std::string(256, '1'), std::string(256, '1')},
      {std::string(300, '1'), std::nullopt},
      {"+" + std::string(256, '2') + "   ", std::string(256, '2')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("typed '" + c.typed + "'");
    bool tooLong = true;
    const auto got = CleanDialNumber(c.typed, &tooLong);
    ASSERT_EQ(got.has_value(), c.dialled.has_value());
    if (got) {
      EXPECT_EQ(got->str(), *c.dialled);
    }
    EXPECT_EQ(tooLong, c.typed.size() == 300);
  }
}

TEST(DialPad, AnOverlongNumberIsTraced) {
  talvox::test::TraceCapture trace(2);
  EXPECT_FALSE(CleanDialNumber(std::string(300, '9')));
  EXPECT_TRUE(trace.Contains("refused"));
}

TEST(DialPad, DialStringsAreDigitsStarAndHash) {
  for (const char* yes : {"", "0123456789*#", "#"})
    EXPECT_TRUE(IsDtmfString(yes)) << yes;
  for (const char* no : {"a", "12a#", " ", "+1", "A", "\x01"})
    EXPECT_FALSE(IsDtmfString(no)) << no;
}

TEST(DialPad, RecentNumbersTakeTheNewestFirstWithinTheLimit) {
  struct Case {
    std::vector<std::string> before;
    std::string number;
    int max;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{}, "1", 15, {"1"}},
      {{"1", "2"}, "1", 15, {"1", "2"}},       // already on top: unchanged
      {{"1", "2"}, "2", 15, {"2", "1", "2"}},  // lower down: on top a second time
      {{"a", "b", "c"}, "d", 3, {"d", "a", "b"}},
      {{"a"}, "b", 0, {}},
      {{"a"}, "b", -4, {}},                          // a negative limit counts as 0
      {{"+12 34"}, "1234", 15, {"1234", "+12 34"}},  // compared as typed
  };
  for (const Case& c : cases) {
    std::vector<PString> list(c.before.begin(), c.before.end());
    AddRecentNumber(list, c.number, c.max);
    std::vector<std::string> got;
    for (const PString& s : list)
      got.push_back(s.str());
    EXPECT_EQ(got, c.after) << c.number << " max " << c.max;
  }
}

TEST(DialPad, CallAndCancelFollowTheCallState) {
  using C = CallAction;
  using X = CancelAction;
  struct Case {
    int state;
    bool idle;
    bool canHangup;
    C callWithText, callEmpty;
    std::vector<X> cancelWithText, cancelEmpty;
  };
  const Case cases[] = {
      {0, true, false, C::Dial, C::RecallRecent, {X::ClearBox}, {X::ClearAllCalls}},
      {8, true, false, C::Dial, C::RecallRecent, {X::ClearBox}, {X::ClearAllCalls}},
      {1, false, true, C::Answer, C::Answer, {X::Reject}, {X::Reject}},
      {2, false, false, C::Dial, C::RecallRecent, {}, {}},
      {4, false, true, C::Dial, C::RecallRecent, {X::ClearAllCalls}, {X::ClearAllCalls}},
      {5, false, true, C::Dial, C::RecallRecent, {X::ClearAllCalls}, {X::ClearAllCalls}},
      {6, false, true, C::SendDigits, C::SendDigits, {X::ClearAllCalls}, {X::ClearAllCalls}},
      {7, false, false, C::Dial, C::RecallRecent, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(DecideCall(c.state, false), c.callWithText);
    EXPECT_EQ(DecideCall(c.state, true), c.callEmpty);
    EXPECT_EQ(DecideCancel(c.idle, false, c.state, c.canHangup), c.cancelWithText);
    EXPECT_EQ(DecideCancel(c.idle, true, c.state, c.canHangup), c.cancelEmpty);
  }
}

// Keys pressed in a call went out already: Dial sends only what the box holds beyond them.
TEST(DialPad, DialSendsOnlyWhatNoKeySentAlready) {
  struct Step {
    enum { Key, Edit } kind;
    const char* box;  // the number box's text after the step
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* unsent;  // what Dial sends of the box as the last step left it
  };
  const Case cases[] = {
      {"keys only", {{Step::Key, "1"}, {Step::Key, "12"}, {Step::Key, "12#"}}, ""},
      {"typed before the call, keys after",
       {{Step::Edit, "55"}, {Step::Key, "551"}, {Step::Key, "5512"}},
       ""},
      {"pasted after the keys", {{Step::Key, "1"}, {Step::Edit, "1999"}}, "999"},
      {"a key deleted again", {{Step::Key, "1"}, {Step::Key, "12"}, {Step::Edit, "1"}}, ""},
      {"deleted, then pasted", {{Step::Key, "12"}, {Step::Edit, "1"}, {Step::Edit, "14"}}, "4"},
      {"replaced by a recent number", {{Step::Key, "1"}, {Step::Edit, "777"}}, "777"},
      {"nothing typed in the call", {{Step::Edit, "42#"}}, "42#"},
      {"emptied", {{Step::Key, "1"}, {Step::Edit, ""}}, ""},
  };
  for (const Case& c : cases) {
    SentKeys keys;
    for (const Step& step : c.steps) {
      // The box reports every change of its text, a key's too, before the key is noted.
      keys.BoxChanged(step.box);
      if (step.kind == Step::Key)
        keys.KeySent(step.box);
    }
    EXPECT_EQ(keys.Unsent(c.steps.back().box).str(), c.unsent) << c.what;
  }
}

}  // namespace
