// Requests that reach a call leg: the dispatch, the first INVITE of an incoming call and its
// retransmissions, ACK, BYE, CANCEL, OPTIONS, REFER and the NOTIFYs of our REFER, and PING
// (INFO: sipcon_info.cpp). Every request gets an answer, or the far end ends the call when its
// request times out (RFC 3261 12.2.1.2): REGISTER, SUBSCRIBE and MESSAGE get 405, methods we do not
// know 501.
//
// Inside the dialogue a request must carry its tags: the To tag ours, the From tag the remote
// party's (RFC 3261 12.2.2). Otherwise it gets 481 and nothing else happens; an ACK, which has
// no answer, is dropped with a trace. A CANCEL is matched against the INVITE it cancels instead.
//
// REFER: only a sip: or sips: Refer-To is called, without its "proxy" parameter and embedded
// headers, so the far end cannot choose our next hop or add headers to our INVITE.
#include "opal/call.h"
#include "opal/manager.h"
#include "ptlib/natmethod.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

namespace {

// The tag of a From or To header: the "tag" parameter behind the address.
PString TagOf(const PString& header) {
  PINDEX close = header.FindLast('>');
  PINDEX start = close == P_MAX_INDEX ? 0 : close;
  PINDEX at = header.Find(";tag=", start);
  if (at == P_MAX_INDEX)
    return PString();
  PString rest = header.Mid(at + 5);
  PINDEX end = rest.Find(';');
  return (end == P_MAX_INDEX ? rest : rest.Left(end)).Trim();
}

PString WithTag(const PString& header, const PString& tag) {
  return TagOf(header).IsEmpty() ? header + ";tag=" + tag : header;
}

// The header without the first ";tag=" + our tag.
PString WithoutOurTag(const PString& header, const PString& tag) {
  PString out = header;
  PString ours = ";tag=" + tag;
  PINDEX at = out.Find(ours);
  if (at != P_MAX_INDEX)
    out.Delete(at, ours.GetLength());
  return out;
}

const char kAllowedInCall[] = "INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO";

}  // namespace

PString SIPConnection::GetRemoteTag() const {
  return TagOf(GetRemotePartyAddress());
}

BOOL SIPConnection::HasDialogTags(const SIP_PDU& request) const {
  const SIPMIMEInfo& mime = request.GetMIME();
  return TagOf(mime.GetTo()) == GetTag() && TagOf(mime.GetFrom()) == GetRemoteTag();
}

void SIPConnection::SetRemoteParty(const PString& address, const SIP_PDU&) {
  SetRemotePartyAddress(address);
  SetRemotePartyName(SIPURL(address).GetDisplayName());
}

BOOL SIPConnection::RepeatACK(const SIP_PDU& response) {
  if (response.GetStatusCode() / 100 != 2)
    return FALSE;
  const SIPMIMEInfo& mime = response.GetMIME();
  PStringArray cseq = mime.GetCSeq().Tokenise(" \t", FALSE);
  if (cseq.GetSize() != 2 || cseq[1] != "INVITE")
    return FALSE;
  // Only a 2xx to an INVITE of ours: each has a CSeq number of its own.
  PSafePtr<SIPTransaction> invite;
  {
    PWaitAndSignal lock(invitationsMutex);
    for (auto it = invitations.begin(); it != invitations.end() && invite.IsNULL(); ++it)
      if ((*it)->GetMIME().GetCSeqIndex() == mime.GetCSeqIndex())
        invite = *it;
  }
  if (invite.IsNULL())
    return FALSE;
  SIP_PDU copy(response);
  DispatchResponse(*invite, copy);
  return TRUE;
}

void SIPConnection::OnReceivedPDU(SIP_PDU& pdu) {
  PTRACE(4, "SIP\tHandling PDU " << pdu);
  switch (pdu.GetMethod()) {
    case SIP_PDU::NumMethods: {
      PSafePtr<SIPTransaction> transaction = GetTransaction(pdu.GetTransactionID());
      if (transaction.IsNULL()) {
        if (!RepeatACK(pdu))
          PTRACE(3,
                 "SIP\tResponse " << pdu << " matches no transaction of " << *this << ": dropped");
        return;
      }
      if (!transaction->OnReceivedResponse(pdu))
        RepeatACK(pdu);  // the transaction has ended
      return;
    }
    case SIP_PDU::Method_INVITE: OnReceivedINVITE(pdu); return;
    case SIP_PDU::Method_ACK: OnReceivedACK(pdu); return;
    case SIP_PDU::Method_REGISTER:
    case SIP_PDU::Method_SUBSCRIBE:
    case SIP_PDU::Method_MESSAGE: {
      PTRACE(2, "SIP\t" << pdu << " not allowed in a call");
      SIP_PDU response(pdu, SIP_PDU::Failure_MethodNotAllowed);
      response.GetMIME().SetAllow(kAllowedInCall);
      SendPDU(response, pdu.GetViaAddress());
      return;
    }
    default: break;
  }

  if (pdu.GetMethod() != SIP_PDU::Method_CANCEL && !HasDialogTags(pdu)) {
    PTRACE(2, "SIP\t" << pdu << " for " << *this << " does not carry the dialogue's tags");
    SIP_PDU response(pdu, SIP_PDU::Failure_TransactionDoesNotExist);
    SendPDU(response, pdu.GetViaAddress());
    return;
  }
  switch (pdu.GetMethod()) {
    case SIP_PDU::Method_BYE: OnReceivedBYE(pdu); return;
    case SIP_PDU::Method_CANCEL: OnReceivedCANCEL(pdu); return;
    case SIP_PDU::Method_OPTIONS: OnReceivedOPTIONS(pdu); return;
    case SIP_PDU::Method_REFER: OnReceivedREFER(pdu); return;
    case SIP_PDU::Method_NOTIFY: OnReceivedNOTIFY(pdu); return;
    case SIP_PDU::Method_INFO: OnReceivedINFO(pdu); return;
    case SIP_PDU::Method_PING: OnReceivedPING(pdu); return;
    default: OnReceivedUnsupported(pdu); return;
  }
}

void SIPConnection::OnReceivedUnsupported(SIP_PDU& request) {
  PTRACE(2, "SIP\t" << request << " not served by " << *this);
  SIP_PDU response(request, SIP_PDU::Failure_NotImplemented);
  SendPDU(response, request.GetViaAddress());
}

void SIPConnection::OnReceivedINVITE(SIP_PDU& request) {
  PSafePtr<SIP_PDU> current;
  {
    PWaitAndSignal lock(dialogMutex);
    current = incomingInvite;
  }
  if (OnRetransmittedINVITE(request, current) || OnINVITEInDialogue(request) ||
      RefuseStrayINVITE(request, current))
    return;
  OnNewCallINVITE(request);
}

BOOL SIPConnection::OnRetransmittedINVITE(SIP_PDU& request, const PSafePtr<SIP_PDU>& current) {
  // A retransmission of the INVITE being answered.
  const SIPMIMEInfo& mime = request.GetMIME();
  if (current.IsNULL() || mime.GetCSeq() != current->GetMIME().GetCSeq())
    return FALSE;
  if (ackAwaited.load() && mime.GetCSeqIndex() == okCSeq) {
    // Our 200 was lost: it goes out again (RFC 3261 13.3.1.4).
    PTRACE(2, "SIP\tRepeating 200 OK for duplicate INVITE from " << request.GetURI());
    WriteInviteOK();
    return TRUE;
  }
  PTRACE(2, "SIP\tIgnoring duplicate INVITE from " << request.GetURI());
  {
    PWaitAndSignal lock(dialogMutex);
    PString to = current->GetMIME().GetTo();
    current->GetMIME().SetTo(WithTag(to, GetTag()));
  }
  PSafePtr<SIP_PDU> retransmitted(&request, PSafeReference);
  SendResponseToINVITE(SIP_PDU::Information_Trying, retransmitted);
  return TRUE;
}

BOOL SIPConnection::OnINVITEInDialogue(SIP_PDU& request) {
  // Any other INVITE on an existing dialogue: a re-INVITE (with the dialogue's tags), whoever
  // placed the call.
  if (TagOf(request.GetMIME().GetTo()).IsEmpty())
    return FALSE;
  if (!HasDialogTags(request)) {
    PTRACE(2, "SIP\tINVITE for " << *this << " does not carry the dialogue's tags");
    SIP_PDU response(request, SIP_PDU::Failure_TransactionDoesNotExist);
    SendPDU(response, request.GetViaAddress());
    return TRUE;
  }
  if (GetPhase() != EstablishedPhase || ackAwaited.load() || IsReInviteInProgress()) {
    // An offer of ours, or our answer to the last one, is still on its way (RFC 3261 14.2).
    PTRACE(2, "SIP\tre-INVITE for " << *this << " while another is in progress");
    SIP_PDU response(request, SIP_PDU::Failure_RequestPending);
    SendPDU(response, request.GetViaAddress());
    return TRUE;
  }
  OnReceivedReINVITE(request);
  return TRUE;
}

BOOL SIPConnection::RefuseStrayINVITE(SIP_PDU& request, const PSafePtr<SIP_PDU>& current) {
  if (IsOriginating()) {
    PSafePtr<SIPTransaction> first = invitations.GetAt(0, PSafeReference);
    if (!first.IsNULL() && first->GetMIME().GetCallID() == request.GetMIME().GetCallID()) {
      PTRACE(2, "SIP\tLooped INVITE from " << request.GetURI());
      SIP_PDU response(request, SIP_PDU::Failure_InternalServerError);
      SendPDU(response, request.GetViaAddress());
      return TRUE;
    }
  }
  if (!current.IsNULL() || IsOriginating() || GetPhase() >= ReleasingPhase) {
    // A second INVITE of the same call that is not in the dialogue (RFC 3261 8.2.2.2).
    SIP_PDU response(request, SIP_PDU::Failure_LoopDetected);
    SendPDU(response, request.GetViaAddress());
    return TRUE;
  }
  return FALSE;
}

void SIPConnection::OnNewCallINVITE(SIP_PDU& request) {
  const SIPMIMEInfo& mime = request.GetMIME();
  PSafePtr<SIP_PDU> invite(new SIP_PDU(request), PSafeReference);
  invite->safeAutoDelete = TRUE;
  releaseMethod = ReleaseWithResponse;

  PString from = mime.GetFrom();
  SetRemoteParty(from, request);
  PString local = WithTag(mime.GetTo(), GetTag());
  invite->GetMIME().SetTo(local);
  {
    PWaitAndSignal lock(dialogMutex);
    incomingInvite = invite;
    localPartyAddress = local;
    PString contact = mime.GetContact();
    if (!contact.IsEmpty())
      targetAddress = SIPURL(contact);
    targetAddress.AdjustForRequestURI();
    PTRACE(4, "SIP\tSet targetAddress to " << targetAddress);
  }
  SIPURL called = request.GetURI();
  if (!called.GetUserName().IsEmpty())
    SetLocalPartyName(called.GetUserName());

  // A body that claims to be a description but does not read as one: the offer is unusable.
  if ((mime.GetContentType() *= "application/sdp") && !request.GetEntityBody().IsEmpty() &&
      request.GetSDP() == nullptr) {
    PTRACE(1, "SIP\tINVITE from " << request.GetURI() << " carries an unreadable description");
    SendResponseToINVITE(SIP_PDU::Failure_BadRequest, invite);
    releaseMethod = ReleaseWithNothing;
    Release(EndedByCapabilityExchange);
    return;
  }
  if (request.GetSDP() != nullptr) {
    PWaitAndSignal lock(dialogMutex);
    remoteSDP = *request.GetSDP();
  }

  SendResponseToINVITE(SIP_PDU::Information_Trying, invite);

  // Where a NAT method is used towards the caller, the answers to come (180, 200) carry what it
  // answers: asked here, on the leg's own thread, where waiting holds up only this call.
  PIPSocket::Address caller;
  PSafePtr<OpalTransport> t = GetTransport();
  OpalManager& manager = endpoint.GetManager();
  if (!t.IsNULL() && t->GetRemoteAddress().GetIpAddress(caller) && manager.UsesNatFor(caller))
    manager.GetNatMethods().Ask(OpalManager::GetExternalAddressMaxAge());

  if (!OnIncomingConnection()) {
    PTRACE(2, "SIP\tOnIncomingConnection failed for INVITE from " << request.GetURI() << " for "
                                                                  << *this);
    Release(EndedByLocalUser);
    return;
  }
  PTRACE(2, "SIP\tOnIncomingConnection succeeded for INVITE from " << request.GetURI() << " for "
                                                                   << *this);
  SetPhase(SetUpPhase);
  ownerCall.OnSetUp(*this);
  AnsweringCall(OnAnswerCall(GetRemotePartyAddress()));
}

void SIPConnection::OnReceivedACK(SIP_PDU& request) {
  if (!HasDialogTags(request)) {
    PTRACE(2, "SIP\tACK for " << *this << " does not carry the dialogue's tags: dropped");
    return;
  }
  unsigned cseq = request.GetMIME().GetCSeqIndex();
  {
    PWaitAndSignal lock(dialogMutex);
    if (!ackAwaited.load() || cseq != okCSeq) {
      PTRACE(3, "SIP\tACK " << cseq << " answers no 200 OK of ours: ignored");
      return;
    }
    ackAwaited = false;
  }
  okRetryTimer.Stop(FALSE);
  ackTimer.Stop(FALSE);

  PTRACE(2, "SIP\tACK received: " << GetPhase());
  releaseMethod = ReleaseWithBYE;
  OnReceivedSDP(request);
  if (GetPhase() == EstablishedPhase) {
    if (!IsConnectionOnHold()) {
      OnConnected();
      StartMediaStreams();
    }
  } else if (GetPhase() == ConnectedPhase) {
    SetPhase(EstablishedPhase);
    OnEstablished();
    StartMediaStreams();
  }
}

void SIPConnection::OnReceivedBYE(SIP_PDU& request) {
  PTRACE(2, "SIP\tBYE received for call " << request.GetMIME().GetCallID());
  SIP_PDU response(request, SIP_PDU::Successful_OK);
  SendPDU(response, request.GetViaAddress());
  if (GetPhase() >= ReleasingPhase) {
    PTRACE(3, "SIP\tAlready released " << *this);
    return;
  }
  releaseMethod = ReleaseWithNothing;
  {
    PWaitAndSignal lock(dialogMutex);
    ackAwaited = false;
  }
  SetRemoteParty(request.GetMIME().GetFrom(), request);
  Release(EndedByRemoteUser);
}

void SIPConnection::OnReceivedPING(SIP_PDU& request) {
  PTRACE(1, "SIP\tReceived PING");
  SIP_PDU response(request, SIP_PDU::Successful_OK);
  SendPDU(response, request.GetViaAddress());
}

void SIPConnection::OnReceivedOPTIONS(SIP_PDU& request) {
  PTRACE(1, "SIP\tOPTIONS not yet supported");
  // Answered as outside calls: a peer that probes the dialogue keeps it.
  SIP_PDU response(request, SIP_PDU::Successful_OK);
  response.GetMIME().SetAllow(kAllowedInCall);
  response.GetMIME().SetAccept(SIPEndPoint::kAcceptedContent);
  SendPDU(response, request.GetViaAddress());
}

void SIPConnection::OnReceivedCANCEL(SIP_PDU& cancel) {
  PSafePtr<SIP_PDU> invite;
  PString origTo, origFrom;
  unsigned origCSeq = 0;
  {
    PWaitAndSignal lock(dialogMutex);
    invite = incomingInvite;
    if (!invite.IsNULL()) {
      origTo = WithoutOurTag(invite->GetMIME().GetTo(), GetTag());
      origFrom = invite->GetMIME().GetFrom();
      origCSeq = invite->GetMIME().GetCSeqIndex();
    }
  }
  const SIPMIMEInfo& mime = cancel.GetMIME();
  PString cancelTo = WithoutOurTag(mime.GetTo(), GetTag());
  PString cancelFrom = mime.GetFrom();
  unsigned cancelCSeq = mime.GetCSeqIndex();

  if (!invite.IsNULL() && cancelTo == origTo && cancelFrom == origFrom && cancelCSeq == origCSeq) {
    PTRACE(2, "SIP\tCancel received for " << *this);
    SIP_PDU response(cancel, SIP_PDU::Successful_OK);
    SendPDU(response, cancel.GetViaAddress());
    // Before our 200 the release answers the INVITE with 487; after it, it sends BYE.
    if (!IsOriginating() && GetPhase() < ReleasingPhase)
      Release(EndedByCallerAbort);
    return;
  }

  if (PTrace::CanTrace(1)) {  // the diagnostic is built only when it is traced
    PString diagnostic;
    if (invite.IsNULL())
      diagnostic = "originalInvate == NULL";
    else if (cancelTo != origTo)
      diagnostic = "cancelTo != origTo ('" + cancelTo + "' != '" + origTo + "')";
    else if (cancelFrom != origFrom)
      diagnostic = "cancelFrom != origFrom ('" + cancelFrom + "' != '" + origFrom + "')";
    else
      diagnostic = psprintf("cancelCSeq != origCSeq (%u != %u)", cancelCSeq, origCSeq);
    PTRACE(1, "SIP\tUnattached " << cancel << " received for " << *this << " " << diagnostic);
  }
  SIP_PDU response(cancel, SIP_PDU::Failure_TransactionDoesNotExist);
  SendPDU(response, cancel.GetViaAddress());
}

namespace {

// The party a Refer-To names, as we call it: a sip: or sips: URL without "proxy" parameter and
// embedded headers. Empty when it names none.
PString ReferTarget(const PString& referTo) {
  SIPURL url(referTo);
  if (url.IsEmpty() || !(url.GetScheme() == "sip" || url.GetScheme() == "sips") ||
      url.GetHostName().IsEmpty())
    return PString();
  url.RemoveParameter("proxy");
  url.SetHeaders(PString());
  return url.AsQuotedString();
}

}  // namespace

void SIPConnection::OnReceivedREFER(SIP_PDU& request) {
  PString referTo = request.GetMIME().GetReferTo();
  if (referTo.IsEmpty()) {
    PTRACE(2, "SIP\tREFER without Refer-To for " << *this);
    SIP_PDU response(request, SIP_PDU::Failure_BadEvent);
    SendPDU(response, request.GetViaAddress());
    return;
  }
  PString target = ReferTarget(referTo);
  if (target.IsEmpty()) {
    PTRACE(2, "SIP\tREFER to " << referTo << " is not a SIP address: refused");
    SIP_PDU response(request, SIP_PDU::Failure_BadRequest);
    SendPDU(response, request.GetViaAddress());
    return;
  }
  SIP_PDU response(request, SIP_PDU::Successful_Accepted);
  SendPDU(response, request.GetViaAddress());
  ReleaseMethod before = releaseMethod.exchange(ReleaseWithNothing);
  int progress = SIP_PDU::Successful_Accepted;
  if (!endpoint.SetupTransfer(GetToken(), PString(), target, nullptr)) {
    // No new leg: this call goes on as it was, and the far end hears that the transfer failed.
    PTRACE(2, "SIP\tTransfer of " << *this << " to " << target << " could not be made");
    releaseMethod = before;
    progress = SIP_PDU::Failure_ServiceUnavailable;
  }

  // The far end hears how its REFER went (RFC 3515 2.4.4).
  PSafePtr<OpalTransport> t = GetTransport();
  if (t.IsNULL())
    return;
  // Its answer comes through this leg's handler thread, the one running here: it is not waited
  // for. The transaction keeps the leg until it ends, and goes with its last reference.
  PSafePtr<SIPTransaction> notify = new SIPReferNotify(*this, *t, progress);
  if (!StartInDialog(notify))
    PTRACE(2, "SIP\tThe NOTIFY of a REFER could not be sent for " << *this);
  notify->SetSafeAutoDelete();
}

BOOL SIPConnection::IsReferPending() const {
  PWaitAndSignal lock(const_cast<PCriticalSection&>(referMutex));
  return !referTransaction.IsNULL();
}

void SIPConnection::DropReferTransaction() {
  PSafePtr<SIPTransaction> refer;
  {
    PWaitAndSignal lock(referMutex);
    refer = referTransaction;
    referTransaction = nullptr;
  }
  refer = nullptr;
}

namespace {

// The status code of a "message/sipfrag" body: its status line's (0 when it has none).
int SipfragStatus(const SIP_PDU& notify) {
  PString body = notify.GetEntityBody().Trim();
  if (body.Left(8) != "SIP/2.0 ")
    return 0;
  return int(body.Mid(8, 3).AsInteger());
}

}  // namespace

void SIPConnection::OnReceivedNOTIFY(SIP_PDU& request) {
  PSafePtr<SIPTransaction> refer;
  {
    PWaitAndSignal lock(referMutex);
    refer = referTransaction;
  }
  if (refer.IsNULL()) {
    PTRACE(1, "SIP\tNOTIFY in a connection only supported for REFER requests");
    SIP_PDU response(request, SIP_PDU::Failure_TransactionDoesNotExist);
    SendPDU(response, request.GetViaAddress());
    return;
  }
  const SIPMIMEInfo& mime = request.GetMIME();
  if (mime.GetCallID() != refer->GetMIME().GetCallID() ||
      mime.GetEvent().ToLower().Find("refer") == P_MAX_INDEX) {
    SIP_PDU response(request, SIP_PDU::Failure_BadEvent);
    SendPDU(response, request.GetViaAddress());
    return;
  }
  SIP_PDU response(request, SIP_PDU::Successful_OK);
  SendPDU(response, request.GetViaAddress());
  if (mime.GetSubscriptionState().ToLower().Find("terminated") == P_MAX_INDEX)
    return;

  // The REFER's own answer may still be on its way (RFC 3515 2.4.4 lets the NOTIFY come first):
  // it is not waited for, since it would come through this very thread.
  DropReferTransaction();
  int status = SipfragStatus(request);
  if (status >= 300) {
    // The transfer failed: the call goes on, and may be transferred again.
    PTRACE(2, "SIP\tTransfer of " << *this << " failed with " << status << ": call kept");
    return;
  }
  if (GetPhase() < ReleasingPhase) {
    releaseMethod = ReleaseWithBYE;
    Release(EndedByCallForwarded);
  }
}
