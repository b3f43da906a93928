/*
 * Carries one party of a call from set-up through ringing and answer to release, and hands most
 * progress events on to its endpoint. The phase is an atomic that only rises, so calls from
 * several threads cannot undo each other, and the thread that moves it is the one that reports the
 * step. Set-up either routes the call onward, for the call's first connection, or asks how to
 * answer. Release runs once, on a thread of its own that holds the connection until the streams
 * are closed and the endpoint has been told. The party names have a lock of their own, apart from
 * the phase and release state.
 */
#include "opal/connection.h"

#include <ostream>

#include "opal/call.h"
#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "ptlib/natmethod.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"
#include "rtp/rtpudp.h"

namespace {

// Indexed directly by the enum value, so the names must stay in the order of the enum in the
// header.
const char* const kPhaseNames[] = {"UninitialisedPhase", "SetUpPhase",       "AlertingPhase",
                                   "ConnectedPhase",     "EstablishedPhase", "ReleasingPhase",
                                   "ReleasedPhase"};

const char* const kEndReasonNames[] = {"EndedByLocalUser",
                                       "EndedByNoAccept",
                                       "EndedByAnswerDenied",
                                       "EndedByRemoteUser",
                                       "EndedByRefusal",
                                       "EndedByNoAnswer",
                                       "EndedByCallerAbort",
                                       "EndedByTransportFail",
                                       "EndedByConnectFail",
                                       "EndedByGatekeeper",
                                       "EndedByNoUser",
                                       "EndedByNoBandwidth",
                                       "EndedByCapabilityExchange",
                                       "EndedByCallForwarded",
                                       "EndedBySecurityDenial",
                                       "EndedByLocalBusy",
                                       "EndedByLocalCongestion",
                                       "EndedByRemoteBusy",
                                       "EndedByRemoteCongestion",
                                       "EndedByUnreachable",
                                       "EndedByNoEndPoint",
                                       "EndedByOffline",
                                       "EndedByTemporaryFailure",
                                       "EndedByQ931Cause",
                                       "EndedByDurationLimit",
                                       "EndedByInvalidConferenceID",
                                       "EndedByNoSoundDevice"};

const char* const kUserInputModeNames[] = {
    "SendUserInputAsQ931",    "SendUserInputAsString",          "SendUserInputAsTone",
    "SendUserInputAsRFC2833", "SendUserInputAsSeparateRFC2833", "SendUserInputAsProtocolDefault"};

// These catch a name missing after an enum has grown, but not two names in the wrong order, since
// only the counts are compared.
static_assert(PARRAYSIZE(kPhaseNames) == OpalConnection::NumPhases, "phase names");
static_assert(PARRAYSIZE(kEndReasonNames) == OpalConnection::NumCallEndReasons, "end reason names");
static_assert(PARRAYSIZE(kUserInputModeNames) == OpalConnection::NumSendUserInputModes,
              "mode names");

// Set on a release thread: waiting there for a release could wait for the thread itself.
thread_local bool tl_onReleaseThread = false;

}  // namespace

const char* OpalConnection::GetPhaseName(Phases p) {
  if (p >= UninitialisedPhase && p < NumPhases)
    return kPhaseNames[p];
  return "<Unknown phase>";
}

PString OpalConnection::GetCallEndReasonName(CallEndReason reason) {
  // NumCallEndReasons, the value of a connection with no reason yet, falls outside the range and
  // prints as "<EndReason 27>".
  if (reason >= EndedByLocalUser && reason < NumCallEndReasons)
    return kEndReasonNames[reason];
  return psprintf("<EndReason %u>", unsigned(reason));
}

const char* OpalConnection::GetSendUserInputModeName(SendUserInputModes mode) {
  if (mode >= SendUserInputAsQ931 && mode < NumSendUserInputModes)
    return kUserInputModeNames[mode];
  return "<Unknown mode>";
}

std::ostream& operator<<(std::ostream& strm, OpalConnection::Phases phase) {
  return strm << OpalConnection::GetPhaseName(phase);
}

std::ostream& operator<<(std::ostream& strm, OpalConnection::CallEndReason reason) {
  return strm << OpalConnection::GetCallEndReasonName(reason);
}

std::ostream& operator<<(std::ostream& strm, OpalConnection::SendUserInputModes mode) {
  return strm << OpalConnection::GetSendUserInputModeName(mode);
}

// Runs OnReleased, holding the connection meanwhile.
class OpalConnection::ReleaseThread : public PThread {
  PCLASSINFO(ReleaseThread, PThread);

public:
  // The safe pointer is taken here, on the thread that calls Release, so the connection is already
  // held before the new thread runs. The manager is kept as a separate reference because Main
  // needs it after letting go of the connection.
  explicit ReleaseThread(OpalConnection& connection)
      : PThread(65536, AutoDeleteThread, NormalPriority, "OnRelease:%x"), connection(&connection),
        manager(connection.endpoint.GetManager()) {}
  void Main() override {
    // The manager is told of the end even when the pointer is null, so each InternalReleaseStarted
    // in Release gets its InternalReleaseEnded.
    if (!connection.IsNULL())
      connection->ReleaseThreadMain();
    connection = nullptr;  // may delete the connection: nothing of it is touched after this
    // Only now may the manager's destruction go on: deleting the connection lets go of its
    // endpoint and call and deletes its timers, all of which the manager's end takes down.
    manager.InternalReleaseEnded();
  }

private:
  PSafePtr<OpalConnection> connection;
  OpalManager& manager;
};

// The input mode and the local names are copied from the endpoint's defaults now; setting them
// later changes this connection only.
OpalConnection::OpalConnection(OpalCall& call, OpalEndPoint& ep, const PString& token)
    : ownerCall(call), endpoint(ep), callToken(token), sendUserInputMode(ep.GetSendUserInputMode()),
      localPartyName(ep.GetDefaultLocalPartyName()), displayName(ep.GetDefaultDisplayName()) {
  // The call and the endpoint live at least as long as their connections do, so GetCall and
  // GetEndPoint stay valid.
  callReferenced = call.SafeReference();
  // Both results are kept so that the destructor gives back only the references that were really
  // obtained.
  endpointReferenced = ep.SafeReference();
  // Made for every connection, which is why SendUserInputTone and ReleaseThreadMain use the
  // handler without a null check.
  rfc2833Handler = std::make_unique<OpalRFC2833Proto>(PCREATE_NOTIFIER(OnUserInputInlineRFC2833));
  PTRACE(3, "OpalCon\tCreated connection " << *this);
  // The connection joins its call only when its creator hands it to the endpoint
  // (OpalEndPoint::AddConnection): from here, another party's release would reach a connection
  // whose own class is not built yet.
}

OpalConnection::~OpalConnection() {
  // Closing a source closes its patch and waits for the patch thread; a sink only leaves the
  // other party's patch, which may run on, so this connection's filters are taken off it. Then
  // no filter below can be running or be called again.
  OpalConnection::RemoveMediaStreams();
  // After a normal release the filters are already off; this covers a connection deleted without
  // one. It must come before the resets below, which destroy the objects the filters call.
  RemovePatchFilters();
  silenceDetector.reset();
  echoCanceler.reset();
  rfc2833Handler.reset();
  tonesGenerator.reset();
  signalDetector.reset();
  PTRACE(3, "OpalCon\tDeleted connection " << callToken);
  // The references go last: once they are dropped the call or the endpoint may disappear, so
  // nothing after this may use ownerCall or endpoint.
  if (endpointReferenced)
    endpoint.SafeDereference();
  if (callReferenced)
    ownerCall.SafeDereference();
}

void OpalConnection::PrintOn(std::ostream& strm) const {
  strm << ownerCall << "-EP<" << endpoint.GetPrefixName() << ">[" << callToken << ']';
}

// Picks the ports in up to two searches. With a base of 5000, a maximum of 5100 and a next port of
// 5010, the first tries 5010 to 5100, with the NAT method if there is one, and the second tries
// 5000 to 5009 without it. The QOS argument is ignored.
RTP_Session* OpalConnection::CreateSession(const OpalTransport& transport, unsigned sessionID,
                                           RTP_QOS*) {
  PIPSocket::Address localIP;
  if (!transport.GetLocalAddress().GetIpAddress(localIP)) {
    PTRACE(1, "OpalCon\tNo RTP session " << sessionID << " on " << transport
                                         << ": its local address is no IP address");
    return nullptr;
  }
  PIPSocket::Address remoteIP;
  transport.GetRemoteAddress().GetIpAddress(remoteIP);  // stays the any address without one

  OpalManager& manager = endpoint.GetManager();
  PSafePtr<PNatMethod> natMethod = manager.GetKnownNatMethod(remoteIP);
  BYTE tos = manager.GetRtpIpTypeofService();
  auto* session = new RTP_UDP(sessionID);
  WORD first = manager.GetNextRtpPort();
  BOOL opened = session->Open(localIP, first, manager.GetRtpIpPortMax(), tos, natMethod);
  // Sessions take the range in turn: a search that started above its base may find a pair
  // below.
  WORD base = manager.GetRtpIpPortBase();
  // A pair needs two ports below the start: with first equal to base + 1 only one is left, so no
  // second search is made. A base of 0 rules it out too.
  if (!opened && base != 0 && first > base + 1)
    opened = session->Open(localIP, base, WORD(first - 1), tos);
  if (!opened) {
    PTRACE(1, "OpalCon\tNo RTP session " << sessionID << " on " << localIP
                                         << ": no pair of ports in " << base << '-'
                                         << manager.GetRtpIpPortMax());
    // Ownership passes to the caller only on success, so a session that could not open is deleted
    // here.
    delete session;
    return nullptr;
  }
  return session;
}

BOOL OpalConnection::SetPhase(Phases newPhase) {
  Phases old = phase.load();
  // A failed exchange reloads old, so the test runs again against the phase another thread has
  // just set. If a release gets to ReleasingPhase first, a competing move to ConnectedPhase ends
  // the loop and returns FALSE, as does a move to the current phase.
  while (newPhase > old) {
    if (phase.compare_exchange_weak(old, newPhase)) {
      PTRACE(3, "OpalCon\tSetPhase from " << old << " to " << newPhase << " for " << *this);
      return TRUE;
    }
  }
  return FALSE;
}

void OpalConnection::SetCallEndReason(CallEndReason reason) {
  if (reason < EndedByLocalUser || reason >= NumCallEndReasons)
    return;
  CallEndReason none = NumCallEndReasons;
  // Only the first reason replaces the "none" value. The call is still told of every valid reason
  // below, whether or not this connection kept it.
  if (callEndReason.compare_exchange_strong(none, reason))
    PTRACE(3, "OpalCon\tCall end reason for " << *this << " set to " << reason);
  ownerCall.SetCallEndReason(reason);
}

// Safe to repeat: once set-up has begun, a further call only reports whether the connection is
// still short of release. On failure the release is merely started, so FALSE can return while
// OnReleased is still running on its thread.
BOOL OpalConnection::SetUpConnection() {
  if (GetPhase() >= SetUpPhase)
    return GetPhase() < ReleasingPhase;
  SetPhase(SetUpPhase);
  if (!OnSetUpConnection()) {
    Release(EndedByNoAccept);
    return FALSE;
  }
  // The position in the call's list decides the role: the connection at index 0 originates and
  // looks for another party, any other one answers.
  PSafePtr<OpalConnection> first = ownerCall.GetConnection(0, PSafeReference);
  if (first == this) {
    SetOriginating(TRUE);
    if (!OnIncomingConnection()) {
      PTRACE(2, "OpalCon\tNo other party for " << *this);
      Release(EndedByNoUser);
      return FALSE;
    }
    return ownerCall.OnSetUp(*this);
  }
  AnsweringCall(OnAnswerCall(GetRemotePartyName()));
  // The answer may have been a refusal, in which case AnsweringCall has already started the
  // release and this gives FALSE.
  return GetPhase() < ReleasingPhase;
}

BOOL OpalConnection::OnSetUpConnection() {
  return endpoint.OnSetUpConnection(*this);
}

BOOL OpalConnection::OnIncomingConnection() {
  return endpoint.OnIncomingConnection(*this);
}

// Called for ringing reported from the far side, so it does not call OnAlerting itself;
// AnsweringCall does that when this party is the one ringing. A name that arrives once the phase
// is AlertingPhase or later is not stored.
BOOL OpalConnection::SetAlerting(const PString& calleeName, BOOL) {
  if (GetPhase() >= AlertingPhase)
    return GetPhase() < ReleasingPhase;
  if (!calleeName.IsEmpty())
    SetRemotePartyName(calleeName);
  SetPhase(AlertingPhase);
  return TRUE;
}

void OpalConnection::OnAlerting() {
  endpoint.OnAlerting(*this);
}

OpalConnection::AnswerCallResponse OpalConnection::OnAnswerCall(const PString& callerName) {
  return endpoint.OnAnswerCall(*this, callerName);
}

void OpalConnection::AnsweringCall(AnswerCallResponse response) {
  PTRACE(3, "OpalCon\tAnswering call " << *this << " with " << unsigned(response));
  switch (response) {
    case AnswerCallDenied: Release(EndedByAnswerDenied); break;
    case AnswerCallNow: SetConnected(); break;
    case AnswerCallPending:
    case AnswerCallAlertWithMedia:
      // Ringing is reported only if the phase really moved, so a repeated pending answer, or one
      // after the connection was made, reports nothing.
      if (SetPhase(AlertingPhase))
        OnAlerting();
      break;
    default:  // deferred: the application answers later
      break;
  }
}

BOOL OpalConnection::SetConnected() {
  if (GetPhase() >= ConnectedPhase)
    return GetPhase() < ReleasingPhase;
  // Two threads may both pass the check above, but only the one that moves the phase goes on, so
  // OnConnected is called once. FALSE here means another thread got to this phase or a later one
  // first.
  if (!SetPhase(ConnectedPhase))
    return FALSE;
  OnConnected();
  return TRUE;
}

void OpalConnection::OnConnected() {
  endpoint.OnConnected(*this);
}

void OpalConnection::OnEstablished() {
  endpoint.OnEstablished(*this);
}

void OpalConnection::Release(CallEndReason reason) {
  // The exchange lets exactly one caller through, however many threads release at once; the
  // reasons of later callers are dropped.
  if (releaseStarted.exchange(true)) {
    PTRACE(4, "OpalCon\tAlready released " << *this);
    return;
  }
  // Set before the phase moves, so whoever sees ReleasingPhase also finds a reason.
  SetCallEndReason(reason);
  PTRACE(3, "OpalCon\tReleasing " << *this << " with " << GetCallEndReason());
  SetPhase(ReleasingPhase);
  // The manager must count this release before the thread can run, or the thread could report its
  // end before its start.
  endpoint.GetManager().InternalReleaseStarted();
  (new ReleaseThread(*this))->Resume();
}

void OpalConnection::ReleaseThreadMain() {
  // Set before OnReleased, because code called from there may itself call ClearCallSynchronous.
  tl_onReleaseThread = true;
  OnReleased();
  // The streams are closed and the filters taken off every patch, so no tone event comes any
  // more. A tone's end timer still pending would call this connection's hooks from the timer
  // thread, maybe while the connection is being destroyed (its own class already gone): a
  // released connection reports no tone.
  RemovePatchFilters();
  rfc2833Handler->StopTimers();
  // Set before the signal, so a waiter that wakes finds it true and leaves its loop.
  releaseFinished = true;
  releaseDone.Signal();
}

// The streams are closed before the endpoint hears of the release, so it is told of a connection
// whose media has already stopped.
void OpalConnection::OnReleased() {
  PTRACE(3, "OpalCon\tOnReleased " << *this);
  CloseMediaStreams();
  SetPhase(ReleasedPhase);
  endpoint.OnReleased(*this);
}

void OpalConnection::ClearCallSynchronous(CallEndReason reason) {
  // The release thread drops its own hold when it is done; without this one the connection could
  // be deleted while the loop below still reads its members.
  PSafePtr<OpalConnection> hold(this);
  Release(reason);
  // The flag belongs to the thread, not to one connection, so clearing another connection from a
  // release thread does not wait either.
  if (tl_onReleaseThread)
    return;
  // The flag decides and the signal only shortens the wait: a waiter that misses it looks again
  // after 100 ms.
  while (!releaseFinished.load())
    releaseDone.Wait(100);
  releaseDone.Signal();  // for another waiter
}

// This and the four methods below refuse in the base class; a connection type that supports
// forwarding, transfer or hold overrides them.
BOOL OpalConnection::ForwardCall(const PString&) {
  return FALSE;
}

BOOL OpalConnection::TransferConnection(const PString&, const PString&) {
  return FALSE;
}

BOOL OpalConnection::HoldConnection() {
  return FALSE;
}

BOOL OpalConnection::RetrieveConnection() {
  return FALSE;
}

BOOL OpalConnection::IsConnectionOnHold() {
  return FALSE;
}

void OpalConnection::SetSendUserInputMode(SendUserInputModes mode) {
  if (mode >= SendUserInputAsQ931 && mode < NumSendUserInputModes)
    sendUserInputMode = mode;
}

BOOL OpalConnection::SendUserInputString(const PString& value) {
  BOOL ok = !value.IsEmpty();
  // The send stands left of the &&, so a failed key does not stop the rest: if '2' fails in "12#",
  // '#' is still sent and the result is FALSE. An empty string also gives FALSE.
  for (char c : value)
    ok = SendUserInputTone(c, 0) && ok;
  return ok;
}

BOOL OpalConnection::SendUserInputTone(char tone, unsigned duration) {
  return rfc2833Handler->SendTone(tone, duration == 0 ? KeyToneMs : duration);
}

void OpalConnection::OnUserInputString(const PString& value) {
  endpoint.OnUserInputString(*this, value);
}

void OpalConnection::OnUserInputTone(char tone, unsigned duration) {
  endpoint.OnUserInputTone(*this, tone, int(duration));
}

// Durations arrive in timestamp units of the 8000 Hz clock, 8 to a millisecond, so an end with 800
// is reported as 100 ms.
void OpalConnection::OnUserInputInlineRFC2833(OpalRFC2833Info& info, INT) {
  // Starts carry no duration; the report that matters is the end.
  if (!info.IsToneStart())
    OnUserInputTone(info.GetTone(), info.GetDuration() / 8);
}

void OpalConnection::OnAudioSignalDetected() {
  endpoint.OnAudioSignalDetected(*this);
}

// The returned string is constructed before the lock is released, so a setter on another thread
// cannot change the name halfway through. The other name accessors follow the same pattern.
PString OpalConnection::GetLocalPartyName() const {
  PWaitAndSignal lock(partyMutex);
  return localPartyName;
}

void OpalConnection::SetLocalPartyName(const PString& name) {
  PWaitAndSignal lock(partyMutex);
  localPartyName = name;
}

PString OpalConnection::GetDisplayName() const {
  PWaitAndSignal lock(partyMutex);
  return displayName;
}

void OpalConnection::SetDisplayName(const PString& name) {
  PWaitAndSignal lock(partyMutex);
  displayName = name;
}

PString OpalConnection::GetRemotePartyName() const {
  PWaitAndSignal lock(partyMutex);
  return remotePartyName;
}

void OpalConnection::SetRemotePartyName(const PString& name) {
  PWaitAndSignal lock(partyMutex);
  remotePartyName = name;
}

PString OpalConnection::GetRemotePartyNumber() const {
  PWaitAndSignal lock(partyMutex);
  return remotePartyNumber;
}

void OpalConnection::SetRemotePartyNumber(const PString& number) {
  PWaitAndSignal lock(partyMutex);
  remotePartyNumber = number;
}

PString OpalConnection::GetRemotePartyAddress() const {
  PWaitAndSignal lock(partyMutex);
  return remotePartyAddress;
}

void OpalConnection::SetRemotePartyAddress(const PString& address) {
  PWaitAndSignal lock(partyMutex);
  remotePartyAddress = address;
}

// Only the call's first connection has a destination, since it is the one that routes the call
// onward; for the others this is empty.
PString OpalConnection::GetDestinationAddress() {
  PSafePtr<OpalConnection> first = ownerCall.GetConnection(0, PSafeReference);
  return first == this ? ownerCall.GetPartyB() : PString();
}
