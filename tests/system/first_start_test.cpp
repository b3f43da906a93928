// The program as a new user meets it. Started on an empty settings hive, it asks for the
// account before it does anything else. An account on a SIP server is all a first call needs:
// with only the registrar, the login and the password in the hive (and the sound devices, here
// WAV files standing in for the sound card), it registers and a CALL over the control socket
// reaches bob, whose voice comes out of our speaker, with the program's own call tones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/tone_check.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

constexpr double kBobHz = 1300;
constexpr double kOurHz = 700;

// An instance whose hive holds nothing at all: the fixture's own test defaults go too.
void EmptyHive(const systest::TalvoxInstance& talvox) {
  ::unlink(talvox.File("user.reg").c_str());
  ::unlink(talvox.File("machine.reg").c_str());
}

TEST(FirstStart, WithoutAnAccountTheLoginDialogComesFirst) {
  systest::TalvoxInstance talvox;
  EmptyHive(talvox);
  std::string error;
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitTraced("No account stored: the login dialog asks for one"))
      << talvox.Trace() << talvox.Log();
  // The dialog waits for the user: the program runs on, and nothing was stored for it.
  EXPECT_TRUE(talvox.IsRunning()) << talvox.Log();
  EXPECT_EQ(talvox.GetString("SIP", "SipRegistrarLogin"), "");
  talvox.Stop();
}

TEST(FirstStart, AnAccountIsAllAFirstCallNeeds) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  systest::TalvoxInstance talvox;
  EmptyHive(talvox);
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  const std::string microphone = talvox.File("mic.wav"), speaker = talvox.File("speaker.wav");
  ASSERT_TRUE(interop::WriteTone(microphone, kOurHz, 5));
  talvox.SetSoundFiles(microphone, speaker);

  interop::BaresipPeer bob;
  interop::BaresipPeer::Options options;
  options.registrarPort = registrar.GetPort();
  options.source = talvox.File("bob.wav");
  ASSERT_TRUE(interop::WriteTone(options.source, kBobHz, 30));
  ASSERT_TRUE(bob.Start(options, error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return registrar.IsBound("bob"); }, 15s)) << bob.Log();

  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  EXPECT_FALSE(talvox.Traced("the login dialog asks"));
  EXPECT_EQ(talvox.Send("CALL bob"), "0");
  ASSERT_TRUE(talvox.WaitTraced("Set detailed status: Call time with bob:     0:03", 20s))
      << talvox.Trace() << bob.Log();
  EXPECT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_TRUE(talvox.WaitTraced("Cleared call with")) << bob.Log();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
  // The program as built has its ring and call tones beside it.
  EXPECT_FALSE(talvox.Traced("Could not open file")) << talvox.Trace();

  // bob's tone reached our speaker for at least a second.
  const std::vector<int16_t> heard = interop::ReadSamples(speaker);
  const interop::ToneCount count =
      interop::CountTones(heard, kBobHz, kOurHz, 0, PInt64(heard.size() / 8));
  interop::Print("our speaker", count);
  EXPECT_GE(count.peer, 50u);
}

}  // namespace
