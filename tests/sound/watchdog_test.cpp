// The speaker ring's watchdog on a fake player and a manual clock: its thread wakes for the
// notifications the writer let pass (it wrote nothing since the one before), and for no other.
#include <gtest/gtest.h>

#include "ptlib/fakesound.h"
#include "sound/support/sound_support.h"

namespace {

using talvox::test::ManualClock;
using talvox::test::Pump;
using talvox::test::Step;

TEST(SoundWatchdog, WakesOnlyForNotificationsTheWriterLetPass) {
  ManualClock clock;
  PSoundChannelFake player;
  ASSERT_TRUE(player.Open("null", PSoundChannel::Player));
  // Twice: a writer feeds ten 20 ms units (it writes its units at 0, 10, 30, ... 170 ms from
  // its start and returns once there is room for the next, at 190 ms), then stops for longer
  // than two rings, so that the next writer starts as the first did (a stopped writer, not a
  // late one). A notification comes every 20 ms of play.
  unsigned notifications = 0, wakes = 0;
  for (int round = 0; round < 2; ++round) {
    {
      Pump writer(player, PSoundChannel::Player, 320, 320 * 10);
      Step(clock, 180, {{&player, &writer}});
      ASSERT_FALSE(writer.Failed());
      // Each notification so far followed a unit written: taken where it came.
      EXPECT_EQ(player.GetNotificationCount(), notifications + 9) << "round " << round;
      EXPECT_EQ(player.GetWatchdogThreadWakeCount(), wakes) << "round " << round;
      Step(clock, 20, {{&player, &writer}});
      ASSERT_TRUE(writer.Done());
    }
    // From the notification at 200 ms on the writer has written nothing since the one before:
    // each wakes the watchdog, once.
    Step(clock, 340, {{&player}});
    EXPECT_EQ(player.GetNotificationCount(), notifications + 27) << "round " << round;
    EXPECT_EQ(player.GetWatchdogThreadWakeCount(), wakes + 18) << "round " << round;
    EXPECT_EQ(player.GetWatchdogWakeCount(), player.GetNotificationCount()) << "round " << round;
    notifications = player.GetNotificationCount();
    wakes = player.GetWatchdogThreadWakeCount();
  }
  player.Close();
}

}  // namespace
