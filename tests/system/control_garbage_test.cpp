// Garbage on the control socket: whatever another program sends there (nothing, a packet over
// the size limit, a lone NUL, binary bytes), the running phone traces it, answers "0" as it does
// to every packet and goes on serving: a plain command after the garbage is still carried out
// and the phone still closes cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "interop/support/kamailio_registrar.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;

std::string Binary(size_t size, unsigned char first) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i)
    bytes.push_back(char((first + i * 37) & 0xFF));
  return bytes;
}

struct Garbage {
  const char* name;
  std::string packet;
  const char* traced;  // the trace line each such packet leaves
};

TEST(ControlSocketGarbage, EveryPacketIsTracedAndAnsweredAndThePhoneGoesOn) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  systest::TalvoxInstance talvox("garbage");
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();

  const std::vector<Garbage> cases = {
      {"empty", "", "PhoneAPI\tReceived command: \n"},
      {"one byte over the limit", std::string(1025, 'A'),
       "PhoneAPI\tError: Received WM_COPYDATA is too big: 1025"},
      {"far over the limit", Binary(65536, 7),
       "PhoneAPI\tError: Received WM_COPYDATA is too big: 65536"},
      {"a lone NUL", std::string(1, '\0'), "PhoneAPI\tUnknown notification ignored: \n"},
      {"NUL then binary", std::string(1, '\0') + Binary(300, 1),
       "PhoneAPI\tUnknown notification ignored: "},
      {"binary", Binary(1024, 1), "PhoneAPI\tUnknown command: "},
      {"binary with a NUL inside", "CALL\x01\xff" + std::string(1, '\0') + Binary(50, 0),
       "PhoneAPI\tUnknown command: CALL"},
      {"blanks only", "   ", "PhoneAPI\tReceived command:    \n"},
  };
  for (const Garbage& garbage : cases) {
    SCOPED_TRACE(garbage.name);
    const size_t before = talvox.Count(garbage.traced);
    EXPECT_EQ(talvox.Send(garbage.packet, &error), "0") << error;
    EXPECT_TRUE(talvox::test::WaitUntil([&] { return talvox.Count(garbage.traced) > before; }, 10s))
        << talvox.Trace().substr(talvox.Trace().size() > 4000 ? talvox.Trace().size() - 4000 : 0);
    ASSERT_TRUE(talvox.IsRunning()) << talvox.Log();
  }

  // Still served: a command after the garbage is carried out.
  const size_t fronts = talvox.Count("Main\tBringToFront()");
  EXPECT_EQ(talvox.Send("SHOW"), "0");
  EXPECT_TRUE(
      talvox::test::WaitUntil([&] { return talvox.Count("Main\tBringToFront()") > fronts; }, 10s));
  EXPECT_EQ(talvox.Close(10s), 0) << talvox.Log();
}

}  // namespace
