/*
 * Runs the client side of one SIP request, from filling in its headers to releasing whoever waits
 * for its end. Start enters the transaction with its owner, sends it and arms two timers; after
 * that, responses, timer notifiers, SendCANCEL and SetTerminated move a single state forward under
 * stateMutex. They choose the step under the lock and send, or report to the owner, after
 * releasing it, because Send, Terminate and the constructor of a CANCEL take that mutex
 * themselves. A CANCEL is a second transaction on the same transport, started by the INVITE it
 * cancels.
 */
#include "sip/siptransaction.h"

#include <ostream>

#include "ptlib/guid.h"
#include "ptlib/ptrace.h"
#include "sip/sipauth.h"

namespace {

// Indexed by enum value, so the order must follow States; a state added there without a name here
// would leave a null entry for GetStateName to return.
const char* const StateNames[SIPTransaction::NumStates] = {"NotStarted",
                                                           "Trying",
                                                           "Proceeding",
                                                           "Cancelling",
                                                           "Completed",
                                                           "Terminated_Success",
                                                           "Terminated_Timeout",
                                                           "Terminated_RetriesExceeded",
                                                           "Terminated_TransportError",
                                                           "Terminated_Cancelled"};

// Returns the dialogue by value so that the delegating constructor can fetch it in its
// initialiser: the request URI goes to the base class before any constructor body runs.
SIPTransactionOwner::Dialog DialogOf(SIPTransactionOwner& leg) {
  SIPTransactionOwner::Dialog dialog;
  leg.GetDialog(dialog);
  return dialog;
}

PString NewTag() {
  PString tag = PGloballyUniqueID().AsString();
  // Without its hyphens the GUID text serves both as a From tag and as the tail of a Via branch.
  tag.Replace("-", "", TRUE);
  return tag;
}

// The CANCEL of an INVITE (RFC 3261 9.1): request URI, Call-ID, From, To, Route and the CSeq
// number of the INVITE, its top Via (same branch), sent where the INVITE went. Its responses end
// it and go no further: the INVITE's own final response tells the owner how the cancel went.
class SIPCancel : public SIPTransaction {
  PCLASSINFO(SIPCancel, SIPTransaction);

public:
  // The INVITE must have been started, since Start writes the Via copied here and records the
  // addresses. Reading those addresses takes the INVITE's mutex, so the caller must not hold it.
  // Because this request already has a Via, its own Start makes no new branch.
  SIPCancel(SIPTransaction& invite)
      : SIPTransaction(invite.GetOwner(), *invite.GetTransport(), Method_CANCEL, invite.GetURI()) {
    const SIPMIMEInfo& from = invite.GetMIME();
    PStringList via = from.GetViaList();
    if (!via.IsEmpty())
      GetMIME().SetVia(via[0]);
    for (const char* name : {"From", "To", "Call-ID"})
      GetMIME().Set(name, from.Get(name));
    // An INVITE numbered 7 gives "7 CANCEL". A fresh number from the owner would keep the server
    // from matching the two.
    GetMIME().SetCSeq(PString(from.GetCSeqIndex()) + " CANCEL");
    PStringList route = from.GetRoute();
    if (!route.IsEmpty())
      GetMIME().SetRoute(route);
    GetMIME().SetMaxForwards(70);
    PString agent = from.GetUserAgent();
    if (!agent.IsEmpty())
      GetMIME().SetUserAgent(agent);
    SetAddresses(invite.GetLocalAddress(), invite.GetRemoteAddress());
  }

  BOOL OnReceivedResponse(SIP_PDU& response) override {
    HandleResponse(response);
    ResponseHandled();
    return TRUE;
  }
};

}  // namespace

// The range check keeps a value cast from an arbitrary integer from indexing outside the table.
const char* SIPTransaction::GetStateName(States state) {
  return state >= NotStarted && state < NumStates ? StateNames[state] : "<unknown>";
}

std::ostream& operator<<(std::ostream& strm, SIPTransaction::States state) {
  return strm << SIPTransaction::GetStateName(state);
}

// Both safe pointers are taken for the whole life of the transaction, so the plain owner reference
// and the transport stay usable from timer notifiers. The timers get their notifiers here but do
// not run until Start.
SIPTransaction::SIPTransaction(SIPTransactionOwner& owner_, OpalTransport& transport_,
                               Methods method, const SIPURL& uri)
    : SIP_PDU(method, uri), owner(owner_),
      ownerReference(&owner_.GetTransactionOwnerObject(), PSafeReference),
      transport(&transport_, PSafeReference) {
  retryTimer.SetNotifier(PCREATE_NOTIFIER(OnRetry));
  completionTimer.SetNotifier(PCREATE_NOTIFIER(OnTimeout));
}

SIPTransaction::SIPTransaction(SIPTransactionOwner& leg, OpalTransport& transport_, Methods method)
    : SIPTransaction(leg, transport_, method, DialogOf(leg)) {}

SIPTransaction::SIPTransaction(SIPTransactionOwner& leg, OpalTransport& transport_, Methods method,
                               const SIPTransactionOwner::Dialog& dialog)
    : SIPTransaction(leg, transport_, method, dialog.requestURI) {
  SIPMIMEInfo& mime = GetMIME();
  mime.SetFrom(dialog.from);
  mime.SetTo(dialog.to);
  mime.SetCallID(dialog.callID);
  // Each construction draws a number from the leg, so a request that is built and then not started
  // still uses one up.
  mime.SetCSeq(PString(leg.GetNextCSeq()) + " " + GetMethodName(method));
  if (!dialog.routeSet.IsEmpty())
    mime.SetRoute(dialog.routeSet);
  mime.SetMaxForwards(70);
  mime.SetContact(leg.GetContactURL(transport_, dialog.localUser));
  PString agent = leg.GetUserAgent();
  if (!agent.IsEmpty())
    mime.SetUserAgent(agent);
}

SIPTransaction::~SIPTransaction() {
  // A notifier that is running holds a reference, so none can be running for a deleted object
  // that was counted; for one that its creator deletes, wait for it here.
  retryTimer.Stop(TRUE);
  completionTimer.Stop(TRUE);
  PTRACE(5,
         "SIP\tTransaction " << GetMethodName(GetMethod()) << ' ' << transactionID << " deleted");
}

// For requests outside a dialogue: a tag on To would claim a dialogue that does not exist yet, so
// it is removed, while From keeps its tag if it has one. Each call draws a new CSeq number from
// the owner.
void SIPTransaction::SetRequestHeaders(const SIPURL& to, const SIPURL& from, const PString& callID,
                                       const PString& contactUser) {
  SIPMIMEInfo& mime = GetMIME();
  SIPURL fromURL = from;
  if (!fromURL.HasParameter("tag"))
    fromURL.SetParameter("tag", NewTag());
  SIPURL toURL = to;
  toURL.RemoveParameter("tag");
  mime.SetTo(toURL.AsQuotedString());
  mime.SetFrom(fromURL.AsQuotedString());
  mime.SetCallID(callID);
  mime.SetCSeq(PString(owner.GetNextCSeq()) + " " + GetMethodName(GetMethod()));
  mime.SetMaxForwards(70);
  if (!transport.IsNULL())
    mime.SetContact(owner.GetContactURL(*transport, contactUser));
  PString agent = owner.GetUserAgent();
  if (!agent.IsEmpty())
    mime.SetUserAgent(agent);
}

void SIPTransaction::SetAddresses(const OpalTransportAddress& local,
                                  const OpalTransportAddress& remote) {
  std::lock_guard<std::mutex> lock(stateMutex);
  localAddress = local;
  remoteAddress = remote;
}

// The state is checked first, but becomes Trying only when the headers are complete and the
// identifier is known. The mutex is released in between because GetLocalAddress and
// GetRemoteAddress lock it again.
BOOL SIPTransaction::Start() {
  if (transport.IsNULL()) {
    PTRACE(2, "SIP\tCannot start transaction without a transport");
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state != NotStarted) {
      PTRACE(2, "SIP\tTransaction " << transactionID << " already started");
      return FALSE;
    }
    if (localAddress.IsEmpty())
      localAddress = transport->GetLocalAddress();
    if (remoteAddress.IsEmpty())
      remoteAddress = transport->GetRemoteAddress();
  }

  SIPAuthentication* auth = owner.GetTransactionAuthentication();
  // Done before the first Send, so that the first transmission already carries what Authorise
  // adds.
  if (auth != nullptr && auth->IsValid())
    auth->Authorise(*this);

  SIPMIMEInfo& mime = GetMIME();
  if (!mime.Contains("Via")) {
    PString host;
    WORD port = 0;
    GetLocalAddress().GetIpAndPort(host, port);
    PIPSocket::Address ip(host);
    if (!ip.IsValid() || ip.IsAny()) {
      // Bound to every interface: name the interface the host is known by.
      PIPSocket::Address hostIP;
      if (PIPSocket::GetHostAddress(hostIP))
        host = hostIP.AsString();
    }
    PString via = PString("SIP/2.0/") + (transport->IsReliable() ? "TCP " : "UDP ") + host;
    if (port != 0)
      via += ":" + PString(port);
    via += ";branch=z9hG4bK" + NewTag() + ";rport";
    mime.SetVia(via);
  }

  PString id = GetTransactionID();
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    transactionID = id;
    state = Trying;
    retransmissions = 0;
    retryInterval = owner.GetRetryTimeoutMin();
  }
  // Entered before sending, since the owner finds the transaction for a response in this
  // dictionary and an answer can arrive while Send is still returning.
  owner.AddTransaction(*this);

  PTRACE(3, "SIP\tTransaction " << id << " started: " << *this << " to " << GetRemoteAddress());
  {
    // Armed before the send as well: a fast response may set this timer to the clean-up time or
    // stop it, and arming it afterwards would overwrite that.
    std::lock_guard<std::mutex> lock(stateMutex);
    completionTimer =
        GetMethod() == Method_INVITE ? owner.GetInviteTimeout() : owner.GetNonInviteTimeout();
  }

  if (!Send()) {
    PTRACE(1, "SIP\tTransaction " << id << " could not be sent: " << transport->GetErrorText());
    Terminate(Terminated_TransportError, false);
    return FALSE;
  }

  // The retransmission interval counts from the send; an answer may already have come.
  std::lock_guard<std::mutex> lock(stateMutex);
  if (state == Trying && !transport->IsReliable())
    retryTimer = retryInterval;
  return TRUE;
}

// Copies the addresses under the lock and writes without it, so a slow transport does not block
// responses or timers. The text is built anew for every transmission, so changing the request
// after Start would change its retransmissions too.
BOOL SIPTransaction::Send() {
  OpalTransportAddress local, remote;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    local = localAddress;
    remote = remoteAddress;
  }
  std::string data;
  Build(data);
  return transport->WriteTo(data.data(), PINDEX(data.size()), remote, local);
}

// Has an effect only before the start. The flag is not cleared again, and Start does not look at
// it, so whoever finds the address simply calls Start.
void SIPTransaction::WaitForAddress() {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (state == NotStarted)
    waitingForAddress = true;
}

BOOL SIPTransaction::WaitForCompletion() {
  bool start;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Only the decision is made under the lock, as Start takes the same mutex.
    start = state == NotStarted && !waitingForAddress;
  }
  if (start && !Start())
    return FALSE;
  std::unique_lock<std::mutex> lock(stateMutex);
  // Other state changes notify too, so the predicate waits for the two flags: finalHandled comes
  // from ResponseHandled, endHandled from Terminate.
  stateChanged.wait(lock, [this] { return finalHandled || endHandled; });
  // Completed counts as success whatever the final status was, so a request answered with 486
  // gives TRUE here; GetFinalStatusCode tells the difference.
  return state <= Terminated_Success;
}

void SIPTransaction::SetTerminated(States newState) {
  Terminate(newState, true);
}

// The common end of a transaction. The first caller to get past the state check does the work, so
// a timeout racing with SetTerminated removes the entry and reports a failure once.
void SIPTransaction::Terminate(States newState, bool report) {
  if (newState < Terminated_Success || newState >= NumStates)
    return;
  States oldState;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state >= Terminated_Success)
      return;
    oldState = state;
    state = newState;
    // Stopped without waiting: OnRetry and OnTimeout need this mutex and may themselves be the
    // caller, so waiting for them here would deadlock.
    retryTimer.Stop(FALSE);
    completionTimer.Stop(FALSE);
  }
  PTRACE(newState == Terminated_Success ? 4 : 2,
         "SIP\tTransaction " << transactionID << ' ' << GetMethodName(GetMethod())
                             << " ended: " << oldState << " -> " << newState);
  // A transaction that never started is not in the dictionary and its owner hears nothing, but its
  // waiters are still released below; that is how a failed address lookup can end a
  // WaitForCompletion.
  if (oldState != NotStarted)
    owner.RemoveTransaction(*this);
  if (report && oldState != NotStarted &&
      (newState == Terminated_Timeout || newState == Terminated_RetriesExceeded ||
       newState == Terminated_TransportError))
    owner.OnTransactionFailed(*this);

  // Waiters wake once the owner has been told.
  std::lock_guard<std::mutex> lock(stateMutex);
  endHandled = true;
  stateChanged.notify_all();
}

// Moving to Cancelling makes a second call return FALSE, so one INVITE gets at most one CANCEL.
BOOL SIPTransaction::SendCANCEL() {
  bool sendNow;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (GetMethod() != Method_INVITE || (state != Trying && state != Proceeding))
      return FALSE;
    // While the INVITE is still Trying, no CANCEL may go out. OnRetry keeps retransmitting the
    // INVITE, and HandleResponse starts the CANCEL at the first provisional response.
    sendNow = state == Proceeding;
    state = Cancelling;
    cancelRequested = true;
    cancelSent = sendNow;
    if (sendNow)  // RFC 3261 9.1: give up on the final response after Timer B
      completionTimer = owner.GetInviteTimeout();
    stateChanged.notify_all();
  }
  PTRACE(3, "SIP\tCancelling INVITE " << transactionID << (sendNow ? "" : " once it is answered"));
  if (sendNow)
    StartCancel();
  return TRUE;
}

// Must be called without stateMutex, which the SIPCancel constructor takes through the address
// getters. Both callers set cancelSent first, so this runs once for an INVITE. The cancel member
// keeps a reference to the new transaction.
void SIPTransaction::StartCancel() {
  PSafePtr<SIPTransaction> request = new SIPCancel(*this);
  request->safeAutoDelete = TRUE;
  if (!request->Start())
    PTRACE(2, "SIP\tCould not send CANCEL for " << transactionID);
  std::lock_guard<std::mutex> lock(stateMutex);
  cancel = request;
}

// Changes state and timers only; the caller passes the response to the owner when this returns
// TRUE. Codes below 200 are provisional, the rest final.
BOOL SIPTransaction::HandleResponse(const SIP_PDU& response) {
  int code = response.GetStatusCode();
  bool sendCancel = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state == NotStarted || state >= Terminated_Success)
      return FALSE;

    if (code < 200) {
      if (state == Completed)
        return FALSE;  // a late provisional response
      // Cancelling is left as it is, so a cancelled INVITE does not fall back to Proceeding.
      if (state == Trying)
        state = Proceeding;
      if (GetMethod() == Method_INVITE) {
        retryTimer.Stop(FALSE);
        // The postponed CANCEL: setting cancelSent here keeps a second provisional response, such
        // as 180 after 100, from sending another. The completion timer restarts to limit the wait
        // for the final response.
        if (cancelRequested && !cancelSent) {
          cancelSent = true;
          sendCancel = true;
          completionTimer = owner.GetInviteTimeout();
        } else if (!cancelRequested) {
          // The called party may ring for as long as it likes, so Timer B no longer applies.
          completionTimer.Stop(FALSE);
        }
      } else if (!transport->IsReliable()) {
        retryInterval = owner.GetRetryTimeoutMax();
        retryTimer = retryInterval;
      }
      stateChanged.notify_all();
    } else if (state == Completed) {
      // A retransmitted final response: an INVITE's goes on to the owner, which acknowledges it
      // again; any other is absorbed here.
      return GetMethod() == Method_INVITE;
    } else {
      // Reached from Trying, Proceeding or Cancelling. If the final response is the first one, a
      // postponed CANCEL is not sent at all, as there is nothing left to cancel.
      state = Completed;
      finalStatus = code;
      retryTimer.Stop(FALSE);
      completionTimer = owner.GetPduCleanUpTimeout();
      stateChanged.notify_all();
    }
  }
  if (sendCancel)
    StartCancel();
  return TRUE;
}

BOOL SIPTransaction::OnReceivedResponse(SIP_PDU& response) {
  PTRACE(3, "SIP\tTransaction " << GetTransactionIdentifier() << " received " << response);
  // The reference keeps the object alive through the owner's callback, which may end the
  // transaction; it is given back after the last use of a member.
  if (!SafeReference())
    return FALSE;
  BOOL forward = HandleResponse(response);
  if (forward)
    owner.OnReceivedResponse(*this, response);
  ResponseHandled();
  SafeDereference();
  return forward;
}

void SIPTransaction::ResponseHandled() {
  // Waiters wake once the owner has seen the final response, not before.
  std::lock_guard<std::mutex> lock(stateMutex);
  // Tests for Completed or later because the owner may already have ended the transaction from
  // inside its callback.
  if (state >= Completed && !finalHandled) {
    finalHandled = true;
    stateChanged.notify_all();
  }
}

void SIPTransaction::OnRetry(PTimer&, INT) {
  if (!SafeReference())
    return;  // being deleted
  States fail = NotStarted;
  bool resend = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    // A timer that fired just as a response came in still gets here. An INVITE in Proceeding, a
    // CANCEL already sent or a final response then makes this expiry do nothing.
    bool retransmitting = state == Trying ||
                          (state == Proceeding && GetMethod() != Method_INVITE) ||
                          (state == Cancelling && !cancelSent);
    if (retransmitting) {
      // With a maximum of 10, ten retransmissions go out and the eleventh expiry ends the
      // transaction.
      if (retransmissions >= owner.GetMaxRetries())
        fail = Terminated_RetriesExceeded;
      else {
        ++retransmissions;
        resend = true;
        if (state == Proceeding) {
          retryInterval = owner.GetRetryTimeoutMax();
        } else {
          // With T1 of 500 ms and T2 of 4 s the waits are 0.5, 1, 2, 4, 4 s and so on; an INVITE
          // goes on to 8 and 16 s.
          retryInterval = retryInterval * 2;
          if (GetMethod() != Method_INVITE && retryInterval > owner.GetRetryTimeoutMax())
            retryInterval = owner.GetRetryTimeoutMax();
        }
        retryTimer = retryInterval;
      }
    }
  }
  if (resend) {
    PTRACE(3, "SIP\tTransaction " << transactionID << " retransmission " << retransmissions);
    if (!Send()) {
      PTRACE(1, "SIP\tTransaction " << transactionID
                                    << " retransmission failed: " << transport->GetErrorText());
      fail = Terminated_TransportError;
    }
  }
  if (fail != NotStarted)
    SetTerminated(fail);
  SafeDereference();
}

// One timer serves several limits, so the state tells what ran out: the wait for a response, the
// wait after a cancel, or the clean-up time after a final response.
void SIPTransaction::OnTimeout(PTimer&, INT) {
  if (!SafeReference())
    return;
  States end = NotStarted;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    switch (state) {
      case Trying:
      case Proceeding: end = Terminated_Timeout; break;
      case Cancelling: end = Terminated_Cancelled; break;
      // A cancelled INVITE that was answered, usually with 487, ends as Terminated_Cancelled,
      // which Terminate does not report as a failure.
      case Completed: end = cancelRequested ? Terminated_Cancelled : Terminated_Success; break;
      default: break;
    }
  }
  if (end != NotStarted)
    SetTerminated(end);
  SafeDereference();
}

SIPTransaction::States SIPTransaction::GetState() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return state;
}

BOOL SIPTransaction::IsInProgress() const {
  States s = GetState();
  return s == Trying || s == Proceeding || s == Cancelling;
}

// This and the tests below compare by order: the ended states must stay after Completed in the
// enum, with Terminated_Success first among them.
BOOL SIPTransaction::IsCompleted() const {
  return GetState() >= Completed;
}

BOOL SIPTransaction::IsFailed() const {
  return GetState() > Terminated_Success;
}

// Stays TRUE after the end, whether or not a CANCEL was sent.
BOOL SIPTransaction::IsCancelled() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return cancelRequested;
}

BOOL SIPTransaction::IsTerminated() const {
  return GetState() >= Terminated_Success;
}

OpalTransportAddress SIPTransaction::GetLocalAddress() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return localAddress;
}

OpalTransportAddress SIPTransaction::GetRemoteAddress() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return remoteAddress;
}

PString SIPTransaction::GetTransactionIdentifier() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return transactionID;
}

int SIPTransaction::GetFinalStatusCode() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return finalStatus;
}

unsigned SIPTransaction::GetRetransmissions() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return retransmissions;
}
