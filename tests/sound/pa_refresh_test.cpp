// PortAudio's device list follows ALSA's configuration while the program runs: a device added to
// the configuration is listed by the next listing, and one taken out goes from it. The
// configuration is the system's, then a file of the test's own. A start of PortAudio opens every
// ALSA device, so a listing starts it again only when what the devices are made from changed:
// this executable puts its own Pa_Initialize and Pa_Terminate before the library's to count the
// starts and ends.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <portaudio.h>

#include <atomic>

#include "ptlib/sound.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

std::atomic<int> paStarts{0};
std::atomic<int> paEnds{0};

template <class F>
F Library(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" PaError Pa_Initialize(void) {
  static const auto initialize = Library<PaError (*)()>("Pa_Initialize");
  ++paStarts;
  return initialize != nullptr ? initialize() : paNotInitialized;
}

extern "C" PaError Pa_Terminate(void) {
  static const auto terminate = Library<PaError (*)()>("Pa_Terminate");
  ++paEnds;
  return terminate != nullptr ? terminate() : paNotInitialized;
}

namespace {

using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WriteText;

std::string NullPcm(const char* name) {
  return std::string("pcm.") + name + " {\n  type null\n  hint { show on description \"" + name +
         "\" }\n}\n";
}

TEST(PortAudioRefresh, ListingFollowsTheConfigurationAndStartsAgainOnlyForAChange) {
  TempDir folder("parefresh");
  const std::string own = folder.File("own.conf");
  ASSERT_TRUE(WriteText(own, NullPcm("talvox_first")));
  const std::string path = "/usr/share/alsa/alsa.conf:" + own;
  ScopedEnv config("ALSA_CONFIG_PATH", path.c_str());

  // Each step lists both directions; the first listing after a change starts PortAudio again,
  // the second finds nothing changed.
  struct Step {
    const char* name;
    std::string config;  // written before the listing; "" leaves the file as it is
    bool first;
    bool second;
    int starts;  // of PortAudio during the step's listings
    int ends;
  };
  const Step steps[] = {
      {"at start", "", true, false, 1, 0},
      {"listed again, nothing changed", "", true, false, 0, 0},
      {"device added", NullPcm("talvox_first") + NullPcm("talvox_second"), true, true, 1, 1},
      {"device taken out", NullPcm("talvox_second"), false, true, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.config.empty()) {
      ASSERT_TRUE(WriteText(own, step.config));
    }
    const int starts = paStarts, ends = paEnds;
    for (auto dir : {PSoundChannel::Player, PSoundChannel::Recorder}) {
      const PStringArray names = PSoundChannel::GetDeviceNames("PortAudio", dir);
      EXPECT_EQ(names.Contains("PortAudio:talvox_first"), step.first) << names;
      EXPECT_EQ(names.Contains("PortAudio:talvox_second"), step.second) << names;
    }
    EXPECT_EQ(paStarts - starts, step.starts);
    EXPECT_EQ(paEnds - ends, step.ends);
  }
}

}  // namespace
