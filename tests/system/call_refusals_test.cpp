// Calls that never get talking, driven from both ends: the running program refuses bob's call
// (REJECT), is refused by him, sees him give up while it rings, gives up itself after 8 s of
// ringing ("HANGUP 0", which reaches bob as a CANCEL), and turns away a second call while it talks
// on a first. After each the status line tells the user what happened, and the next call comes
// through as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/wait.h"
#include "system/support/peer_scene.h"

namespace {

using namespace std::chrono_literals;
using systest::PeerScene;
using systest::TalvoxInstance;
using talvox::test::WaitUntil;

enum class Ending {
  WeReject,    // bob calls, we REJECT his call by its token
  BobRejects,  // we CALL bob, he turns it down while it rings
  BobGivesUp,  // bob calls and hangs up before we answer
  WeGiveUp,    // we CALL bob, he never answers: "HANGUP 0" after 8 s of ringing
  WeAreBusy,   // bob calls a second time while we talk on his first call
};

struct Row {
  const char* name;
  Ending ending;
  const char* bobSees;  // in bob's log once it is over
  const char* status;   // the window's last status line for the call; none: the first call's
  bool cancel;          // a CANCEL passed the registrar
};

// The last status line the window showed after the offset in the trace.
std::string LastStatus(const std::string& trace, size_t from) {
  const std::string mark = "Set detailed status: ";
  const size_t at = trace.rfind(mark);
  if (at == std::string::npos || at < from)
    return std::string();
  const size_t begin = at + mark.size();
  return trace.substr(begin, trace.find('\n', begin) - begin);
}

TEST(Refusals, EveryWayACallEndsUnanswered) {
  const Row rows[] = {
      {"we reject bob's call", Ending::WeReject, "session closed: 480 Temporarily Unavailable",
       "You rejected the call from bob", false},
      {"bob rejects our call", Ending::BobRejects, "rejecting incoming call",
       "bob is busy. Try again later.", false},
      {"bob gives up while we ring", Ending::BobGivesUp, "terminate call",
       "bob has aborted the call", true},
      // baresip names a CANCEL of a call to it so.
      {"we give up after 8 s", Ending::WeGiveUp, "session closed: Connection reset by peer",
       "The call to bob was cancelled", true},
      {"we are busy", Ending::WeAreBusy, "session closed: 486 Busy Here", nullptr, false},
  };
  PeerScene::Options options;
  options.bobAnswers = false;
  PeerScene scene;
  std::string error;
  ASSERT_TRUE(scene.Start(options, error)) << error;
  TalvoxInstance& talvox = scene.talvox;
  auto cancels = [&] {
    return TalvoxInstance::Occurrences(scene.registrar.ReadLog(), "REQ CANCEL");
  };

  size_t incoming = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t seen = scene.BobSaw(row.bobSees);
    const size_t traceFrom = talvox.Trace().size();
    const size_t cancelled = cancels();
    const size_t ended = talvox.Count("SetCallState(8)");
    const size_t established = scene.BobSaw("Call established");
    switch (row.ending) {
      case Ending::WeReject:
        ASSERT_TRUE(scene.BobDials(++incoming)) << talvox.Trace() << scene.bob.Log();
        EXPECT_EQ(talvox.Send("REJECT " + talvox.IncomingToken(incoming)), "0");
        break;
      case Ending::BobRejects:
        EXPECT_EQ(talvox.Send("CALL bob"), "0");
        ASSERT_TRUE(WaitUntil(
            [&] { return LastStatus(talvox.Trace(), traceFrom) == "bob is ringing"; }, 15s));
        scene.bob.Command("hangup");
        break;
      case Ending::BobGivesUp:
        ASSERT_TRUE(scene.BobDials(++incoming)) << talvox.Trace() << scene.bob.Log();
        scene.bob.Command("hangup");
        break;
      case Ending::WeGiveUp:
        EXPECT_EQ(talvox.Send("CALL bob"), "0");
        ASSERT_TRUE(WaitUntil(
            [&] { return LastStatus(talvox.Trace(), traceFrom) == "bob is ringing"; }, 15s));
        std::this_thread::sleep_for(8s);  // the user lets it ring
        EXPECT_EQ(talvox.Count("SetCallState(8)"), ended) << "it rang all the while";
        EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
        break;
      case Ending::WeAreBusy:
        ASSERT_TRUE(scene.BobDials(++incoming)) << talvox.Trace() << scene.bob.Log();
        EXPECT_EQ(talvox.Send("ANSWER " + talvox.IncomingToken(incoming)), "0");
        ASSERT_TRUE(scene.WaitBobSaw("Call established", established + 1)) << scene.bob.Log();
        scene.bob.Command("dial", "sip:alice@" + scene.Registrar());
        break;
    }
    EXPECT_TRUE(scene.WaitBobSaw(row.bobSees, seen + 1)) << scene.bob.Log();
    const size_t wantCancels = cancelled + (row.cancel ? 1 : 0);
    EXPECT_TRUE(WaitUntil([&] { return cancels() == wantCancels; }, 5s)) << cancels();
    if (row.status != nullptr) {
      EXPECT_TRUE(
          WaitUntil([&] { return LastStatus(talvox.Trace(), traceFrom) == row.status; }, 10s))
          << LastStatus(talvox.Trace(), traceFrom);
      EXPECT_EQ(talvox.Count("SetCallState(8)"), ended + 1);
      continue;
    }
    // Busy: the first call goes on untouched until we end it.
    EXPECT_EQ(talvox.Count("SetCallState(8)"), ended);
    const std::string status = LastStatus(talvox.Trace(), traceFrom);
    EXPECT_TRUE(status == "Talking to bob" || status.find("Call time with bob") == 0) << status;
    EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
    EXPECT_TRUE(WaitUntil([&] { return talvox.Count("SetCallState(8)") == ended + 1; }, 10s));
  }
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

}  // namespace
