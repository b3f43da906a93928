// PortAudio's device list follows ALSA's configuration while the program runs: a device added to
// the configuration is listed by the next listing, and one taken out goes from it. The
// configuration is the system's, then a file of the test's own.
#include <gtest/gtest.h>

#include "ptlib/sound.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WriteText;

std::string NullPcm(const char* name) {
  return std::string("pcm.") + name + " {\n  type null\n  hint { show on description \"" + name +
         "\" }\n}\n";
}

TEST(PortAudioRefresh, ListingFollowsTheConfiguration) {
  TempDir folder("parefresh");
  const std::string own = folder.File("own.conf");
  ASSERT_TRUE(WriteText(own, NullPcm("talvox_first")));
  const std::string path = "/usr/share/alsa/alsa.conf:" + own;
  ScopedEnv config("ALSA_CONFIG_PATH", path.c_str());

  struct Step {
    const char* name;
    std::string config;  // written before the listing; "" leaves the file as it is
    bool first;
    bool second;
  };
  const Step steps[] = {
      {"at start", "", true, false},
      {"listed again, nothing changed", "", true, false},
      {"device added", NullPcm("talvox_first") + NullPcm("talvox_second"), true, true},
      {"device taken out", NullPcm("talvox_second"), false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.config.empty()) {
      ASSERT_TRUE(WriteText(own, step.config));
    }
    for (auto dir : {PSoundChannel::Player, PSoundChannel::Recorder}) {
      const PStringArray names = PSoundChannel::GetDeviceNames("PortAudio", dir);
      EXPECT_EQ(names.Contains("PortAudio:talvox_first"), step.first) << names;
      EXPECT_EQ(names.Contains("PortAudio:talvox_second"), step.second) << names;
    }
  }
}

}  // namespace
