// PortAudio with the system's own ALSA configuration. On a machine without a sound card (CI)
// there is no default device and opening it fails with a text that says so; where a card
// exists its default device is one of the listed. Either way ALSA's and JACK's complaints go to
// the trace, not to standard error. (The test's program name is kept short: ALSA's JACK plugin
// warns on standard error about client names, made of it, longer than 31 characters.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "ptlib/sound.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::TempDir;
using talvox::test::TraceCapture;

// Standard error sent to a file while it lives.
class StderrToFile {
public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    FILE* f = std::fopen(path.c_str(), "w");
    dup2(fileno(f), 2);
    std::fclose(f);
  }
  ~StderrToFile() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  std::string path_;
  int saved_ = -1;
};

TEST(PortAudioDefault, NoDeviceMeansNoDefaultAndAClearError) {
  ASSERT_EQ(getenv("ALSA_CONFIG_PATH"), nullptr) << "this test runs on the system's configuration";
  TempDir dir("sound");
  TraceCapture trace(4);
  StderrToFile err(dir.File("stderr.txt"));
  for (auto dir : {PSoundChannel::Player, PSoundChannel::Recorder}) {
    const PStringArray devices = PSoundChannel::GetDeviceNames("PortAudio", dir);
    const PString def = PSoundChannel::GetDefaultDevice(dir);
    if (devices.IsEmpty()) {
      EXPECT_EQ(def, "");
      PSoundChannel channel;
      EXPECT_FALSE(channel.Open(def, dir));
      EXPECT_EQ(channel.GetErrorCode(), PChannel::NotFound);
      EXPECT_NE(channel.GetErrorText().Find("No sound device \"\" for"), P_MAX_INDEX)
          << channel.GetErrorText();
    } else {
      EXPECT_TRUE(devices.Contains(def)) << def << " not in " << devices;
    }
  }
  const std::string errors = err.Restore();
  EXPECT_EQ(errors.find("ALSA lib"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("jack"), std::string::npos) << errors;
  if (PSoundChannel::GetDeviceNames("PortAudio", PSoundChannel::Player).IsEmpty()) {
    EXPECT_TRUE(trace.Contains("PortAudio\tALSA lib")) << trace.Text();
  }
}

}  // namespace
