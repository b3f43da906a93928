// The main window's timers: the call-time line once a second in a connected call, the exit
// watchdog and the status display's one-shot timer.
#include <QTimer>

#include "engine/settings.h"
#include "gui/engineaccess.h"
#include "gui/main/maintexts.h"
#include "gui/main/talvoxdlg.h"
#include "gui/remotetext.h"
#include "ptlib/ptrace.h"

bool CTalvoxDlg::StartCallTimer() {
  // A start while the timer runs begins the period again; there is still one timer.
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
  if (id == CallTimerId) {
    ShowCallTimeLine();
  } else if (id == ExitTimerId) {
    PTRACE(2, "Main\tThe engine did not shut down in time: the window goes without it");
    // The timer repeats unless stopped, so it is stopped before OnDestroy to keep the teardown
    // from being entered again by a later tick.
    StopExitTimer();
    OnDestroy();
  }
}

void CTalvoxDlg::ShowCallTimeLine() {
  // A tick outside call state 6 must not overwrite what the detailed status shows by then.
  if (engine->GetCallState() != 6)
    return;
  Settings& settings = *Settings::Instance();
  CallTimeFormats formats;
  formats.callTime = callTimeFormat;
  formats.creditTime = creditTimeFormat;
  // An empty format switches the credit off even when a rate source is set; with a format, either
  // the SIP header or the URL is enough.
  formats.creditWanted = !creditTimeFormat.IsEmpty() && (!settings.GetRateSipHeader().IsEmpty() ||
                                                         !settings.GetRateUrl().IsEmpty());
  CreditFigures figures;
  figures.creditKnown = creditTimeKnown;
  figures.creditSeconds = creditTimeSeconds;
  figures.balance = balance;
  figures.rateKnown = rateKnown;
  figures.rate = rate;
  // The party's number is outside text and is sanitized and shortened first. An empty result
  // leaves the status unchanged.
  if (auto line = BuildCallTimeLine(engine->GetCallDuration().GetMilliSeconds(),
                                    SanitizeRemoteText(GetRemotePartyNumber(), MaxPartyCharacters),
                                    formats, figures)) {
    // A registration lost during the call: why stays readable under the call's time.
    const PString& fault = detailedStatus.GetRegistrationFault();
    // The fault goes on a second line, whose line feed ShowDetailedStatus keeps. It is read again
    // at each tick, so it disappears from the text once detailedStatus no longer holds one.
    SetDetailedStatus(0, fault.IsEmpty() ? *line : *line + "\n" + fault, 0, 3);
  }
}

void CTalvoxDlg::StartStatusTimer() {
  statusTimer->start(options.periods.statusDisplayMs);
}

void CTalvoxDlg::StopStatusTimer() {
  statusTimer->stop();
}
