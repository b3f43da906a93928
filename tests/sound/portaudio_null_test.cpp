// PortAudio on ALSA's null PCM "talvox_null" (the test's own ALSA configuration, given by
// CTest): listed with its driver, opened at 8000 Hz for playing and recording, 200 ms moved each
// way. Any other device PortAudio lists (a developer's sound card) also plays and records 1 s.
#include <gtest/gtest.h>

#include <chrono>

#include "ptlib/dsound.h"
#include "ptlib/sound.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::TraceCapture;
using talvox::test::WaitUntil;

// Moves `ms` of sound through a channel opened on the device; the calls must all succeed.
void MoveSound(const PString& device, PSoundChannel::Directions dir, int ms) {
  SCOPED_TRACE(std::string(device) + (dir == PSoundChannel::Player ? " playing" : " recording"));
  PSoundChannel channel;
  ASSERT_TRUE(channel.Open(device, dir, 1, 8000, 16)) << channel.GetErrorText();
  std::vector<uint8_t> block(320, 0);
  size_t moved = 0;
  for (int i = 0; i < ms / 20; ++i) {
    BOOL ok = dir == PSoundChannel::Player ? channel.Write(block.data(), 320)
                                           : channel.Read(block.data(), 320);
    ASSERT_TRUE(ok) << channel.GetErrorText();
    moved += size_t(dir == PSoundChannel::Player ? channel.GetLastWriteCount()
                                                 : channel.GetLastReadCount());
  }
  EXPECT_EQ(moved, size_t(ms) * 16);
  EXPECT_TRUE(channel.Close());
}

TEST(PortAudioNull, ListedOpenedAndMovingSoundBothWays) {
  TraceCapture trace(3);
  for (auto dir : {PSoundChannel::Player, PSoundChannel::Recorder}) {
    const PStringArray names = PSoundChannel::GetDeviceNames("PortAudio", dir);
    ASSERT_TRUE(names.Contains("PortAudio:talvox_null")) << names;
    EXPECT_TRUE(PSoundChannel::GetDeviceNames(dir).Contains("PortAudio:talvox_null"));
    // The driver's own list (what start-up asks before it removes a driver) has no prefix.
    EXPECT_TRUE(PSoundChannelDirectSound::GetDeviceNames(dir).Contains("talvox_null"));
    MoveSound("PortAudio:talvox_null", dir, 200);
  }
  EXPECT_TRUE(trace.Contains("dsound\tOpened 'talvox_null' for playing: 8000Hz mono"));
  EXPECT_TRUE(trace.Contains("dsound\tOpened 'talvox_null' for recording: 8000Hz mono"));
  EXPECT_FALSE(trace.Contains("didn't terminate"));
}

TEST(PortAudioNull, OtherDevicesPlayAndRecordOneSecond) {
  for (auto dir : {PSoundChannel::Player, PSoundChannel::Recorder}) {
    for (const PString& name : PSoundChannel::GetDeviceNames("PortAudio", dir)) {
      if (name != "PortAudio:talvox_null")
        MoveSound(name, dir, 1000);
    }
  }
}

}  // namespace
