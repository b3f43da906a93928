/*
 * Decides what the status line reads and when the host's one-shot timer runs. Set takes in a text
 * with its kind, records the states, the kind and the time of the change, and passes the text to
 * the host. OnTimeout measures the line's age from that time and either rearms the timer or sends
 * ReadyLine back through Set. SetStandingFault writes to the host directly, so lastKind and the
 * timer stay as they were.
 */
#include "gui/main/detailedstatus.h"

#include "gui/dialogtext.h"
#include "ptlib/ptrace.h"

namespace {

PString ReadyToCall() {
  return dialogtext::Translate("Main::Status", "Ready to call");
}

bool CallInProgress(int callState) {
  return callState != 0 && callState != 8;
}

}  // namespace

DetailedStatus::DetailedStatus(DetailedStatusHost& host) : host(host) {}

void DetailedStatus::Set(int kind, const PString& text, int callState, int registrationState) {
  if (closing)
    return;
  PString shown = text;
  if (kind == CallStateKind) {
    if (CallInProgress(callState))
      host.StopStatusTimer();
    else
      host.StartStatusTimer();
    lastCallState = callState;
    // The timer already runs again, but lastChange keeps the moment the error appeared, so the
    // time-out counts from there.
    if (lastKind == ErrorKind && callState == 8)
      return;
  } else if (kind == ErrorKind) {
    host.StopStatusTimer();
  } else if (kind == RegistrationKind) {
    if (text.IsEmpty()) {
      if (registrationState == lastRegistrationState)
        return;
      if (CallInProgress(lastCallState)) {
        // Storing the state here means that the same state with an empty text, sent again after
        // the call, counts as unchanged.
        lastRegistrationState = registrationState;
        return;
      }
      if (registrationState == 3)
        shown = ReadyLine();
    }
    lastRegistrationState = registrationState;
    host.StopStatusTimer();
  }
  lastChange = PTime();
  lastKind = kind;
  // Compared by text, so SetStandingFault later knows whether the line it would replace is the
  // fault.
  faultShown = !standingFault.IsEmpty() && shown == standingFault;
  host.ShowDetailedStatus(shown);
  PTRACE(5, "Main\tSet detailed status: " << shown);
}

void DetailedStatus::OnTimeout(int callStateTimeout) {
  if (closing)
    return;
  const int seconds = callStateTimeout > 4 ? callStateTimeout : 5;
  // Passing call state 0 rather than 8 lets the ready line replace an error; Set also restarts the
  // timer for it.
  if (lastChange + PTimeInterval(0, seconds) < PTime())
    Set(CallStateKind, ReadyLine(), 0, 3);
  else
    host.StartStatusTimer();
}

PString DetailedStatus::ReadyLine() const {
  if (!registrationFault.IsEmpty())
    return registrationFault;
  return standingFault.IsEmpty() ? ReadyToCall() : standingFault;
}

void DetailedStatus::SetStandingFault(const PString& text) {
  // Must be worked out before standingFault is overwritten, as it compares the old text with the
  // new.
  const bool replaceShown = faultShown && text != standingFault;
  standingFault = text;
  if (closing || !replaceShown)
    return;
  // The fault on show changed or was mended: the line says what it would say now.
  const PString line =
      !text.IsEmpty() ? text : (lastRegistrationState == 3 ? ReadyToCall() : PString());
  faultShown = !text.IsEmpty();
  lastChange = PTime();
  host.ShowDetailedStatus(line);
  PTRACE(5, "Main\tSet detailed status: " << line);
}
