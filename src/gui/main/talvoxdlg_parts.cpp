// The main window's parts outside its layout: the contacts, the volume bars and the shaped
// skin's sliders, the tray icon's commands, the number box's limit and the help key.
#include <QComboBox>
#include <QLineEdit>
#include <QShortcut>
#include <QSlider>

#include "engine/settings.h"
#include "gui/main/dialpad.h"
#include "gui/main/talvoxdlg.h"
#include "gui/skin/customcontrols.h"
#include "ptlib/config.h"
#include "ptlib/ptrace.h"

void CTalvoxDlg::CreateWindowParts() {
  if (auto* box = qobject_cast<QComboBox*>(Control(IDC_NUMBER)))
    if (QLineEdit* edit = box->lineEdit())
      edit->setMaxLength(int(kMaxDialNumber));
  // Only the user's own moves of a bar set a volume; showing a volume never writes it back.
  for (int id : {int(IDC_MICROPHONE_BAR), int(IDC_SPEAKER_BAR)}) {
    auto* bar = qobject_cast<QSlider*>(Control(id));
    if (bar == nullptr)
      continue;
    // At actionTriggered the bar's slider position already holds the new place.
    connect(bar, &QSlider::actionTriggered, this, [this, id](int) { OnVScroll(id); });
    connect(bar, &QSlider::sliderMoved, this, [this, id](int) { OnVScroll(id); });
  }
  auto notify = [this](bool speaker, int percent) { OnSliderPositionChanged(speaker, percent); };
  microphoneSlider = new CustomSlider(false, notify, this);
  speakerSlider = new CustomSlider(true, notify, this);
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  help->setContext(Qt::WindowShortcut);
  connect(help, &QShortcut::activated, this, [this] { WinHelp(); });
}

void CTalvoxDlg::LoadContacts() {
  LoadContactsFrom(contacts, PConfig(PConfig::Application, "Corrib", "Talvox"));
}

void CTalvoxDlg::OnVScroll(int barId) {
  auto* bar = qobject_cast<QSlider*>(Control(barId));
  if (bar == nullptr || closing)
    return;
  // The loudest at the top: the volume is the range's maximum less the position.
  PWaitAndSignal lock(mixerLock);
  const unsigned position = unsigned(std::max(bar->sliderPosition(), 0));
  if (barId == IDC_MICROPHONE_BAR)
    microphoneMixer.SetVolume(microphoneMax - position);
  else if (barId == IDC_SPEAKER_BAR)
    speakerMixer.SetVolume(speakerMax - position);
}

void CTalvoxDlg::OnSliderPositionChanged(bool speaker, int percent) {
  if (closing)
    return;
  PWaitAndSignal lock(mixerLock);
  const unsigned p = unsigned(std::clamp(percent, 0, 100));
  if (speaker)
    speakerMixer.SetVolume(PercentToVolume(speakerMin, speakerMax, p));
  else
    microphoneMixer.SetVolume(PercentToVolume(microphoneMin, microphoneMax, p));
}

void CTalvoxDlg::OnTrayCommand(int command) {
  if (destroying)
    return;
  switch (command) {
    case CSystemTray::Show: OnTrayShow(); break;
    case CSystemTray::Settings: OnTraySettings(); break;
    case CSystemTray::Exit: OnTrayExit(); break;
    default: break;
  }
}

void CTalvoxDlg::OnTrayShow() {
  BringToFront();
}

void CTalvoxDlg::OnTraySettings() {
  OnBnClickedSetup();
}

void CTalvoxDlg::OnTrayExit() {
  Exit();
}

void CTalvoxDlg::MinimiseToTray() {
  CSystemTray::AnimateToTray(this);
}
