// The call side of the engine: the call-state funnel with its tones, the call commands, the
// library's reports of call progress and the local key tones.
//
// The current call token is read and written under its own lock by the engine, the library's
// threads and the window. An outgoing call's token becomes current inside its set-up
// (CreateCall), so that a far end answering before SetUpCall returns is reported for the right
// call, and MakeCall reports "outgoing" only when no later state came first.
#include <memory>
#include <string>
#include <vector>

#include "engine/guimessages.h"
#include "engine/myopalmanager.h"
#include "engine/settings.h"
#include "opal/transportaddr.h"
#include "platform/datafolder.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"
#include "ptlib/resolver.h"
#include "sip/sipurl.h"

namespace {

// The engine whose MakeCall is placing a call on this thread.
thread_local MyOpalManager* placingCallFor = nullptr;

class PlacingCall {
public:
  explicit PlacingCall(MyOpalManager* engine) { placingCallFor = engine; }
  ~PlacingCall() { placingCallFor = nullptr; }
};

// A tone file named without a folder lies in the program's data folder.
PString ToneFilePath(const PString& name) {
  if (name.IsEmpty() || name[0] == '/' || !PProcess::IsInitialised())
    return name;
  return PString(
      talvox::platform::ProgramDataFolder(PProcess::Current().GetFile().GetDirectory().str()) +
      "/" + name.str());
}

// The call's sound-card connection: connection 0, else connection 1.
PSafePtr<OpalPCSSConnection> SoundCardConnectionOf(const OpalCall& call) {
  for (PINDEX i = 0; i < 2; ++i) {
    PSafePtr<OpalConnection> c = MyOpalCall::GetMadeConnection(call, i);
    if (!c.IsNULL() && PIsDescendant(&*c, OpalPCSSConnection))
      return PSafePtr<OpalPCSSConnection>(static_cast<OpalPCSSConnection*>(&*c), PSafeReference);
  }
  return PSafePtr<OpalPCSSConnection>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The call-state funnel

void MyOpalManager::SetCallState(int state, const PString& token) {
  PWaitAndSignal lock(callStateMutex);
  PTRACE(3, "SetCallState(" << state << ")");
  ++callStateChanges;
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
  bool incoming = false;
  if (!call.IsNULL()) {
    reason = call->GetCallEndReason();
    sipCode = call->lastSIPStatusCode.load();
    sipText = call->GetLastStatusText();
    if (auto* mine = dynamic_cast<MyOpalCall*>(&*call)) {
      remoteParty = mine->GetRemotePartyNumber();
      incoming = mine->IsIncomingCall();
    }
  }

  Settings* settings = Settings::Instance();
  if (state == CallRinging) {
    if (settings == nullptr || settings->GetSimulateRingBackTone())
      ringBackPlayer.PlayRingBackTone(TRUE);
  } else {
    ringBackPlayer.Stop();
  }

  switch (state) {
    case CallIncoming:
      tonePlayer.PlayFile(
          ToneFilePath(settings != nullptr ? settings->GetCallRingTone() : PString("ringin.wav")),
          TRUE);
      break;
    case CallOutgoing:
      tonePlayer.PlayFile(ToneFilePath(settings != nullptr ? settings->GetCallStartTone()
                                                           : PString("callstart.wav")),
                          FALSE);
      break;
    case CallDisconnected:
      // The timer and the library's clear report both end a call: the window hears it once.
      if (previous == CallDisconnected)
        return;
      tonePlayer.PlayFile(
          ToneFilePath(settings != nullptr ? settings->GetCallDropTone() : PString("calldrop.wav")),
          FALSE);
      break;
    default: tonePlayer.Stop(); break;
  }

  PostToWindow(
      new GuiCallStateMessage(callToken, state, remoteParty, reason, sipCode, sipText, incoming));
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

PTimeInterval MyOpalManager::GetCallDuration() const {
  PWaitAndSignal lock(callStateMutex);
  if (callStartMs == 0)
    return PTimeInterval(0);
  if (callEndMs < callStartMs)
    return PTimeInterval(PClock::TickMilliseconds() - callStartMs);
  return PTimeInterval(callEndMs - callStartMs);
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

// ---------------------------------------------------------------------------------------------
// Commands

OpalCall* MyOpalManager::CreateCall() {
  auto* call = new MyOpalCall(*this);
  if (placingCallFor == this)
    SetCurrentCallToken(call->GetToken());
  return call;
}

BOOL MyOpalManager::MakeCall(const PString& number) {
  if (!IsIdle(PString())) {
    PTRACE(2, "MakeCall()\tFailed calling to '" << number << "' as there is already active call.");
    PostToWindow(new GuiErrorMessage(CodeAllPortsInUse));
    return FALSE;
  }

  PSafePtr<MySipEndPoint> sip = GetSipEndPoint();
  const bool registered = !sip.IsNULL() && sip->GetRegistrations().GetRegistrationsCount() > 0;
  const bool bare = number.Find('@') == P_MAX_INDEX;
  if (bare && !registered) {
    SetCallState(CallDisconnected, PString());
    PostToWindow(new GuiRegistrationStateMessage(NotRegistered, TRUE, CodeLoginFirst));
    SetCallState(CallIdle, PString());
    return FALSE;
  }

  PString address = number;
  if (address.Find("sip:") == P_MAX_INDEX)
    address = "sip:" + address;
  if (address.Find('@') == P_MAX_INDEX && registered) {
    PString host;
    int port = 0;
    {
      PWaitAndSignal lock(registrationMutex);
      if (registrarIndex >= registrarList.GetSize())
        registrarIndex = 0;
      if (registrarList.IsEmpty()) {
        Settings* settings = Settings::Instance();
        host = settings != nullptr ? settings->GetSIPRegistrarAddress() : PString();
      } else {
        host = registrarList[registrarIndex];
      }
      port = savedPort;
    }
    if (port != 5060 && host.Find(':') == P_MAX_INDEX)
      host += ":" + PString(port);
    address += "@" + host;
  }

  PTRACE(2, "MakeCall()\tCalling to '" << address << "'");
  unsigned changesBefore;
  {
    PWaitAndSignal lock(callStateMutex);
    // A new call has not connected yet.
    callStartMs = 0;
    callEndMs = 0;
    changesBefore = callStateChanges;
  }
  PString token;
  BOOL placed;
  {
    PlacingCall placing(this);
    placed = SetUpCall("pc:*", address, token, nullptr);
  }
  if (placed) {
    PWaitAndSignal lock(callStateMutex);
    // A far end on a fast path may have rung, answered or failed already.
    if (callStateChanges == changesBefore)
      SetCallState(CallOutgoing, PString());
    else
      PTRACE(3, "MakeCall()\tThe call moved on during its set-up: no outgoing state");
    return TRUE;
  }
  {
    PWaitAndSignal lock(callStateMutex);
    // The failed call's own clear report, when it comes after this, says nothing more.
    if (!token.IsEmpty() && GetCurrentCallToken() == token) {
      SetCurrentCallToken(PString());
      abandonedCallToken = token;
    }
    SetCallState(CallDisconnected, PString());
    PostToWindow(new GuiErrorMessage(484));
    SetCallState(CallIdle, PString());
  }
  PTRACE(2, "MakeCall()\tInvalid address '" << address << "'");
  return FALSE;
}

BOOL MyOpalManager::AnswerCall(BOOL accept, const PString& token) {
  const PString callToken = token.IsEmpty() ? GetCurrentCallToken() : token;
  if (callState.load() != CallIncoming)
    return FALSE;
  PSafePtr<OpalCall> call = FindCallWithLock(callToken, PSafeReference);
  if (call.IsNULL()) {
    SetCallState(CallIdle, PString());
    return FALSE;
  }
  PTRACE(2, "AnswerCall() " << (accept ? "Answer now." : "Reject call."));
  if (!accept) {
    call->Clear(OpalConnection::EndedByRefusal);
    return TRUE;
  }
  PSafePtr<OpalConnection> connection = MyOpalCall::GetMadeConnection(*call, 1);
  auto* soundCard = connection.IsNULL() ? nullptr : dynamic_cast<OpalPCSSConnection*>(&*connection);
  if (soundCard == nullptr) {
    call->Clear(OpalConnection::EndedByAnswerDenied);
    return FALSE;
  }
  SetCallState(CallAnswering, PString());
  soundCard->AcceptIncoming();
  return TRUE;
}

BOOL MyOpalManager::HangupCall(const PString& token) {
  const PString callToken = token.IsEmpty() ? GetCurrentCallToken() : token;
  if (!CanHangupCall(callToken))
    return FALSE;
  PTRACE(2, "HangupCall() Hang up call.");
  ClearCall(callToken, OpalConnection::EndedByLocalUser, nullptr);
  return TRUE;
}

void MyOpalManager::SendUserInput(char tone) {
  PSafePtr<OpalCall> call = FindCallWithLock(GetCurrentCallToken(), PSafeReference);
  if (call.IsNULL())
    return;
  // The digit is not traced: call digits are often PINs.
  PTRACE(2, "MyOpalManager\tSendUserInput('*')");
  PSafePtr<OpalConnection> network = MyOpalCall::GetMadeConnection(*call, 0);
  if (!network.IsNULL() && PIsDescendant(&*network, OpalPCSSConnection))
    network = MyOpalCall::GetMadeConnection(*call, 1);
  if (network.IsNULL()) {
    PTRACE(1, "MyOpalManager\tFailed to SendUserInput as no SIP connection available");
    return;
  }
  // As long as the key's tone the user hears, whichever way the key goes out.
  network->SendUserInputTone(tone, OpalConnection::KeyToneMs);
}

void MyOpalManager::PlayLocalDTMF(const PString& digits) {
  // The keys are not traced: keys pressed in a call are often PINs.
  PTRACE(3, "OpalManager\tPlaying locally DTMF '" << std::string(size_t(digits.GetLength()), '*')
                                                  << "'");
  PSafePtr<OpalCall> call = FindCallWithLock(GetCurrentCallToken(), PSafeReference);
  if (!call.IsNULL()) {
    PSafePtr<OpalPCSSConnection> soundCard = SoundCardConnectionOf(*call);
    if (!soundCard.IsNULL()) {
      PSafePtr<OpalMediaStream> speaker = soundCard->GetMediaStream(1, FALSE);
      OpalTonesGenerator* tones = soundCard->GetTonesGenerator();
      if (!speaker.IsNULL() && speaker->IsOpen() && tones != nullptr && tones->PlayTones(digits))
        return;
    }
  }
  tonePlayer.PlayDTMF(digits.c_str());
}

// ---------------------------------------------------------------------------------------------
// Reports of the library

void MyOpalManager::OnIncomingCall(OpalPCSSConnection& connection) {
  OpalCall& call = connection.GetCall();
  const PString token = call.GetToken();
  const PString remoteParty = connection.GetRemotePartyName();
  PTRACE(1, "Incoming call #" << token << " from " << remoteParty);
  auto* myCall = dynamic_cast<MyOpalCall*>(&call);
  if (myCall == nullptr) {
    PTRACE(1, "Unexpected error: OpalCall is not MyOpalCall inheritance.");
    return;
  }
  const PString current = GetCurrentCallToken();
  if (!IsIdle(PString()) && current != token && IsCallGoingOn(current)) {
    PTRACE(1, "Rejecting incoming call as we are in the call already.");
    call.Clear(OpalConnection::EndedByLocalBusy);
    return;
  }
  if (current == token) {
    PAssertAlways("Multiple INVITE received");
    PTRACE(1, "Error: INVITE with the same call token was received multiple times.");
    return;
  }
  if (!IsIdle(PString()) && !current.IsEmpty() && HasCall(current))
    EndCallBeforeNext(current);

  myCall->SetIncomingCall(true, remoteParty);
  {
    PWaitAndSignal lock(callStateMutex);
    callStartMs = 0;
    callEndMs = 0;
  }
  SetCurrentCallToken(token);

  Settings* settings = Settings::Instance();
  if (settings != nullptr && settings->GetAutoAnswer()) {
    PSafePtr<OpalConnection> network = call.GetOtherPartyConnection(connection);
    if (!network.IsNULL() && IsFromServerInUse(*network)) {
      PTRACE(1, "Answering automatically incoming call #" << token << " from " << remoteParty);
      SetCallState(CallConnected, PString());
      connection.AcceptIncoming();
      return;
    }
    PTRACE(2, "OnIncomingCall()\tNot answered automatically: the call #"
                  << token << " did not come from the registrar or proxy in use");
  }
  SetCallState(CallIncoming, PString());
}

bool MyOpalManager::IsCallGoingOn(const PString& token) const {
  PSafePtr<OpalCall> call = FindCallWithLock(token, PSafeReference);
  if (call.IsNULL() || call->IsClearing())
    return false;
  // A released leg beside two live ones is a leg replaced by a transfer: the call goes on.
  int live = 0;
  int released = 0;
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> connection = call->GetConnection(i, PSafeReference);
    if (connection.IsNULL())
      break;
    if (connection->GetPhase() >= OpalConnection::ReleasingPhase)
      ++released;
    else
      ++live;
  }
  return released == 0 || live >= 2;
}

void MyOpalManager::EndCallBeforeNext(const PString& token) {
  PTRACE(2, "OnIncomingCall()\tThe call #" << token << " is on its way out: ended before the next");
  PWaitAndSignal lock(callStateMutex);
  if (GetCurrentCallToken() != token)
    return;  // its clear report came meanwhile
  endedCallToken = token;
  SetCurrentCallToken(PString());
  callEndMs = PClock::TickMilliseconds();
  SetCallState(CallDisconnected, token);
}

BOOL MyOpalManager::OnOutgoingCallRinging(OpalPCSSConnection& connection) {
  PTRACE(1, "Remote party is ringing for outgoing call #"
                << connection.GetCall().GetToken() << " to " << connection.GetRemotePartyName());
  if (dynamic_cast<MyOpalCall*>(&connection.GetCall()) == nullptr) {
    PTRACE(1, "Unexpected error: OpalCall is not MyOpalCall inheritance.");
    return FALSE;
  }
  SetCallState(CallRinging, PString());
  return TRUE;
}

void MyOpalManager::OnEstablishedCall(OpalCall& call) {
  PTRACE(5, "Established call with " << call.GetPartyB() << " using " << call.GetPartyA());
  if (dynamic_cast<MyOpalCall*>(&call) == nullptr) {
    PTRACE(1, "Unexpected error: call instance is not MyOpalCall inheritance");
    return;
  }
  SetCurrentCallToken(call.GetToken());
  {
    PWaitAndSignal lock(callStateMutex);
    callStartMs = PClock::TickMilliseconds();
    callEndMs = 0;
    if (callStartMs == 0)
      callStartMs = 1;  // 0 means "never connected"
  }
  SetCallState(CallConnected, PString());
}

void MyOpalManager::OnClearedCall(OpalCall& call) {
  PTRACE(1, "Cleared call with " << call.GetPartyB() << " using " << call.GetPartyA());
  if (dynamic_cast<MyOpalCall*>(&call) == nullptr) {
    PTRACE(1, "Unexpected error: call instance is not MyOpalCall inheritance");
    return;
  }
  {
    PWaitAndSignal lock(callStateMutex);
    if (call.GetToken() == abandonedCallToken) {
      abandonedCallToken = PString();
      PTRACE(3, "OnClearedCall()\tThe call failed in its set-up and was reported then");
      return;
    }
    if (call.GetToken() == endedCallToken) {
      endedCallToken = PString();
      PTRACE(3, "OnClearedCall()\tThe call was reported ended when the next one came");
    } else {
      if (call.GetToken() != GetCurrentCallToken() && GetActiveCallCount() > 1)
        return;  // a second call (refused as busy) ends without touching the current one
      SetCurrentCallToken(PString());
      callEndMs = PClock::TickMilliseconds();
      SetCallState(CallDisconnected, call.GetToken());
    }
  }
  PSafePtr<MySipEndPoint> sip = GetSipEndPoint();
  if (!sip.IsNULL())
    sip->ForceRefresh();
}

void MyOpalManager::OnUserInputString(OpalConnection&, const PString& value) {
  // Received only: nothing is passed on. The keys themselves stay out of the trace.
  PTRACE(1, "Received UserInput from remote party: '" << std::string(size_t(value.GetLength()), '*')
                                                      << "'");
}

void MyOpalManager::OnAudioSignalDetected(OpalConnection& connection) {
  PTRACE(3, "OpalManager\tStopping inband ringtone, because audio signal detected from remote "
            "party on connection "
                << connection);
  ringBackPlayer.Stop();
}

bool MyOpalManager::IsFromServerInUse(OpalConnection& network) {
  const PString source = MyOpalCall::GetSignallingAddress(network);
  if (source.IsEmpty())
    return false;
  PIPSocket::Address sourceIp;
  WORD sourcePort = 0;
  if (!OpalTransportAddress(source).GetKnownIpAndPort(sourceIp, sourcePort))
    return false;

  std::vector<PString> servers;
  {
    PWaitAndSignal lock(registrationMutex);
    if (registrarIndex < registrarList.GetSize())
      servers.push_back(ApplyRegistrarPort(registrarList[registrarIndex], savedPort));
  }
  PSafePtr<MySipEndPoint> sip = GetSipEndPoint();
  if (!sip.IsNULL()) {
    const SIPURL proxy = sip->GetProxy();
    if (!proxy.IsEmpty())
      servers.push_back(proxy.GetHostName() + ":" +
                        PString(proxy.GetPort() == 0 ? 5060 : int(proxy.GetPort())));
  }
  // Only what is known: the address the registration found for the server, else the answer the
  // resolver keeps. This runs on the incoming call's thread before it rings, where a look-up
  // would keep the call from the window (and from being answered) for as long as it takes.
  for (const PString& server : servers) {
    SIPURL url("sip:" + server);
    const WORD port = url.GetPort() == 0 ? 5060 : url.GetPort();
    PIPSocket::Address ip;
    WORD at = port;
    PSafePtr<SIPInfo> registration =
        sip.IsNULL() ? PSafePtr<SIPInfo>()
                     : sip->GetRegistrations().FindSIPInfoByTarget(
                           OpalTransportAddress(url.GetHostName(), port, "udp"));
    const bool known = !registration.IsNULL()
                           ? registration->GetRegistrarAddress().GetKnownIpAndPort(ip, at) != FALSE
                           : PNameResolver::Instance().Known(url.GetHostName(), ip);
    if (known && ip == sourceIp && at == sourcePort)
      return true;
  }
  return false;
}
