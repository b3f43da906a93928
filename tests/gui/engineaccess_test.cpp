// The program's own engine access, over a real engine: what the setup pages call directly
// reaches the engine once it is initialised, and does nothing (and nothing harmful) before.
#include "gui/engineaccess.h"

#include <gtest/gtest.h>

#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "ptlib/config.h"
#include "support/machine_lock.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using talvox::test::WaitUntil;

TEST(EngineAccessTest, SetupCallsReachTheRunningEngine) {
  talvox::test::MachineLock ports{"udp-5060-7060"};
  talvox::test::TempDir dir{"access"};
  talvox::test::ScopedEnv registry{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
  talvox::test::ScopedEnv state{"XDG_STATE_HOME", dir.File("state").c_str()};
  talvox::test::ScopedEnv devices{"TALVOX_FAKE_SOUND_DEVICES", "Fake:null\nFake:null,fault=short"};
  PConfig audio("Audio", PConfig::Application, "Corrib", "Talvox");
  ASSERT_TRUE(audio.SetString("SoundPlayDevice", "Fake:null"));
  ASSERT_TRUE(audio.SetString("SoundRecordDevice", "Fake:null"));

  std::unique_ptr<EngineAccess> access = CreateEngineAccess(0x0464);
  // Before the engine starts: no endpoints, and the direct calls change nothing.
  EXPECT_FALSE(access->HasSipEndPoint());
  EXPECT_FALSE(access->HasSoundEndPoint());
  EXPECT_EQ(access->GetRegistrationsCount(), -1);
  access->SetProxy("proxy.example", "alice", "pw");
  access->SetSendUserInputMode(1);

  access->PostCommand(new InitializeMsg);
  ASSERT_TRUE(WaitUntil([&] { return access->HasSipEndPoint() && access->HasSoundEndPoint(); }));
  EXPECT_EQ(access->GetRegistrationsCount(), 0);
  access->SetPlayDevice("Fake:null,fault=short");
  EXPECT_EQ(access->GetPlayDevice().str(), "Fake:null,fault=short");
  access->SetProxy("proxy.example", "alice", "p@ss:w;rd");
  access->SetProxy("", "", "");
  access->SetSendUserInputMode(2);
  access->SetEchoCancelParams(1, 100, 160);
  access->SetRegistrationState(0, 200);
  EXPECT_EQ(access->GetRegistrationState(), 0);
  access->ApplyCodecSettings();

  access->PostCommand(new UnInitializeMsg);
  ASSERT_TRUE(WaitUntil([&] { return !access->HasSipEndPoint(); }));
  ASSERT_TRUE(WaitUntil([&] { return access->IsIdle(); }));
  access->SetShutDown();  // the engine may go with the access
}

}  // namespace
