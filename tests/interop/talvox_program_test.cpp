// The whole program against kamailio: talvox started offscreen with a hive of its own (alice at
// the registrar, no STUN, fake sound devices, the trace in the test's folder) registers and says
// so on its status line; a second start of the same program only brings the first forward; the
// "Corrib_Close" notification ends it cleanly: unregistered (the registrar's answer taken in
// before the transports close), its position saved, exit code 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "engine/settings.h"
#include "interop/support/kamailio_registrar.h"
#include "platform/controlsocket.h"
#include "ptlib/config.h"
#include "ptlibex/singleton.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WaitUntil;

bool Bound(const interop::KamailioRegistrar& registrar) {
  return registrar.DumpLocations().find("AoR: alice") != std::string::npos;
}

class TalvoxProgram : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.File("runtime").c_str(), 0700), 0);
    SingletonBase::DeleteAll();
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    PConfig hive(PConfig::Application, "Corrib", "Talvox");
    hive.SetString("SIP", "SIPRegistrarAddress",
                   "127.0.0.1:" + std::to_string(registrar.GetPort()));
    hive.SetString("SIP", "SipRegistrarLogin", "alice");
    hive.SetString("Main", "STUNServer", "");
    hive.SetString("Audio", "SoundPlayDevice", "Fake:null");
    hive.SetString("Audio", "SoundRecordDevice", "Fake:null");
    hive.SetInteger("Trace", "TraceLevel", 5);
    hive.SetBoolean("Main", "CheckForUpdate", FALSE);
    // The password goes through the store's own enciphering.
    ASSERT_TRUE(Settings::Instance()->SetSipRegistrarPassword("secret"));
    SingletonBase::DeleteAll();
  }
  void TearDown() override {
    program.Stop();
    SingletonBase::DeleteAll();
  }
  std::string Trace() const { return talvox::test::ReadText(dir.File("state/talvox/trace.txt")); }
  bool Traced(const std::string& text) const { return Trace().find(text) != std::string::npos; }

  TempDir dir{"program"};
  ScopedEnv registry{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
  ScopedEnv state{"XDG_STATE_HOME", dir.File("state").c_str()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.File("runtime").c_str()};
  ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
  interop::KamailioRegistrar registrar;
  interop::PeerProcess program;
};

TEST_F(TalvoxProgram, RegistersComesForwardAndClosesCleanly) {
  std::string error;
  ASSERT_TRUE(program.Start({TALVOX_PROGRAM}, dir.File("talvox.log"), error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return Traced("Set status: On-line"); }, 10s))
      << Trace() << program.ReadLog();
  EXPECT_TRUE(WaitUntil([&] { return Bound(registrar); }, 5s)) << registrar.DumpLocations();

  // A second start of the same program ends at once, without a window of its own.
  const auto second = talvox::test::RunProgram({TALVOX_PROGRAM}, {}, 3s);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_TRUE(WaitUntil([&] { return Traced("Main\tBringToFront()"); }, 5s));
  EXPECT_TRUE(program.IsRunning());

  std::string answer;
  ASSERT_TRUE(talvox::platform::SendControlPacket(
      dir.File("runtime/talvox/TalvoxApi"), talvox::platform::ControlNotification("Corrib_Close"),
      3000, answer, error))
      << error;
  EXPECT_EQ(program.Wait(15s), 0) << program.ReadLog();
  EXPECT_FALSE(Bound(registrar)) << registrar.DumpLocations();
  // The registrar's answer to the unregistration was taken in before the transports closed: the
  // state fell from "unregistering" to "not registered", and no resend of the request was left
  // to find its socket gone.
  const std::string trace = Trace();
  const size_t unregistering = trace.find("SetRegistrationState() State = 2");
  ASSERT_NE(unregistering, std::string::npos) << trace;
  EXPECT_NE(trace.find("SetRegistrationState() State = 0", unregistering), std::string::npos)
      << trace.substr(unregistering);
  EXPECT_EQ(trace.find("No socket for local address"), std::string::npos)
      << trace.substr(unregistering);
  PConfig hive(PConfig::Application, "Corrib", "Talvox");
  EXPECT_NE(hive.GetInteger("Main", "WindowTop", 0x7FFFFFFF), 0x7FFFFFFF);
  EXPECT_NE(hive.GetInteger("Main", "WindowLeft", 0x7FFFFFFF), 0x7FFFFFFF);
}

}  // namespace
