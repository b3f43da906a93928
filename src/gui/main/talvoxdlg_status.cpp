// The main window's timers, texts, skin layout, volume display and status lines.
#include <QSlider>
#include <QTimer>
#include <algorithm>

#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/main/engineaccess.h"
#include "gui/main/maintexts.h"
#include "gui/main/talvoxdlg.h"
#include "gui/remotetext.h"
#include "gui/skin/customcontrols.h"
#include "gui/skin/skinkit.h"
#include "gui/web/refreshstate.h"
#include "ptlib/ptrace.h"

using dialogtext::Translate;

// ---- timers

bool CTalvoxDlg::StartCallTimer() {
  // Starting a QTimer that already runs restarts it, so a second call begins the period anew and
  // does not add a second timer.
  callTimer->start(options.periods.callTimeMs);
  return true;
}

void CTalvoxDlg::StopCallTimer() {
  callTimer->stop();
}

void CTalvoxDlg::StartExitTimer() {
  // The watchdog bounds the wait for the engine's shutdown: unless StopExitTimer comes first,
  // OnTimer destroys the window without it.
  exitTimer->start(options.periods.exitWatchdogMs);
}

void CTalvoxDlg::StopExitTimer() {
  exitTimer->stop();
}

bool CTalvoxDlg::IsCallTimerRunning() const {
  return callTimer->isActive();
}

bool CTalvoxDlg::IsExitTimerRunning() const {
  return exitTimer->isActive();
}

bool CTalvoxDlg::IsStatusTimerRunning() const {
  return statusTimer->isActive();
}

// Timer ids other than these two are ignored.
void CTalvoxDlg::OnTimer(int id) {
  if (id == CallTimerId) {
    ShowCallTimeLine();
  } else if (id == ExitTimerId) {
    PTRACE(2, "Main\tThe engine did not shut down in time: the window goes without it");
    // Stopped before OnDestroy, so that the watchdog cannot fire a second time while the window is
    // being taken down.
    StopExitTimer();
    OnDestroy();
  }
}

void CTalvoxDlg::ShowCallTimeLine() {
  // The line is built only in call state 6; a tick that comes in any other state leaves the
  // detailed status as it is.
  if (engine->GetCallState() != 6)
    return;
  Settings& settings = *Settings::Instance();
  CallTimeFormats formats;
  formats.callTime = callTimeFormat;
  formats.creditTime = creditTimeFormat;
  // Credit is wanted only when there is a format to show it in and at least one source of rates, a
  // SIP header or a URL, is set.
  formats.creditWanted = !creditTimeFormat.IsEmpty() && (!settings.GetRateSipHeader().IsEmpty() ||
                                                         !settings.GetRateUrl().IsEmpty());
  // The figures are handed over together with their known flags, so that BuildCallTimeLine can
  // tell a missing credit or rate from one that is zero.
  CreditFigures figures;
  figures.creditKnown = creditTimeKnown;
  figures.creditSeconds = creditTimeSeconds;
  figures.balance = balance;
  figures.rateKnown = rateKnown;
  figures.rate = rate;
  // The remote party's number comes from outside, so it is sanitized and limited to
  // MaxPartyCharacters before it goes into the line. When no line comes back, the status is not
  // touched.
  if (auto line = BuildCallTimeLine(engine->GetCallDuration().GetMilliSeconds(),
                                    SanitizeRemoteText(GetRemotePartyNumber(), MaxPartyCharacters),
                                    formats, figures))
    SetDetailedStatus(0, *line, 0, 3);
}

// ---- texts and numbers

void CTalvoxDlg::RetranslateTexts() {
  SetControlText(IDC_CALL, Translate("Main::Buttons", "Call"));
  SetControlText(IDC_CANCEL, Translate("Main::Buttons", "Cancel"));
  SetControlText(IDC_QUICKDIAL, Translate("Main::Buttons", "Quickdial"));
  SetControlText(IDC_SETUP, Translate("Main::Buttons", "Setup"));
  SetControlText(IDC_CLEAR, Translate("Main::Buttons", "C"));
  Settings& settings = *Settings::Instance();
  // Both formats are kept translated, so that ShowCallTimeLine need not translate them at each
  // tick. After a change of the language or of these settings they stay as they were until this
  // method runs again.
  creditTimeFormat = Translate("Main::Status", settings.GetCreditTimeFormat());
  callTimeFormat = Translate("Main::Status", settings.GetCallTimeFormat());
}

void CTalvoxDlg::OnLanguageChanged() {
  RetranslateTexts();
  // The menu is rebuilt as a whole, since RetranslateTexts reaches only the buttons and the two
  // time formats.
  BuildPopupMenu();
}

void CTalvoxDlg::SetRemotePartyNumber(const PString& number) {
  // The refresh object holds the number, and the getter reads it back from there; the window keeps
  // no copy that could differ from it.
  refresh->SetRemotePartyNumber(number);
}

PString CTalvoxDlg::GetRemotePartyNumber() const {
  return refresh->GetRemotePartyNumber();
}

void CTalvoxDlg::SetDialledNumber(const PString& number) {
  dialledNumber = number;
}

// ---- skin layout

void CTalvoxDlg::LoadSkin(const PString& name) {
  PTRACE(6, "Main\tLoadSkin(" << name << ")");
  // A load that succeeds returns at once, so the later choices serve only as fallbacks for a skin
  // file that does not load.
  if (LoadSkinFromFile(std::string("skins/") + name.c_str() + ".smf"))
    return;
  if (LoadSkinFromFile("skins/skin.smf"))
    return;
  LoadBuiltInSkin();
}

int CTalvoxDlg::OnSkinDataChanged() {
  PTRACE(6, "Main\tOnSkinDataChanged()");
  SkinObjectHandle shape = FindSkinObject("MainShapeWindow");
  const bool shaped = shape != nullptr;
  ReleaseSkinObject(shape);
  // Set before the layout calls below, because LayOutStatusBox reads it; the volume display also
  // chooses between plain bars and skin sliders by it.
  shapedSkin = shaped;
  hide();
  // The old skin comes off before either kind is applied, so that nothing of a shaped skin remains
  // under a plain one or the other way round.
  RemoveSkinFromWindow(this);
  Settings& settings = *Settings::Instance();
  QWidget* title = Control(IDC_APP_NAME);
  if (shaped) {
    ApplyShapedSkin(this, "MainShapeWindow");
    SetDefaultDialogSkin("Dialog");
    if (settings.GetShowAppName() && title != nullptr) {
      SetControlText(IDC_APP_NAME, Translate("Windows::Main", settings.GetAppName()));
      title->show();
    }
  } else {
    ApplyDialogSkin(this, "Dialog");
    SetDefaultDialogSkin("Dialog");
    if (title != nullptr)
      title->hide();
  }
  for (int id : {IDC_BITMAP_SPEAKER, IDC_BITMAP_MICROPHONE, IDC_LOGO})
    if (QWidget* bitmap = Control(id))
      bitmap->setVisible(!shaped);
  ShowSkinControls(!shaped);
  // Comes last before the window is shown, as it decides anew whether a plain layout shows the
  // title.
  LayOutStatusBox();
  show();
  return 1;
}

void CTalvoxDlg::LayOutStatusBox() {
  QWidget* title = Control(IDC_APP_NAME);
  QWidget* status = Control(IDC_STATUS);
  QWidget* detail = Control(IDC_DETAILED_STATUS);
  // The three controls are laid out together or not at all.
  if (title == nullptr || status == nullptr || detail == nullptr)
    return;
  bool linesOnTop = false;
  if (!shapedSkin && !hasLogo) {
    Settings& settings = *Settings::Instance();
    const bool named = settings.GetShowAppName();
    if (named)
      SetControlText(IDC_APP_NAME, Translate("Windows::Main", settings.GetAppName()));
    title->setVisible(named);
    // Without a logo and without a name the space above the lines is empty, and only then do they
    // move up into it.
    linesOnTop = !named;
  } else if (!shapedSkin) {
    title->hide();
  }
  // The lines' places in the layout; on top they move up by the logo's room, the second one
  // growing by it.
  auto place = [](int id) {
    for (const ControlSpec& c : ControlLayout::Controls())
      if (c.id == id)
        return c;
    return ControlSpec{};
  };
  const ControlSpec line = place(IDC_STATUS), lines = place(IDC_DETAILED_STATUS);
  // For a first line at y 50 and a logo at y 20, room is 30. The second line's top goes up by 30
  // and its height grows by 30, which leaves its bottom edge in place.
  const int room = linesOnTop ? line.y - place(IDC_LOGO).y : 0;
  status->setGeometry(line.x, line.y - room, line.width, line.height);
  detail->setGeometry(lines.x, lines.y - room, lines.width, lines.height + room);
}

void CTalvoxDlg::ShowSkinControls(bool show) {
  for (int id : ControlLayout::PlainLayout())
    if (QWidget* control = Control(id))
      control->setVisible(show);
}

// ---- volume display

namespace {

// The plain bar's range; its signals blocked, so that no volume is written back.
void SetBarRange(QWidget* control, unsigned minimum, unsigned maximum) {
  // The cast gives null for a missing control as well as for one that is not a slider, and nothing
  // happens then.
  if (auto* bar = qobject_cast<QSlider*>(control)) {
    QSignalBlocker block(bar);
    // QSlider counts in int, so larger unsigned limits are cut to its greatest value: 0xFFFFFFFF
    // becomes 0x7FFFFFFF instead of turning negative.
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

// The range is stored whatever the skin, because the shaped skin's slider needs it to turn volumes
// into percent and back. It has to be set before a volume is shown: a plain bar would otherwise
// cut the value to its old range.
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

// The plain bar takes the volume itself, the shaped skin's slider its percentage of the stored
// range. A slider that does not exist yet is passed over.
bool CTalvoxDlg::ShowSpeakerVolume(unsigned volume) {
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

// The mixers' watchers have this run on the window's thread after a change. Both volumes are read
// again, since the call does not say which of them changed.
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
  // The slider position is read and not the value, which QSlider has not yet updated when
  // actionTriggered is emitted.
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
  // Limited before the conversion to unsigned, where a percent of -5 would become a huge number;
  // so -5 gives 0 and 130 gives 100.
  const unsigned p = unsigned(std::clamp(percent, 0, 100));
  if (speaker)
    speakerMixer.SetVolume(PercentToVolume(speakerMin, speakerMax, p));
  else
    microphoneMixer.SetVolume(PercentToVolume(microphoneMin, microphoneMax, p));
}

// Closes both mixers, then opens them on the engine's current devices, all under mixerLock, so
// that no other holder of the lock meets a half-changed pair. Without a sound endpoint both stay
// closed and the display keeps its last range.
void CTalvoxDlg::ReopenMixers() {
  PWaitAndSignal lock(mixerLock);
  speakerMixer.Close();
  microphoneMixer.Close();
  if (!engine->HasSoundEndPoint())
    return;
  // Drops everything up to and including the first colon: "A:Front" gives "Front", "A:B:C" gives
  // "B:C", and a name without a colon stays whole.
  auto deviceName = [](const PString& device) {
    const PINDEX colon = device.Find(':');
    return colon == P_MAX_INDEX ? device : device.Mid(colon + 1);
  };
  speakerMixer.Open(CMixer::Speaker, deviceName(engine->GetPlayDevice()), this,
                    [this] { OnMixerChange(); });
  // A failed Open leaves the range at 0 to 0 and the volume at 0, so the results can be shown
  // without a check.
  SetSpeakerRange(speakerMixer.GetMinimum(), speakerMixer.GetMaximum());
  ShowSpeakerVolume(speakerMixer.GetVolume());
  microphoneMixer.Open(CMixer::Microphone, deviceName(engine->GetRecordDevice()), this,
                       [this] { OnMixerChange(); });
  SetMicrophoneRange(microphoneMixer.GetMinimum(), microphoneMixer.GetMaximum());
  ShowMicrophoneVolume(microphoneMixer.GetVolume());
}

// ---- status lines

void CTalvoxDlg::ShowStatusLine(const PString& text) {
  SetControlText(IDC_STATUS, SanitizeRemoteText(text, MaxLineCharacters));
  PTRACE(5, "Main\tSet status: " << text);
}

void CTalvoxDlg::SetDetailedStatus(int kind, const PString& text, int callState,
                                   int registrationState) {
  detailedStatus.Set(kind, text, callState, registrationState);
}

void CTalvoxDlg::ShowDetailedStatus(const PString& text) {
  // Line feeds are kept here, unlike in ShowStatusLine, so that a text of several lines stays that
  // way.
  SetControlText(IDC_DETAILED_STATUS, SanitizeRemoteText(text, MaxLineCharacters, LineFeeds::Keep));
}

void CTalvoxDlg::StartStatusTimer() {
  // A new start replaces the time still left, so the latest status gets the full display period.
  statusTimer->start(options.periods.statusDisplayMs);
}

void CTalvoxDlg::StopStatusTimer() {
  statusTimer->stop();
}
