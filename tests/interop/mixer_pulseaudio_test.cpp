// The window's volume controls on a PulseAudio desktop: devices named "PortAudio:pulse" reach the
// default sink through ALSA's "pulse" mixer, both ways, with a PulseAudio server started here.
#include <gtest/gtest.h>

#include <QSlider>

#include "gui/support/dialog_fixture.h"
#include "interop/support/pulseaudio_peer.h"

namespace {

using talvox::test::PumpUntil;

class PulseMixer : public talvox::test::DialogFixture {};

TEST_F(PulseMixer, TheSpeakerBarAndTheSinkFollowEachOther) {
  interop::PulseAudioPeer pulse;
  std::string error;
  ASSERT_TRUE(pulse.Start(error)) << error;

  recordDialPad = false;
  Start();
  engine->soundEndPoint = true;
  engine->playDevice = "PortAudio:pulse";
  engine->recordDevice = "PortAudio:pulse";
  dialog->ReopenMixers();
  auto* bar = static_cast<QSlider*>(dialog->Control(IDC_SPEAKER_BAR));
  ASSERT_GT(bar->maximum(), 0) << "no range reported";
  const int maximum = bar->maximum();
  EXPECT_EQ(bar->value(), maximum);  // the sink starts at 100 %, the bar full

  // The skin slider's click at half the track.
  dialog->OnSliderPositionChanged(true, 50);
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return pulse.SinkVolumePercent() == 50; }))
      << pulse.SinkVolumePercent();

  // Another program moves the sink: the bar follows within a second.
  ASSERT_TRUE(pulse.SetSinkVolumePercent(25));
  EXPECT_TRUE(PumpUntil([&] { return std::abs(bar->value() - maximum / 4) <= maximum / 100; },
                        std::chrono::milliseconds(1000)))
      << bar->value() << " of " << maximum;
  dialog.reset();
}

}  // namespace
