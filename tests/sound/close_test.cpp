// Closing a channel from another thread while a Read and a Write wait on a device that has
// stopped moving: Close returns at once, the blocked calls fail, the watchdog is gone. Real
// time, many times over, so that every moment of the waits is hit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <vector>

#include "ptlib/fakesound.h"
#include "sound/support/sound_support.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::Pump;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;

using Clock = std::chrono::steady_clock;

TEST(SoundChannelClose, EndsBlockedCallsAndTheWatchdogAtOnce) {
  TraceCapture trace(6);
  const char* stalled = "null,fault=stall@0+100000000";
  long slowest = 0;
  std::vector<long> times;
  const int repeats = 200;
  for (int i = 0; i < repeats; ++i) {
    PSoundChannelFake recorder, player;
    ASSERT_TRUE(recorder.Open(stalled, PSoundChannel::Recorder));
    ASSERT_TRUE(player.Open(stalled, PSoundChannel::Player));
    Pump reader(recorder, PSoundChannel::Recorder, 320, SIZE_MAX);
    Pump writer(player, PSoundChannel::Player, 320, SIZE_MAX);
    ASSERT_TRUE(WaitUntil(
        [&] { return recorder.GetWaitingUntil() != 0 && player.GetWaitingUntil() != 0; }));
    // Most rounds close while both wait; some while the watchdog works or a call looks.
    if (i % 4 == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 13));

    const auto start = Clock::now();
    EXPECT_TRUE(player.Close());
    EXPECT_TRUE(recorder.Close());
    const long took =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    slowest = std::max(slowest, took);
    times.push_back(took);
    // The watchdog's own give-up is 3 s; a stall shows as that. The bound leaves room for a
    // loaded machine and the sanitizers; the figures are printed below.
    EXPECT_LT(took, 1000) << "round " << i;

    ASSERT_TRUE(WaitUntil([&] { return reader.Done() && writer.Done(); }, std::chrono::seconds(1)))
        << "a call still waits after Close, round " << i;
    EXPECT_TRUE(reader.Failed());
    EXPECT_TRUE(writer.Failed());
    EXPECT_EQ(recorder.GetErrorCode(PChannel::LastReadError), PChannel::Interrupted);
    EXPECT_EQ(player.GetErrorCode(PChannel::LastWriteError), PChannel::Interrupted);
  }
  trace.Stop();
  EXPECT_EQ(trace.Count("PlayWatchdog Thread started"), size_t(repeats));
  EXPECT_EQ(trace.Count("PlayWatchdog Thread stopped"), size_t(repeats));
  EXPECT_FALSE(trace.Contains("didn't terminate gracefully"));
  std::sort(times.begin(), times.end());
  std::cout << "Close of " << repeats << " rounds: median " << times[times.size() / 2]
            << " ms, 95% within " << times[times.size() * 95 / 100] << " ms, slowest " << slowest
            << " ms\n";
}

// A channel opened by name passes Close on to the driver's channel, also while another thread
// waits in it.
TEST(SoundChannelClose, ReachesTheDriversChannel) {
  PSoundChannel channel;
  ASSERT_TRUE(channel.Open("Fake:null,fault=stall@0+100000000", PSoundChannel::Recorder));
  std::atomic<bool> done{false};
  std::atomic<BOOL> result{TRUE};
  std::thread reader([&] {
    uint8_t block[320];
    result = channel.Read(block, sizeof block);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the read waits meanwhile
  EXPECT_FALSE(done);
  EXPECT_TRUE(channel.Close());
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(1)));
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastReadError), PChannel::Interrupted);
  EXPECT_FALSE(channel.IsOpen());
}

}  // namespace
