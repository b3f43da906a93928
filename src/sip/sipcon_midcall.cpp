// What changes an established call: re-INVITEs both ways (hold and retrieve, media changes),
// transfer by REFER and forwarding of an unanswered incoming call.
//
// Remote hold: every audio or video line of the far end's re-INVITE is sendonly (a session-level
// direction applies to each line without its own). Its media are paused until a re-INVITE with
// another direction, or without a description, takes the hold back.
//
// A re-INVITE of the far end (RFC 3261 14.2, RFC 3264 8):
//  - the same o= id and version as its last description: our last answer again, byte for byte,
//    and the media left alone;
//  - a description that does not read: 400; one without a line we can answer: 488; the call
//    stays as it was in both cases;
//  - otherwise (or without description) the media are made anew unless the call is on hold,
//    and the answer (or our offer, answered in the ACK) becomes the description we repeat.
//
// Our hold and retrieve: localHold is set (cleared) to build the offer, and set back when the
// re-INVITE cannot be sent; a refusal of it leaves the call up and puts the flag and the media
// back as they were (RFC 3261 14.1), except 481 and 408, after which the dialogue is gone.
#include "opal/call.h"
#include "opal/manager.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

namespace {

// Every audio or video line of the description is sendonly (and there is one).
bool IsHoldOffer(const SDPSessionDescription& sdp) {
  bool any = false;
  for (const SDPMediaDescription& media : sdp.GetMediaDescriptions()) {
    unsigned session = 0;
    switch (media.GetMediaType()) {
      case SDPMediaDescription::Audio: session = 1; break;
      case SDPMediaDescription::Video: session = 2; break;
      default: continue;
    }
    if (media.GetPort() == 0)
      continue;
    SDPMediaDescription::Direction direction = media.GetDirection();
    if (direction == SDPMediaDescription::Undefined)
      direction = sdp.GetDirection(session);
    if (direction != SDPMediaDescription::SendOnly)
      return false;
    any = true;
  }
  return any;
}

// Whether the transaction's offer put the call on hold (sendonly or inactive audio).
bool OffersHold(SIPTransaction& transaction) {
  const SDPSessionDescription* sdp = transaction.GetSDP();
  if (sdp == nullptr)
    return false;
  SDPMediaDescription::Direction d = sdp->GetDirection(1);
  return d == SDPMediaDescription::SendOnly || d == SDPMediaDescription::Inactive;
}

}  // namespace

SDPMediaDescription::Direction SIPConnection::GetDirection(unsigned) const {
  const bool local = localHold.load();
  const bool remote = remoteHold.load();
  if (local && remote)
    return SDPMediaDescription::Inactive;
  if (local)
    return SDPMediaDescription::SendOnly;
  if (remote)
    return SDPMediaDescription::RecvOnly;
  return SDPMediaDescription::Undefined;
}

BOOL SIPConnection::IsConnectionOnHold() {
  return localHold.load() || remoteHold.load();
}

// ---------------------------------------------------------------------------------------------
// The far end's re-INVITE

BOOL SIPConnection::HasAnswerableLine(const SDPSessionDescription& sdp) {
  OpalMediaFormatList ours = ownerCall.GetMediaFormats(*this, FALSE);
  AdjustMediaFormats(ours);
  OpalManager& manager = endpoint.GetManager();
  const struct {
    SDPMediaDescription::MediaType type;
    unsigned session;
  } lines[] = {{SDPMediaDescription::Audio, 1}, {SDPMediaDescription::Video, 2}};
  for (const auto& line : lines) {
    const SDPMediaDescription* media = sdp.GetActiveMediaDescription(line.type);
    if (media == nullptr)
      continue;
    OpalMediaFormatList formats = media->GetMediaFormats(line.session);
    formats.Remove(manager.GetMediaFormatMask(), manager.GetMediaFormatOrder());
    for (PINDEX i = 0; i < formats.GetSize(); ++i)
      if (ours.HasFormat(formats[i].GetName()))
        return TRUE;
  }
  return FALSE;
}

void SIPConnection::OnReceivedReINVITE(SIP_PDU& request) {
  PTRACE(2, "SIP\tReceived re-INVITE from " << request.GetURI() << " for " << *this);
  PSafePtr<SIP_PDU> invite(new SIP_PDU(request), PSafeReference);
  invite->safeAutoDelete = TRUE;

  const SIPMIMEInfo& mime = request.GetMIME();
  if ((mime.GetContentType() *= "application/sdp") && !request.GetEntityBody().IsEmpty() &&
      request.GetSDP() == nullptr) {
    PTRACE(1, "SIP\tre-INVITE from " << request.GetURI() << " carries an unreadable description");
    SendResponseToINVITE(SIP_PDU::Failure_BadRequest, invite);
    return;
  }
  const SDPSessionDescription* offer = request.GetSDP();
  if (offer != nullptr && !HasAnswerableLine(*offer)) {
    PTRACE(2, "SIP\tre-INVITE from " << request.GetURI() << " has no line we can answer");
    SendResponseToINVITE(SIP_PDU::Failure_NotAcceptableHere, invite);
    return;
  }

  SDPSessionDescription previous;
  {
    PWaitAndSignal lock(dialogMutex);
    incomingInvite = invite;
    PString contact = mime.GetContact();
    if (!contact.IsEmpty()) {
      targetAddress = SIPURL(contact);
      targetAddress.AdjustForRequestURI();
      PTRACE(4, "SIP\tSet targetAddress to " << targetAddress);
    }
    previous = remoteSDP;
  }
  AimHop(GetNextHopName());  // a new target moves the dialogue's next hop

  if (offer != nullptr && offer->HasSameOwnerVersion(previous)) {
    PTRACE(3, "SIP\tre-INVITE with the same description: our last answer again");
    SendInviteOK(GetLocalSDP(), FALSE);
    return;
  }

  if (offer != nullptr) {
    if (IsHoldOffer(*offer)) {
      if (!remoteHold.exchange(true)) {
        PTRACE(3, "SIP\tRemote hold detected");
        PauseMediaStreams(TRUE);
        endpoint.OnHold(*this);
      }
    } else if (remoteHold.exchange(false)) {
      PTRACE(3, "SIP\tRemote retrieve from hold detected");
      PauseMediaStreams(FALSE);
      endpoint.OnHold(*this);
    }
    PWaitAndSignal lock(dialogMutex);
    remoteSDP = *offer;
  } else if (remoteHold.exchange(false)) {
    PTRACE(3, "SIP\tRemote retrieve from hold without SDP detected");
    PauseMediaStreams(FALSE);
    endpoint.OnHold(*this);
  }

  SendResponseToINVITE(SIP_PDU::Information_Trying, invite);

  if (!IsConnectionOnHold()) {
    // New media on new RTP sessions, made by the answer below.
    ownerCall.RemoveMediaStreams();
    PWaitAndSignal lock(rtpSessions.GetMutex());
    rtpSessions.RemoveAll();
  }

  {
    PWaitAndSignal lock(dialogMutex);
    remoteFormatList.RemoveAll();
  }
  SDPSessionDescription sdpOut(GetLocalAddress(0));
  BOOL answered = FALSE;
  if (offer != nullptr) {
    answered = OnSendSDPMediaDescription(*offer, SDPMediaDescription::Audio, 1, sdpOut);
    answered = OnSendSDPMediaDescription(*offer, SDPMediaDescription::Video, 2, sdpOut) || answered;
    answered = OnSendSDPMediaDescription(*offer, SDPMediaDescription::Image, 3, sdpOut) || answered;
    sdpOut.LayOutAsOffer(*offer);
  } else {
    SDPSessionDescription* out = &sdpOut;
    for (unsigned session = 1; session <= 3; ++session)
      answered = BuildSDP(out, rtpSessions, session) || answered;
  }
  if (!answered) {
    PTRACE(2, "SIP\tre-INVITE from " << request.GetURI() << " could not be answered");
    SendResponseToINVITE(SIP_PDU::Failure_NotAcceptableHere, invite);
    if (GetPhase() < ReleasingPhase)
      Release(EndedByCapabilityExchange);
    return;
  }
  if (GetPhase() >= ReleasingPhase)
    return;
  StampSDP(sdpOut);
  {
    PWaitAndSignal lock(dialogMutex);
    localSDP = sdpOut;
  }
  SendInviteOK(sdpOut, FALSE);
}

// ---------------------------------------------------------------------------------------------
// Our re-INVITEs: hold and retrieve

BOOL SIPConnection::SendReINVITE() {
  PSafePtr<OpalTransport> t = GetTransport();
  if (t.IsNULL())
    return FALSE;
  PSafePtr<SIPTransaction> invite = new SIPInvite(*this, *t, rtpSessions);
  invite->safeAutoDelete = TRUE;
  if (!StartInDialog(invite)) {
    PTRACE(2, "SIP\tDid not start re-INVITE for " << *this);
    return FALSE;
  }
  PWaitAndSignal lock(invitationsMutex);
  invitations.Append(invite);
  return TRUE;
}

PSafePtr<SIPTransaction> SIPConnection::GetLastInvitation() const {
  PWaitAndSignal lock(const_cast<PCriticalSection&>(invitationsMutex));
  PINDEX size = invitations.GetSize();
  auto& list = const_cast<PSafeList<SIPTransaction>&>(invitations);
  return size == 0 ? PSafePtr<SIPTransaction>() : list.GetAt(size - 1, PSafeReference);
}

BOOL SIPConnection::IsReInviteInProgress() {
  PWaitAndSignal lock(invitationsMutex);
  for (auto it = invitations.begin(); it != invitations.end(); ++it)
    if (IsReInvite(**it) && !(*it)->IsCompleted())
      return TRUE;
  return FALSE;
}

BOOL SIPConnection::HoldConnection() {
  if (GetPhase() != EstablishedPhase)
    return FALSE;
  if (localHold.exchange(true))
    return TRUE;
  PTRACE(2, "SIP\tWill put connection on hold");
  // Paused before the re-INVITE leaves: its refusal, handled on the leg's own thread, may come
  // back before this returns and resumes them.
  PauseMediaStreams(TRUE);
  if (!SendReINVITE()) {
    localHold = false;
    PauseMediaStreams(remoteHold.load());
    return FALSE;
  }
  endpoint.OnHold(*this);
  return TRUE;
}

BOOL SIPConnection::RetrieveConnection() {
  if (GetPhase() != EstablishedPhase)
    return FALSE;
  if (!localHold.exchange(false))
    return TRUE;
  PTRACE(2, "SIP\tWill retrieve connection from hold");
  if (!remoteHold.load())
    PauseMediaStreams(FALSE);
  if (!SendReINVITE()) {
    localHold = true;
    PauseMediaStreams(TRUE);
    return FALSE;
  }
  endpoint.OnHold(*this);
  return TRUE;
}

BOOL SIPConnection::OnReInviteFailure(SIPTransaction& transaction, SIP_PDU& response) {
  const int code = response.GetStatusCode();
  if (code == SIP_PDU::Failure_TransactionDoesNotExist || code == SIP_PDU::Failure_RequestTimeout) {
    // The far end has lost the dialogue or cannot take part in it any more.
    FailWithStatus(response, SIPCodeToQ931Cause(code),
                   code == SIP_PDU::Failure_RequestTimeout ? EndedByTemporaryFailure
                                                           : EndedByRemoteUser);
    return TRUE;
  }
  if (OffersHold(transaction)) {
    PTRACE(2, "SIP\tHold of " << *this << " refused with " << code << ": media resumed");
    localHold = false;
    if (!remoteHold.load())
      PauseMediaStreams(FALSE);
  } else {
    PTRACE(2, "SIP\tRetrieve of " << *this << " refused with " << code << ": still on hold");
    if (!localHold.exchange(true))
      PauseMediaStreams(TRUE);
  }
  endpoint.OnHold(*this);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Transfer and forwarding

BOOL SIPConnection::TransferConnection(const PString& remoteParty, const PString& callIdentity) {
  PWaitAndSignal lock(referMutex);
  if (!referTransaction.IsNULL()) {
    PTRACE(2, "SIP\tTransfer of " << *this << " ignored: one is in progress");
    return FALSE;
  }
  PSafePtr<OpalTransport> t = GetTransport();
  if (t.IsNULL() || GetPhase() >= ReleasingPhase)
    return FALSE;
  PSafePtr<SIPTransaction> refer = new SIPRefer(*this, *t, remoteParty, callIdentity);
  refer->safeAutoDelete = TRUE;
  referTransaction = refer;
  if (!StartInDialog(refer)) {
    PTRACE(2, "SIP\tDid not start REFER for " << *this);
    referTransaction = nullptr;
    return FALSE;
  }
  return TRUE;
}

BOOL SIPConnection::ForwardCall(const PString& party) {
  if (party.IsEmpty())
    return FALSE;
  {
    PWaitAndSignal lock(dialogMutex);
    forwardParty = party;
  }
  PTRACE(2, "SIP\tIncoming SIP connection will be forwarded to " << party);
  Release(EndedByCallForwarded);
  return TRUE;
}
