// The call-state funnel and the call commands.
#include "engine/guimessages.h"
#include "engine/myopalmanager.h"
#include "ptlib/ptrace.h"

void MyOpalManager::SetCallState(int state, const PString& token) {
  PWaitAndSignal lock(callStateMutex);
  PTRACE(3, "SetCallState(" << state << ")");
  const int previous = callState.exchange(state);
  const PString callToken = token.IsEmpty() ? GetCurrentCallToken() : token;

  PSafePtr<OpalCall> call = FindCallWithLock(callToken, PSafeReference);
  if (call.IsNULL() && state != CallIdle && state != CallDisconnected) {
    // A change for a call that is gone: the engine is idle.
    SetCallState(CallIdle, PString());
    return;
  }

  if (state == CallDisconnecting)
    StartDisconnectingTimer();
  else if (state == CallDisconnected)
    StopDisconnectingTimer();

  int reason = 0;
  int sipCode = 0;
  PString sipText;
  PString remoteParty;
  if (!call.IsNULL()) {
    reason = call->GetCallEndReason();
    sipCode = call->lastSIPStatusCode.load();
    sipText = call->GetLastStatusText();
  }

  // The timer and the library's clear report both end a call: the window hears it once.
  if (state == CallDisconnected && previous == CallDisconnected)
    return;

  PostToWindow(new GuiCallStateMessage(callToken, state, remoteParty, reason, sipCode, sipText));
}

BOOL MyOpalManager::IsIdle(const PString&) const {
  int state = callState.load();
  return state == CallIdle || state == CallDisconnected;
}

BOOL MyOpalManager::CanHangupCall(const PString&) const {
  switch (callState.load()) {
    case CallIncoming:
    case CallProceeding:
    case CallOutgoing:
    case CallRinging:
    case CallConnected: return TRUE;
    default: return FALSE;
  }
}

PString MyOpalManager::GetCurrentCallToken() const {
  PWaitAndSignal lock(callTokenMutex);
  return currentCallToken;
}

void MyOpalManager::SetCurrentCallToken(const PString& token) {
  PWaitAndSignal lock(callTokenMutex);
  currentCallToken = token;
}

void MyOpalManager::StartDisconnectingTimer() {
  disconnectTimer.SetInterval(0, 2);
}

void MyOpalManager::StopDisconnectingTimer() {
  // Never waits: a one-shot that is still running has no notifier under way, and one that has
  // fired may have its notifier waiting for the call-state mutex that our caller holds. Such a
  // late notifier finds the state already disconnected and reports nothing.
  disconnectTimer.Stop(FALSE);
}

void MyOpalManager::DisconnectingTimerHandler(PTimer&, INT) {
  SetCallState(CallDisconnected, PString());
}

// Calls are placed, answered and cleared by the call side of the engine; until it is there the
// commands are traced and dropped.

BOOL MyOpalManager::MakeCall(const PString&) {
  PTRACE(2, "MakeCall()\tNo call can be placed: this engine has no call side");
  return FALSE;
}

BOOL MyOpalManager::AnswerCall(BOOL accept, const PString&) {
  PTRACE(2, "AnswerCall() " << (accept ? "Answer" : "Reject")
                            << " ignored: this engine has no call side");
  return FALSE;
}

BOOL MyOpalManager::HangupCall(const PString&) {
  PTRACE(2, "HangupCall() ignored: this engine has no call side");
  return FALSE;
}

void MyOpalManager::SendUserInput(char) {
  // The digit is not traced: call digits are often PINs.
  PTRACE(2, "MyOpalManager\tSendUserInput ignored: this engine has no call side");
}
