// The main window's volume display: the mixers of the engine's sound devices shown on the plain
// bars or a shaped skin's sliders, and the user's moves of them set as the devices' volumes.
#include <QSlider>
#include <algorithm>

#include "gui/engineaccess.h"
#include "gui/main/talvoxdlg.h"
#include "gui/skin/customcontrols.h"

namespace {

// The plain bar's range; its signals blocked, so that no volume is written back.
void SetBarRange(QWidget* control, unsigned minimum, unsigned maximum) {
  if (auto* bar = qobject_cast<QSlider*>(control)) {
    QSignalBlocker block(bar);
    // Limits above the greatest int are cut to it, as QSlider cannot hold them.
    bar->setRange(int(std::min(minimum, 0x7FFFFFFFu)), int(std::min(maximum, 0x7FFFFFFFu)));
  }
}

// The plain bar's position is the volume.
void ShowOnBar(QWidget* control, unsigned volume) {
  if (auto* bar = qobject_cast<QSlider*>(control)) {
    QSignalBlocker block(bar);
    bar->setValue(int(std::min(volume, 0x7FFFFFFFu)));
  }
}

}  // namespace

// The stored limits serve the percent conversions in both directions, so they are kept even while
// the plain bar is not the one on view. Callers set the range before they show a volume in it.
bool CTalvoxDlg::SetSpeakerRange(unsigned minimum, unsigned maximum) {
  speakerMin = minimum;
  speakerMax = maximum;
  SetBarRange(Control(IDC_SPEAKER_BAR), minimum, maximum);
  return true;
}

bool CTalvoxDlg::SetMicrophoneRange(unsigned minimum, unsigned maximum) {
  microphoneMin = minimum;
  microphoneMax = maximum;
  SetBarRange(Control(IDC_MICROPHONE_BAR), minimum, maximum);
  return true;
}

bool CTalvoxDlg::ShowSpeakerVolume(unsigned volume) {
  // Only the display of the current layout is updated: the bar with the raw volume, the slider
  // with its share of the range in percent.
  if (!shapedSkin)
    ShowOnBar(Control(IDC_SPEAKER_BAR), volume);
  else if (speakerSlider != nullptr)
    speakerSlider->SetPos(VolumePercent(speakerMin, speakerMax, volume));
  return true;
}

bool CTalvoxDlg::ShowMicrophoneVolume(unsigned volume) {
  if (!shapedSkin)
    ShowOnBar(Control(IDC_MICROPHONE_BAR), volume);
  else if (microphoneSlider != nullptr)
    microphoneSlider->SetPos(VolumePercent(microphoneMin, microphoneMax, volume));
  return true;
}

// Runs after a watcher has noticed a change. While the window is closing it returns before it asks
// for the lock.
void CTalvoxDlg::OnMixerChange() {
  if (closing)
    return;
  PWaitAndSignal lock(mixerLock);
  ShowSpeakerVolume(speakerMixer.GetVolume());
  ShowMicrophoneVolume(microphoneMixer.GetVolume());
}

void CTalvoxDlg::OnVScroll(int barId) {
  auto* bar = qobject_cast<QSlider*>(Control(barId));
  if (bar == nullptr || closing)
    return;
  PWaitAndSignal lock(mixerLock);
  // A negative position would wrap to a huge unsigned volume, so it counts as 0.
  const unsigned volume = unsigned(std::max(bar->sliderPosition(), 0));
  if (barId == IDC_MICROPHONE_BAR)
    microphoneMixer.SetVolume(volume);
  else if (barId == IDC_SPEAKER_BAR)
    speakerMixer.SetVolume(volume);
}

void CTalvoxDlg::OnSliderPositionChanged(bool speaker, int percent) {
  if (closing)
    return;
  PWaitAndSignal lock(mixerLock);
  // A percent outside 0 to 100 is brought to the nearer end first, so the conversion stays within
  // the stored range.
  const unsigned p = unsigned(std::clamp(percent, 0, 100));
  if (speaker)
    speakerMixer.SetVolume(PercentToVolume(speakerMin, speakerMax, p));
  else
    microphoneMixer.SetVolume(PercentToVolume(microphoneMin, microphoneMax, p));
}

// The lock is held from the first Close to the last display. Close waits for a watcher thread
// under it, which works because the watcher only posts its callback and does not take mixerLock
// itself.
void CTalvoxDlg::ReopenMixers() {
  PWaitAndSignal lock(mixerLock);
  speakerMixer.Close();
  microphoneMixer.Close();
  if (!engine->HasSoundEndPoint())
    return;
  // The part before the first colon is not part of the name that the mixer looks for: "X:Headset"
  // becomes "Headset".
  auto deviceName = [](const PString& device) {
    const PINDEX colon = device.Find(':');
    return colon == P_MAX_INDEX ? device : device.Mid(colon + 1);
  };
  speakerMixer.Open(CMixer::Speaker, deviceName(engine->GetPlayDevice()), this,
                    [this] { OnMixerChange(); });
  // The range comes before the volume, which is shown relative to it; a mixer that did not open
  // gives 0 for all three figures.
  SetSpeakerRange(speakerMixer.GetMinimum(), speakerMixer.GetMaximum());
  ShowSpeakerVolume(speakerMixer.GetVolume());
  microphoneMixer.Open(CMixer::Microphone, deviceName(engine->GetRecordDevice()), this,
                       [this] { OnMixerChange(); });
  SetMicrophoneRange(microphoneMixer.GetMinimum(), microphoneMixer.GetMaximum());
  ShowMicrophoneVolume(microphoneMixer.GetVolume());
}
