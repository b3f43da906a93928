// Without a sound device the program still starts and registers, and says so at once: the window
// names both devices that do not open and why, and keeps saying it where "Ready to call" would
// stand. Its calls fail for that reason, not as calls without a common format: a call we place is
// answered and then ended at once with a BYE, and the window says the call ended because the
// microphone could not be opened, then names the devices again; a call we answer is refused with
// 480 (not 415) and ends the same way. Nothing crashes, and the program closes as usual.
// Two ways to have no sound: device names that name nothing, and the default devices where the
// sound library finds none. The test program runs in namespaces of its own where /dev/snd is
// empty, so no card of the machine shows, and the program's own runtime folder holds no sound
// server's socket.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/tone_check.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::ScopedEnv;
using talvox::test::WaitUntil;

// Before the first test, while the program is single-threaded: the machine's sound cards are
// hidden from everything this test starts, in a mount namespace of its own (entered through a
// user namespace by an ordinary user) where /dev/snd is an empty folder.
class NoSoundCards : public ::testing::Environment {
public:
  void SetUp() override {
    struct stat cards {};
    if (::stat("/dev/snd", &cards) != 0)
      return;  // no card to hide
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
      ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "a mount namespace of its own";
    } else {
      ASSERT_EQ(::unshare(CLONE_NEWUSER | CLONE_NEWNS), 0)
          << "user and mount namespaces of its own (are user namespaces allowed?)";
      ASSERT_TRUE(talvox::test::WriteText("/proc/self/setgroups", "deny"));
      ASSERT_TRUE(talvox::test::WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"));
      ASSERT_TRUE(talvox::test::WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"));
    }
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("none", "/dev/snd", "tmpfs", 0, "size=4k"), 0) << "hiding /dev/snd";
  }
};
const auto* const kNoSoundCards = ::testing::AddGlobalTestEnvironment(new NoSoundCards);

struct NoSound {
  const char* name;
  const char* device;  // the stored device name of both directions ("": the default)
  const char* both;    // how the window begins to say that neither device opens
};

// The window's last detailed status line in the trace.
std::string LastStatus(const std::string& trace) {
  const std::string mark = "Set detailed status: ";
  const size_t at = trace.rfind(mark);
  if (at == std::string::npos)
    return std::string();
  const size_t begin = at + mark.size();
  return trace.substr(begin, trace.find('\n', begin) - begin);
}

class NoSoundDevice : public ::testing::TestWithParam<NoSound> {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    interop::BaresipPeer::Options options;
    options.registrarPort = registrar.GetPort();
    options.autoAnswer = true;
    options.source = talvox.File("bob.wav");
    ASSERT_TRUE(interop::WriteTone(options.source, 1300, 30));
    ASSERT_TRUE(bob.Start(options, error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return registrar.IsBound("bob"); }, 15s)) << bob.Log();
    ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
    talvox.SetString("Audio", "SoundPlayDevice", GetParam().device);
    talvox.SetString("Audio", "SoundRecordDevice", GetParam().device);
    // A call's end stands on the line for the shortest time there is.
    talvox.SetInteger("main", "CallStateTimeout", 5);
  }

  // Sound servers named by the environment are out of reach too.
  bool StartProgram(std::string& error) {
    const std::string none = talvox.File("no-server");
    ScopedEnv pulse("PULSE_SERVER", ("unix:" + none).c_str());
    ScopedEnv pipewire("PIPEWIRE_REMOTE", none.c_str());
    ScopedEnv jack("JACK_DEFAULT_SERVER", "talvox-test-none");
    ScopedEnv jackStart("JACK_NO_START_SERVER", "1");
    return talvox.Start(error);
  }
  size_t BobSaw(const std::string& text) const {
    return systest::TalvoxInstance::Occurrences(bob.Log(), text);
  }

  interop::KamailioRegistrar registrar;
  systest::TalvoxInstance talvox{"nosound"};
  interop::BaresipPeer bob;
};

TEST_P(NoSoundDevice, TheProgramSaysWhichDevicesFailAndItsCallsFailForThatReason) {
  std::string error;
  ASSERT_TRUE(StartProgram(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  // Registered, the line names both devices where "Ready to call" would be.
  auto namesBoth = [&] { return LastStatus(talvox.Trace()).rfind(GetParam().both, 0) == 0; };
  EXPECT_TRUE(WaitUntil(namesBoth, 10s)) << LastStatus(talvox.Trace());

  // We call bob, who answers at once: with no sound the call cannot go on; it ends, and the
  // window says why rather than blaming the formats, then names the devices again.
  EXPECT_EQ(talvox.Send("CALL bob"), "0");
  ASSERT_TRUE(WaitUntil([&] { return BobSaw("session closed") == 1; }, 15s))
      << talvox.Trace() << bob.Log();
  EXPECT_TRUE(talvox.WaitTraced("PCSS\tCould not open sound channel")) << talvox.Trace();
  EXPECT_TRUE(talvox.Traced("for recording: ")) << talvox.Trace();
  ASSERT_TRUE(talvox.WaitTraced("Cleared call with")) << talvox.Trace();
  const std::string ended =
      "Set detailed status: The call with bob ended: the microphone could not be opened";
  EXPECT_TRUE(talvox.WaitTraced(ended)) << talvox.Trace();
  EXPECT_FALSE(talvox.Traced("Set detailed status: Talking to bob")) << talvox.Trace();
  EXPECT_TRUE(WaitUntil(namesBoth, 15s)) << LastStatus(talvox.Trace());

  // bob calls us; answered over the control socket, the call is refused for want of sound.
  EXPECT_FALSE(
      bob.Command("dial", "sip:alice@127.0.0.1:" + std::to_string(registrar.GetPort())).empty());
  ASSERT_TRUE(WaitUntil([&] { return !talvox.IncomingToken(1).empty(); }, 15s))
      << talvox.Trace() << bob.Log();
  EXPECT_EQ(talvox.Send("ANSWER " + talvox.IncomingToken(1)), "0");
  ASSERT_TRUE(WaitUntil([&] { return BobSaw("session closed") == 2; }, 15s)) << bob.Log();
  EXPECT_EQ(BobSaw("session closed: 480 Temporarily Unavailable"), 1u) << bob.Log();
  EXPECT_EQ(BobSaw("session closed: 415"), 0u) << bob.Log();  // not the 415 of a port number
  EXPECT_TRUE(WaitUntil([&] { return talvox.Count("Cleared call with") == 2; }, 15s));
  EXPECT_TRUE(WaitUntil(
      [&] { return talvox.Count("ended: the microphone could not be opened") == 2; }, 10s))
      << talvox.Trace();
  EXPECT_TRUE(WaitUntil(namesBoth, 15s)) << LastStatus(talvox.Trace());
  EXPECT_FALSE(talvox.Traced("Could not find common codec")) << talvox.Trace();

  EXPECT_TRUE(talvox.IsRunning()) << talvox.Log();
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

INSTANTIATE_TEST_SUITE_P(Rows, NoSoundDevice,
                         ::testing::Values(NoSound{"NamedDeviceMissing", "PortAudio:No such device",
                                                   "The microphone and the speaker 'PortAudio:No "
                                                   "such device' could not be opened: "},
                                           NoSound{"NoDeviceAtAll", "",
                                                   "No microphone and no speaker were found on "
                                                   "this computer."}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
