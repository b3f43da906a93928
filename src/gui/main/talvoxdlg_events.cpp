// The main window's events: the engine's, which arrive through the message window in posting
// order, and the requests of other programs and of the system.
#include "engine/guimessages.h"
#include "engine/settings.h"
#include "engine/translator.h"
#include "gui/dialogs/prompts.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/main/callstatustext.h"
#include "gui/main/failuretexts.h"
#include "gui/main/maintexts.h"
#include "gui/main/talvoxdlg.h"
#include "gui/remotetext.h"
#include "gui/setup/setupsheet.h"
#include "gui/web/refreshstate.h"
#include "platform/registry.h"
#include "ptlib/ptrace.h"
#include "ptlib/sound.h"

using dialogtext::Translate;

// ---- the message window

void CTalvoxDlg::OnQueuedMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == UINT(Translator::LanguageChangedMessage)) {
    if (!destroying)
      OnLanguageChanged();
    return;
  }
  if (message != BridgeMessage)
    return;
  if (destroying) {
    // The window is going: the event is freed, not run.
    delete reinterpret_cast<PMessage*>(wParam);
    return;
  }
  engine->Bridge().ProcessMessage(wParam, lParam, this);
}

// ---- engine events

void CTalvoxDlg::OnCallState(const GuiCallStateMessage& message) {
  const int state = message.state;
  PString suffix;
  switch (state) {
    case 1:
      // A new incoming call is about its caller, whatever was dialled before.
      dialledNumber = PString();
      callIncoming = true;
      SetRemotePartyNumber(message.remoteParty);
      BringToFront();
      break;
    case 3:
    case 4: callIncoming = false; break;
    case 5:
      if (!dialledNumber.IsEmpty())
        SetRemotePartyNumber(dialledNumber);
      break;
    case 6:
      if (message.incoming) {
        // A call that came in is about its caller, also one answered automatically, which never
        // rang here: whatever was dialled before, or whoever called before, is not its party.
        dialledNumber = PString();
        callIncoming = true;
        if (!message.remoteParty.IsEmpty())
          SetRemotePartyNumber(message.remoteParty);
      } else if (!dialledNumber.IsEmpty()) {
        SetRemotePartyNumber(dialledNumber);
      }
      callAnswered = true;
      refresh->RateWakeUp().Signal();
      StartCallTimer();
      break;
    case 8:
      StopCallTimer();
      if (Settings::Instance()->GetShowDurationOnDisconnect()) {
        const PInt64 duration = engine->GetCallDuration().GetMilliSeconds();
        if (duration != 0)
          suffix = DurationSuffix(duration);
      }
      refresh->BalanceWakeUp().Signal();
      break;
    default: break;
  }
  // Answering, the keys and hanging up stay at hand in a call whatever the registration does
  // meanwhile (a refresh lost to a registrar outage); its end gives the pad back to the
  // registration state.
  if (state != 0) {
    callInProgress = state != 8;
    EnableDialPad(callInProgress || dialPadRegistered);
  }
  // Keys sent belong to one call, and so does a sound device that failed in it.
  if (state == 1 || state == 3 || state == 8)
    sentKeys.Clear();
  if (state == 1 || state == 3) {
    callFailedDevice = FailedSoundDevice::Unknown;
    callAnswered = false;
  }
  PString display = (state == 3 || state == 4) ? dialledNumber : GetRemotePartyNumber();
  if (display.IsEmpty())
    display = message.remoteParty;
  // The party and the reason come from the network: one line each, never markup.
  display = SanitizeRemoteText(display, MaxPartyCharacters);
  if (state != 6) {
    creditTimeKnown = false;
    rateKnown = false;
  }
  // A call that could not open a sound device says which one failed; afterwards the line
  // returns to the devices' standing fault.
  const PString text = state == 8 && message.reason == kEndedByNoSoundDevice && message.sipCode == 0
                           ? NoSoundDeviceEndText(display, callFailedDevice)
                           : CallStateText(state, display, message.reason, message.sipCode,
                                           SanitizeRemoteText(message.sipText, MaxPartyCharacters),
                                           {callIncoming, callAnswered});
  if (state != 0)
    SetDetailedStatus(0, text + suffix, state, 3);
  SetControlText(IDC_CALL, Translate("Main::Buttons", state == 1   ? "Answer"
                                                      : state == 6 ? "Dial"
                                                                   : "Call"));
  SetControlText(IDC_CANCEL, Translate("Main::Buttons", state == 1 ? "Reject" : "Cancel"));
}

void CTalvoxDlg::OnRegistrationState(int state, bool useRegistrar, int code,
                                     const PString& server) {
  bool enable = false;
  switch (state) {
    case 3:
      refresh->SetOffline(false);
      enable = true;
      detailedStatus.SetRegistrationFault(PString());
      if (useRegistrar)
        SetDetailedStatus(2, "", 0, 3);
      break;
    case 1:
      refresh->SetOffline(true);
      detailedStatus.SetRegistrationFault(PString());
      if (useRegistrar)
        SetDetailedStatus(2, "", 0, 1);
      break;
    case 0: {
      refresh->SetOffline(true);
      enable = !useRegistrar;
      RegistrationFailure about = RegistrationFailureAbout();
      // The server the request really went to, which the setting may name otherwise.
      if (!server.IsEmpty())
        about.server = SanitizeRemoteText(server, MaxPartyCharacters);
      const PString error = RegistrationFailureText(code, about);
      PString fault;
      if (useRegistrar && !error.IsEmpty())
        fault = Translate("Main::Status", "Registration {ERROR}").Replace("{ERROR}", error, TRUE);
      // It stands until the next try: under a call's time, and after the call.
      detailedStatus.SetRegistrationFault(fault);
      if (!fault.IsEmpty())
        SetDetailedStatus(2, fault, 0, 0);
      balance = 0.0;
      currencyPrefix = PString();
      if (useRegistrar && (code == 401 || code == 403 || code == 407))
        AskForLoginAgain(error);
      if (useRegistrar && code == 702 && !noRegistrarNoticed) {
        // The line has no room for where the address goes: a notice says it, once a run.
        noRegistrarNoticed = true;
        ShowNotice(NoRegistrarNotice(RegistrationFailureAbout()));
      }
      break;
    }
    default: break;
  }
  dialPadRegistered = enable;
  EnableDialPad(enable || callInProgress);
  UpdateTrayTip(state);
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
  const PString party = SanitizeRemoteText(dialledNumber, MaxPartyCharacters);
  SetDetailedStatus(1, text.Replace("{ERROR}", CallFailureText(code, party, ""), TRUE), 0, 3);
}

void CTalvoxDlg::OnSoundDevice(bool recording, const PString& device, const PString& error) {
  SoundDeviceFault& fault = recording ? microphoneFault : speakerFault;
  // Whole, however long: the lines cut the sentence where it must be, its tip shows all of it.
  const SoundDeviceFault reported{SanitizeRemoteText(device, WholeText),
                                  SanitizeRemoteText(error, WholeText)};
  const bool known = fault.device == reported.device && fault.error == reported.error;
  fault = reported;
  // Both devices are named while neither opens, not only the one heard of last.
  const PString standing = SoundDevicesFailureText(microphoneFault, speakerFault);
  detailedStatus.SetStandingFault(standing);
  if (reported.error.IsEmpty())
    return;
  const int callState = detailedStatus.GetLastCallState();
  if (callState != 0 && callState != 8) {
    // The call ends for it, and its end says which device failed first.
    if (callFailedDevice == FailedSoundDevice::Unknown)
      callFailedDevice = recording ? FailedSoundDevice::Microphone : FailedSoundDevice::Speaker;
    return;
  }
  // A fault said before is not said over the line again (a call's end may be on it).
  if (!known)
    SetDetailedStatus(1, standing, 0, 3);
}

void CTalvoxDlg::AskForLoginAgain(const PString& reason) {
  if (askingLogin || IsEnding())
    return;
  askingLogin = true;
  // From the window's own loop, not from inside the engine's event: the dialog is modal.
  QMetaObject::invokeMethod(
      this,
      [this, reason] {
        if (!IsEnding()) {
          PTRACE(3, "Main\tThe registrar refused the login: the login dialog asks again");
          AskLogin(reason);
        }
        askingLogin = false;
      },
      Qt::QueuedConnection);
}

RegistrationFailure CTalvoxDlg::RegistrationFailureAbout() const {
  using talvox::platform::RegistryHive;
  using talvox::platform::RegistryRoot;
  Settings& settings = *Settings::Instance();
  RegistrationFailure about;
  about.server = SanitizeRemoteText(settings.GetSIPRegistrarAddress(), MaxPartyCharacters);
  about.login = SanitizeRemoteText(settings.GetLogin(), MaxPartyCharacters);
  about.machineHive = RegistryHive::RootPath(RegistryRoot::LocalMachine);
  about.userHive = RegistryHive::RootPath(RegistryRoot::CurrentUser);
  return about;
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
  // The answer came while the program ends: a question now would hold the end up.
  if (IsEnding()) {
    PTRACE(3, "Main\tVersion " << newVersion << " is not offered: the program ends");
    return;
  }
  const PString title = Translate("Windows::Main", Settings::Instance()->GetAppName());
  PString body = NewVersionText(title, SanitizeRemoteText(newVersion, MaxLineCharacters),
                                SanitizeRemoteText(message, MaxBoxCharacters, LineFeeds::Keep));
  // The address the answer would open, so the user sees where it leads.
  body += "\n\n" + SanitizeRemoteText(url, MaxBoxCharacters);
  // Asked to end while the question stood open (which closed it): nothing opens.
  if (prompts->AskYesNo(PromptOwner(), title, body) && !IsEnding())
    prompts->OpenUrl(url);
}

void CTalvoxDlg::ShowNotice(const PString& text) {
  PTRACE(3, "Main\tNotice: " << text);
  // An ending program opens nothing more: the trace keeps what the notice would have said.
  if (IsEnding())
    return;
  prompts->ShowNotice(PromptOwner(), Translate("Windows::Main", Settings::Instance()->GetAppName()),
                      SanitizeRemoteText(text, MaxBoxCharacters, LineFeeds::Keep));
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

void CTalvoxDlg::OnDeviceChange() {
  PTRACE(6, "Main\tOnDeviceChange()");
  if (!engine->HasSoundEndPoint())
    return;
  Settings& settings = *Settings::Instance();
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
