// The main window's timers, texts, skin layout, volume display, status lines and the effects of
// the engine's events.
#include <QComboBox>
#include <QLabel>
#include <QSlider>
#include <QTimer>

#include "engine/settings.h"
#include "engine/statustexts.h"
#include "engine/translator.h"
#include "gui/dialogs/prompts.h"
#include "gui/main/callstatustext.h"
#include "gui/main/engineaccess.h"
#include "gui/main/maintexts.h"
#include "gui/main/talvoxdlg.h"
#include "gui/remotetext.h"
#include "gui/setup/setupsheet.h"
#include "gui/skin/customcontrols.h"
#include "gui/skin/skinkit.h"
#include "gui/web/refreshstate.h"
#include "ptlib/ptrace.h"
#include "ptlib/sound.h"

namespace {

constexpr int kCallTimerId = 60002;
constexpr int kExitTimerId = 60003;
// Longest texts shown in the status lines and boxes; longer ones end in an ellipsis.
constexpr size_t kMaxLineCharacters = 120;
constexpr size_t kMaxBoxCharacters = 2000;
// A party's name or number within a line.
constexpr size_t kMaxPartyCharacters = 64;

PString Translate(const char* section, const PString& text) {
  Translator* translator = Translator::Instance();
  return translator != nullptr ? translator->Translate(section, text) : text;
}

Settings& TheSettings() {
  return *Settings::Instance();
}

}  // namespace

// ---- timers

bool CTalvoxDlg::StartCallTimer() {
  callTimer->start(options.periods.callTimeMs);
  return true;
}

void CTalvoxDlg::StopCallTimer() {
  callTimer->stop();
}

void CTalvoxDlg::StartExitTimer() {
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

void CTalvoxDlg::OnTimer(int id) {
  if (id == kCallTimerId) {
    ShowCallTimeLine();
  } else if (id == kExitTimerId) {
    PTRACE(2, "Main\tThe engine did not shut down in time: the window goes without it");
    StopExitTimer();
    OnDestroy();
  }
}

void CTalvoxDlg::ShowCallTimeLine() {
  if (engine->GetCallState() != 6)
    return;
  Settings& settings = TheSettings();
  CallTimeFormats formats;
  formats.callTime = callTimeFormat;
  formats.creditTime = creditTimeFormat;
  formats.creditWanted = !creditTimeFormat.IsEmpty() && (!settings.GetRateSipHeader().IsEmpty() ||
                                                         !settings.GetRateUrl().IsEmpty());
  CreditFigures figures;
  figures.creditKnown = creditTimeKnown;
  figures.creditSeconds = creditTimeSeconds;
  figures.balance = balance;
  figures.rateKnown = rateKnown;
  figures.rate = rate;
  if (auto line = BuildCallTimeLine(engine->GetCallDuration().GetMilliSeconds(),
                                    SanitizeRemoteText(GetRemotePartyNumber(), kMaxPartyCharacters),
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
  Settings& settings = TheSettings();
  creditTimeFormat = Translate("Main::Status", settings.GetCreditTimeFormat());
  callTimeFormat = Translate("Main::Status", settings.GetCallTimeFormat());
}

void CTalvoxDlg::OnLanguageChanged() {
  RetranslateTexts();
  BuildPopupMenu();
}

void CTalvoxDlg::SetRemotePartyNumber(const PString& number) {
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
  shapedSkin = shaped;
  hide();
  RemoveSkinFromWindow(this);
  Settings& settings = TheSettings();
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
  show();
  return 1;
}

void CTalvoxDlg::ShowSkinControls(bool show) {
  for (int id : ControlLayout::PlainLayout())
    if (QWidget* control = Control(id))
      control->setVisible(show);
}

// ---- volume display

bool CTalvoxDlg::SetSpeakerRange(unsigned minimum, unsigned maximum) {
  speakerMin = minimum;
  speakerMax = maximum;
  if (auto* bar = qobject_cast<QSlider*>(Control(IDC_SPEAKER_BAR))) {
    QSignalBlocker block(bar);
    bar->setRange(int(std::min(minimum, 0x7FFFFFFFu)), int(std::min(maximum, 0x7FFFFFFFu)));
  }
  return true;
}

bool CTalvoxDlg::SetMicrophoneRange(unsigned minimum, unsigned maximum) {
  microphoneMin = minimum;
  microphoneMax = maximum;
  if (auto* bar = qobject_cast<QSlider*>(Control(IDC_MICROPHONE_BAR))) {
    QSignalBlocker block(bar);
    bar->setRange(int(std::min(minimum, 0x7FFFFFFFu)), int(std::min(maximum, 0x7FFFFFFFu)));
  }
  return true;
}

namespace {

// The plain bar's position for a volume: the loudest at the top.
void ShowOnBar(QWidget* control, unsigned maximum, unsigned volume) {
  if (auto* bar = qobject_cast<QSlider*>(control)) {
    QSignalBlocker block(bar);
    bar->setValue(int(std::min(maximum - volume, 0x7FFFFFFFu)));
  }
}

}  // namespace

bool CTalvoxDlg::ShowSpeakerVolume(unsigned volume) {
  if (!shapedSkin)
    ShowOnBar(Control(IDC_SPEAKER_BAR), speakerMax, volume);
  else if (speakerSlider != nullptr)
    speakerSlider->SetPos(VolumePercent(speakerMin, speakerMax, volume));
  return true;
}

bool CTalvoxDlg::ShowMicrophoneVolume(unsigned volume) {
  if (!shapedSkin)
    ShowOnBar(Control(IDC_MICROPHONE_BAR), microphoneMax, volume);
  else if (microphoneSlider != nullptr)
    microphoneSlider->SetPos(VolumePercent(microphoneMin, microphoneMax, volume));
  return true;
}

void CTalvoxDlg::OnMixerChange() {
  if (closing)
    return;
  PWaitAndSignal lock(mixerLock);
  ShowSpeakerVolume(speakerMixer.GetVolume());
  ShowMicrophoneVolume(microphoneMixer.GetVolume());
}

void CTalvoxDlg::ReopenMixers() {
  PWaitAndSignal lock(mixerLock);
  speakerMixer.Close();
  microphoneMixer.Close();
  if (!engine->HasSoundEndPoint())
    return;
  auto deviceName = [](const PString& device) {
    const PINDEX colon = device.Find(':');
    return colon == P_MAX_INDEX ? device : device.Mid(colon + 1);
  };
  speakerMixer.Open(CMixer::Speaker, deviceName(engine->GetPlayDevice()), this,
                    [this] { OnMixerChange(); });
  SetSpeakerRange(speakerMixer.GetMinimum(), speakerMixer.GetMaximum());
  ShowSpeakerVolume(speakerMixer.GetVolume());
  microphoneMixer.Open(CMixer::Microphone, deviceName(engine->GetRecordDevice()), this,
                       [this] { OnMixerChange(); });
  SetMicrophoneRange(microphoneMixer.GetMinimum(), microphoneMixer.GetMaximum());
  ShowMicrophoneVolume(microphoneMixer.GetVolume());
}

void CTalvoxDlg::OnDeviceChange() {
  PTRACE(6, "Main\tOnDeviceChange()");
  if (!engine->HasSoundEndPoint())
    return;
  Settings& settings = TheSettings();
  bool changed = false;
  if (settings.GetSoundPlayDevice().IsEmpty() &&
      engine->GetPlayDevice() != PSoundChannel::GetDefaultDevice(PSoundChannel::Player)) {
    engine->SetPlayDevice("");
    changed = true;
  }
  if (settings.GetSoundRecordDevice().IsEmpty() &&
      engine->GetRecordDevice() != PSoundChannel::GetDefaultDevice(PSoundChannel::Recorder)) {
    engine->SetRecordDevice("");
    changed = true;
  }
  if (changed)
    ReopenMixers();
}

// ---- status lines

void CTalvoxDlg::ShowStatusLine(const PString& text) {
  SetControlText(IDC_STATUS, SanitizeRemoteText(text, kMaxLineCharacters));
  PTRACE(5, "Main\tSet status: " << text);
}

void CTalvoxDlg::SetDetailedStatus(int kind, const PString& text, int callState,
                                   int registrationState) {
  detailedStatus.Set(kind, text, callState, registrationState);
}

void CTalvoxDlg::ShowDetailedStatus(const PString& text) {
  SetControlText(IDC_DETAILED_STATUS,
                 SanitizeRemoteText(text, kMaxLineCharacters, LineFeeds::Keep));
}

void CTalvoxDlg::StartStatusTimer() {
  statusTimer->start(options.periods.statusDisplayMs);
}

void CTalvoxDlg::StopStatusTimer() {
  statusTimer->stop();
}

// ---- engine events

void CTalvoxDlg::OnCallState(const GuiCallStateMessage& message) {
  const int state = message.state;
  PString suffix;
  switch (state) {
    case 1:
      // A new incoming call is about its caller, whatever was dialled before.
      dialledNumber = PString();
      SetRemotePartyNumber(message.remoteParty);
      BringToFront();
      break;
    case 5:
      if (!dialledNumber.IsEmpty())
        SetRemotePartyNumber(dialledNumber);
      break;
    case 6:
      if (!dialledNumber.IsEmpty())
        SetRemotePartyNumber(dialledNumber);
      refresh->RateWakeUp().Signal();
      StartCallTimer();
      break;
    case 8:
      StopCallTimer();
      if (TheSettings().GetShowDurationOnDisconnect()) {
        const PInt64 duration = engine->GetCallDuration().GetMilliSeconds();
        if (duration != 0)
          suffix = DurationSuffix(duration);
      }
      refresh->BalanceWakeUp().Signal();
      break;
    default: break;
  }
  PString display = (state == 3 || state == 4) ? dialledNumber : GetRemotePartyNumber();
  if (display.IsEmpty())
    display = message.remoteParty;
  // The party and the reason come from the network: one line each, never markup.
  display = SanitizeRemoteText(display, kMaxPartyCharacters);
  if (state != 6) {
    creditTimeKnown = false;
    rateKnown = false;
  }
  if (state != 0)
    SetDetailedStatus(0,
                      CallStateText(state, display, message.reason, message.sipCode,
                                    SanitizeRemoteText(message.sipText, kMaxPartyCharacters)) +
                          suffix,
                      state, 3);
  SetControlText(IDC_CALL, Translate("Main::Buttons", state == 1   ? "Answer"
                                                      : state == 6 ? "Dial"
                                                                   : "Call"));
  SetControlText(IDC_CANCEL, Translate("Main::Buttons", state == 1 ? "Reject" : "Cancel"));
}

void CTalvoxDlg::OnRegistrationState(int state, bool useRegistrar, int code) {
  bool enable = false;
  switch (state) {
    case 3:
      refresh->SetOffline(false);
      enable = true;
      if (useRegistrar)
        SetDetailedStatus(2, "", 0, 3);
      break;
    case 1:
      refresh->SetOffline(true);
      if (useRegistrar)
        SetDetailedStatus(2, "", 0, 1);
      break;
    case 0: {
      refresh->SetOffline(true);
      enable = !useRegistrar;
      const PString error = GetSipStatusText(code);
      if (useRegistrar && !error.IsEmpty()) {
        PString text = Translate("Main::Status", "Registration {ERROR}");
        SetDetailedStatus(2, text.Replace("{ERROR}", error, TRUE), 0, 0);
      }
      balance = 0.0;
      currencyPrefix = PString();
      break;
    }
    default: break;
  }
  EnableDialPad(enable);
  if (setupSheet->isVisible())
    setupSheet->UpdateLogonStatus();
  refresh->BalanceWakeUp().Signal();
  refresh->NonceWakeUp().Signal();
  RefreshEmbeddedFlashUrl();
  ShowStatusLine(UpdateStatusLine(state, useRegistrar, balanceKnown, balance, currencyPrefix,
                                  StatusLineSettings::FromSettings()));
}

void CTalvoxDlg::OnBalance(double balance, const PString& prefix) {
  balanceKnown = true;
  this->balance = balance;
  currencyPrefix = prefix;
  if (engine->GetRegistrationState() == 3)
    ShowStatusLine(
        UpdateStatusLine(3, true, true, balance, prefix, StatusLineSettings::FromSettings()));
}

void CTalvoxDlg::SetCreditTime(int seconds, bool valid) {
  creditTimeSeconds = seconds;
  creditTimeKnown = valid;
}

void CTalvoxDlg::SetRate(double rate, bool valid) {
  this->rate = rate;
  rateKnown = valid;
}

void CTalvoxDlg::OnError(int code) {
  PString text = Translate("Main::Status", "Call {ERROR}");
  SetDetailedStatus(1, text.Replace("{ERROR}", GetSipStatusText(code), TRUE), 0, 3);
}

void CTalvoxDlg::OnEngineInitialized() {
  ReopenMixers();
}

void CTalvoxDlg::OnEngineUnInitialized() {
  StopExitTimer();
  engineShutDown = true;
  engine->SetShutDown();
  OnDestroy();
}

void CTalvoxDlg::OnNewVersion(const PString& newVersion, const PString& url,
                              const PString& message) {
  const PString title = Translate("Windows::Main", TheSettings().GetAppName());
  PString body = NewVersionText(title, SanitizeRemoteText(newVersion, kMaxLineCharacters),
                                SanitizeRemoteText(message, kMaxBoxCharacters, LineFeeds::Keep));
  // The address the answer would open, so the user sees where it leads.
  body += "\n\n" + SanitizeRemoteText(url, kMaxBoxCharacters);
  if (prompts->AskYesNo(this, title, body))
    prompts->OpenUrl(url);
}

void CTalvoxDlg::ShowNotice(const PString& text) {
  prompts->ShowNotice(this, Translate("Windows::Main", TheSettings().GetAppName()),
                      SanitizeRemoteText(text, kMaxBoxCharacters, LineFeeds::Keep));
}

void CTalvoxDlg::OnCheckForUpdateNotifier(PUpdater& updater, INT) {
  OnCheckForUpdateComplete(updater);
}

void CTalvoxDlg::OnCheckForUpdateComplete(PUpdater& updater) {
  PTRACE(5, "CheckForUpdates\tRemote version: " << updater.GetNewVersion()
                                                << " Local version: 2.4.476");
  if (updater.GetResult() && !updater.GetDownloadAddress().IsEmpty())
    engine->Bridge().PostMsg(new NewVersionAvailableMessage(
        updater.GetNewVersion(), updater.GetDownloadAddress(), updater.GetMessage()));
}

// ---- other programs and the system

void CTalvoxDlg::BringToFront() {
  PTRACE(4, "Main\tBringToFront()");
  if (!isVisible()) {
    tray.AnimateFromTray(this);
    return;
  }
  // Minimised instead of hidden (no notification area) it may still count as active.
  if (isActiveWindow() && !isMinimized())
    return;
  if (!isMinimized()) {
    raise();
    activateWindow();
    if (isActiveWindow())
      return;
    showMinimized();
  }
  showNormal();
  raise();
  activateWindow();
}
