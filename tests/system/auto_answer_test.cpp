// A call answered automatically never rings, so the window hears of it first as talking: it
// names the caller all the same, and so does the sentence that ends the call, whatever call the
// window showed before (here one dialled to a number the registrar does not know).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/wait.h"
#include "system/support/peer_scene.h"

namespace {

using namespace std::chrono_literals;
using systest::PeerScene;
using systest::TalvoxInstance;
using talvox::test::WaitUntil;

// The status lines the window showed after the offset in the trace, one a line.
std::string StatusesSince(const std::string& trace, size_t from) {
  const std::string mark = "Set detailed status: ";
  std::string shown;
  for (size_t at = trace.find(mark, from); at != std::string::npos;
       at = trace.find(mark, at + mark.size())) {
    const size_t begin = at + mark.size();
    shown += trace.substr(begin, trace.find('\n', begin) - begin) + "\n";
  }
  return shown;
}

TEST(AutoAnswer, ACallAnsweredAutomaticallyAfterAFailedOneNamesItsCaller) {
  PeerScene::Options options;
  options.settings = [](TalvoxInstance& talvox) { talvox.SetBoolean("Main", "AutoAnswer", true); };
  PeerScene scene;
  std::string error;
  ASSERT_TRUE(scene.Start(options, error)) << error;
  TalvoxInstance& talvox = scene.talvox;

  // Nobody is registered as 2001: the registrar refuses the call, and the window says so.
  // Whether the window said `text` since the trace had `from` lines.
  const auto said = [&](size_t from, const std::string& text, std::chrono::seconds limit) {
    return WaitUntil(
        [&] { return StatusesSince(talvox.Trace(), from).find(text) != std::string::npos; }, limit);
  };
  const size_t dialled = talvox.Trace().size();
  EXPECT_EQ(talvox.Send("CALL 2001"), "0");
  ASSERT_TRUE(said(dialled, "2001 was not found", 15s)) << StatusesSince(talvox.Trace(), dialled);

  const size_t from = talvox.Trace().size();
  const size_t established = scene.BobSaw("Call established");
  scene.bob.Command("dial", "sip:alice@" + scene.Registrar());
  ASSERT_TRUE(scene.WaitBobSaw("Call established", established + 1)) << scene.bob.Log();
  EXPECT_TRUE(said(from, "Talking to bob\n", 10s)) << StatusesSince(talvox.Trace(), from);
  scene.bob.Command("hangup");
  EXPECT_TRUE(said(from, "bob has cleared the call\n", 10s)) << StatusesSince(talvox.Trace(), from);
  EXPECT_EQ(StatusesSince(talvox.Trace(), from).find("2001"), std::string::npos)
      << StatusesSince(talvox.Trace(), from);
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

}  // namespace
