// Requests that reach a call leg: the dispatch, the first INVITE of an incoming call and its
// retransmissions, ACK, BYE, INFO (DTMF) and PING. Requests the leg does not serve yet get 501.
//
// Inside the dialogue a request must carry its tags: the To tag ours, the From tag the remote
// party's (RFC 3261 12.2.2). Otherwise it gets 481 and nothing else happens; an ACK, which has
// no answer, is dropped with a trace.
#include "opal/call.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"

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

void SIPConnection::OnReceivedPDU(SIP_PDU& pdu) {
  PTRACE(4, "SIP\tHandling PDU " << pdu);
  switch (pdu.GetMethod()) {
    case SIP_PDU::NumMethods: {
      PSafePtr<SIPTransaction> transaction = GetTransaction(pdu.GetTransactionID());
      if (transaction.IsNULL()) {
        PTRACE(3, "SIP\tResponse " << pdu << " matches no transaction of " << *this << ": dropped");
        return;
      }
      transaction->OnReceivedResponse(pdu);
      return;
    }
    case SIP_PDU::Method_INVITE: OnReceivedINVITE(pdu); return;
    case SIP_PDU::Method_ACK: OnReceivedACK(pdu); return;
    case SIP_PDU::Method_REGISTER:
    case SIP_PDU::Method_SUBSCRIBE:
    case SIP_PDU::Method_MESSAGE: return;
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
  const SIPMIMEInfo& mime = request.GetMIME();
  PSafePtr<SIP_PDU> current;
  {
    PWaitAndSignal lock(dialogMutex);
    current = incomingInvite;
  }

  // A retransmission of the INVITE being answered.
  if (!current.IsNULL() && mime.GetCSeq() == current->GetMIME().GetCSeq()) {
    if (ackAwaited.load() && mime.GetCSeqIndex() == okCSeq) {
      // Our 200 was lost: it goes out again (RFC 3261 13.3.1.4).
      PTRACE(2, "SIP\tRepeating 200 OK for duplicate INVITE from " << request.GetURI());
      WriteInviteOK();
      return;
    }
    PTRACE(2, "SIP\tIgnoring duplicate INVITE from " << request.GetURI());
    {
      PWaitAndSignal lock(dialogMutex);
      PString to = current->GetMIME().GetTo();
      current->GetMIME().SetTo(WithTag(to, GetTag()));
    }
    PSafePtr<SIP_PDU> retransmitted(&request, PSafeReference);
    SendResponseToINVITE(SIP_PDU::Information_Trying, retransmitted);
    return;
  }

  // Any other INVITE on an existing dialogue: a re-INVITE (with the dialogue's tags).
  if (!TagOf(mime.GetTo()).IsEmpty()) {
    if (!HasDialogTags(request)) {
      PTRACE(2, "SIP\tINVITE for " << *this << " does not carry the dialogue's tags");
      SIP_PDU response(request, SIP_PDU::Failure_TransactionDoesNotExist);
      SendPDU(response, request.GetViaAddress());
      return;
    }
    OnReceivedUnsupported(request);
    return;
  }
  if (IsOriginating()) {
    PSafePtr<SIPTransaction> first = invitations.GetAt(0, PSafeReference);
    if (!first.IsNULL() && first->GetMIME().GetCallID() == mime.GetCallID()) {
      PTRACE(2, "SIP\tLooped INVITE from " << request.GetURI());
      SIP_PDU response(request, SIP_PDU::Failure_InternalServerError);
      SendPDU(response, request.GetViaAddress());
      return;
    }
  }
  if (!current.IsNULL() || IsOriginating() || GetPhase() >= ReleasingPhase) {
    // A second INVITE of the same call that is not in the dialogue (RFC 3261 8.2.2.2).
    SIP_PDU response(request, SIP_PDU::Failure_LoopDetected);
    SendPDU(response, request.GetViaAddress());
    return;
  }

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
    OnConnected();
    StartMediaStreams();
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

void SIPConnection::OnReceivedINFO(SIP_PDU& request) {
  int status = SIP_PDU::Successful_OK;
  PString type = request.GetMIME().GetContentType();
  PINDEX semicolon = type.Find(';');
  if (semicolon != P_MAX_INDEX)
    type = type.Left(semicolon);
  type = type.Trim();

  if (type *= "application/dtmf-relay") {
    char tone = -1;
    int duration = -1;
    PStringArray lines = request.GetEntityBody().Lines();
    for (PINDEX i = 0; i < lines.GetSize(); ++i) {
      PString line = lines[i];
      PINDEX equals = line.Find('=');
      PString name = (equals == P_MAX_INDEX ? line : line.Left(equals)).Trim();
      if (equals == P_MAX_INDEX)
        continue;
      PString value = line.Mid(equals + 1).Trim();
      if (name *= "signal") {
        if (!value.IsEmpty())
          tone = value[0];
      } else if (name *= "duration") {
        duration = int(value.AsInteger());
      }
    }
    if (tone != -1)
      OnUserInputTone(tone, duration == 0 ? 100 : unsigned(duration));
  } else if (type *= "application/dtmf") {
    PString body = request.GetEntityBody().Trim();
    if (!body.IsEmpty())
      OnUserInputString(body);
  } else {
    status = SIP_PDU::Failure_UnsupportedMediaType;
  }

  SIP_PDU response(request, status);
  SendPDU(response, request.GetViaAddress());
}

void SIPConnection::OnReceivedPING(SIP_PDU& request) {
  PTRACE(1, "SIP\tReceived PING");
  SIP_PDU response(request, SIP_PDU::Successful_OK);
  SendPDU(response, request.GetViaAddress());
}
