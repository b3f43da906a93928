// The window's volume controls over the fake sound devices' mixer.
#include "gui/main/volumemixer.h"

#include <gtest/gtest.h>

#include <QObject>
#include <atomic>
#include <thread>

#include "ptlib/fakesound.h"
#include "support/manual_clock.h"
#include "support/qt_app.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::PumpUntil;

class VolumeMixer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    talvox::test::TestApplication();
    ptlib_detail::RegisterFakeSoundDriver();
  }
};

TEST_F(VolumeMixer, AFakeDeviceHasAVolumeEachWaySeenByEveryOneOfItsControls) {
  CMixer speaker, microphone, other;
  ASSERT_TRUE(speaker.Open(CMixer::Speaker, "wav,path=/nowhere/a.wav"));
  ASSERT_TRUE(microphone.Open(CMixer::Microphone, "wav,path=/nowhere/a.wav"));
  EXPECT_EQ(speaker.GetMinimum(), 0u);
  EXPECT_EQ(speaker.GetMaximum(), 65535u);
  EXPECT_EQ(speaker.GetVolume(), 65535u);
  speaker.SetVolume(1000);
  EXPECT_EQ(speaker.GetVolume(), 1000u);
  EXPECT_EQ(microphone.GetVolume(), 65535u);  // the other way has its own

  // A change made through another control reaches the watcher of an open one.
  QObject receiver;
  int changes = 0;
  ASSERT_TRUE(
      speaker.Open(CMixer::Speaker, "wav,path=/nowhere/a.wav", &receiver, [&] { ++changes; }));
  ASSERT_TRUE(other.Open(CMixer::Speaker, "Fake:wav,path=/nowhere/a.wav"));
  other.SetVolume(2000);
  ASSERT_TRUE(PumpUntil([&] { return changes > 0; }));
  EXPECT_EQ(speaker.GetVolume(), 2000u);
  EXPECT_TRUE(speaker.Close());
  EXPECT_TRUE(speaker.Close());
  EXPECT_FALSE(speaker.IsOpen());
}

// The watcher sleeps until a change however long that takes, so nothing but Close can end its
// wait: Close wakes it at once, with the process clock standing still.
TEST_F(VolumeMixer, CloseEndsTheWatcherWhileNothingChanges) {
  talvox::test::ManualClock clock;
  CMixer speaker;
  QObject receiver;
  std::atomic<int> changes{0};
  ASSERT_TRUE(speaker.Open(CMixer::Speaker, "null", &receiver, [&] { ++changes; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    speaker.Close();
    closed = true;
  });
  const bool prompt = talvox::test::WaitUntil([&] { return closed.load(); });
  if (!prompt)
    clock.Advance(60 * 1000);  // lets a watcher that waits on the clock go, so the test ends
  closer.join();
  EXPECT_TRUE(prompt) << "Close waited for the watcher's time to run out";
  EXPECT_EQ(changes.load(), 0);
}

TEST_F(VolumeMixer, ADeviceWithoutAControlReadsZeroAndSetsNothing) {
  talvox::test::TraceCapture trace(2);
  CMixer mixer;
  EXPECT_FALSE(mixer.Open(CMixer::Speaker, "no such device"));
  EXPECT_FALSE(mixer.IsOpen());
  EXPECT_EQ(mixer.GetVolume(), 0u);
  mixer.SetVolume(5);
  EXPECT_EQ(mixer.GetMaximum(), 0u);
  EXPECT_TRUE(trace.Contains("No volume control"));
  EXPECT_TRUE(mixer.Close());
  EXPECT_TRUE(mixer.Close());
}

}  // namespace
