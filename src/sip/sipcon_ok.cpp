// The 200 OK of an incoming call, repeated until its ACK (RFC 3261 13.3.1.4), the ACK of our own
// INVITEs (each 2xx's the same again for every repeat of that 2xx), the ACK and BYE of a
// dialogue the call does not keep, and the leg's way of writing a message.
//
// Every 200 to an INVITE repeats until the ACK of its CSeq, whatever the phase: the k-th expiry
// of the retry timer comes min(T1 x 2^(k-1), T2) after the one before; expiries 1 to N-1 resend,
// the N-th ends the call, and so does the ACK timer (TA after the first send). Endpoint defaults
// (0.5 s, 4 s, 5, 16 s): 200s at 0, 0.5, 1.5, 3.5, 7.5 s, end at 11.5 s. Engine defaults (3 s,
// 8 s, 3, 16 s): 200s at 0, 3, 9 s, end at 16 s. The end is a BYE: the dialogue exists from the
// 200 on.
#include <algorithm>
#include <memory>

#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

namespace {
// The retry interval doubles from T1 up to T2; past this many doublings T1 x 2^k would overflow
// (and T2 has long been reached), so the interval is T2 outright.
constexpr unsigned kMaxIntervalDoublings = 40;
}  // namespace

BOOL SIPConnection::SendInviteOK(const SDPSessionDescription& sdp, BOOL isRetry) {
  if (!isRetry) {
    {
      PWaitAndSignal lock(dialogMutex);
      okResponseSDP = sdp;
      okCSeq = incomingInvite.IsNULL() ? 0 : incomingInvite->GetMIME().GetCSeqIndex();
      okRetryCount = 0;
      ackAwaited = true;
    }
    okRetryTimer = endpoint.GetRetryTimeoutMin();
    ackTimer = endpoint.GetAckTimeout();
  }
  return WriteInviteOK();
}

BOOL SIPConnection::WriteInviteOK() {
  PSafePtr<SIP_PDU> invite;
  SDPSessionDescription sdp;
  {
    PWaitAndSignal lock(dialogMutex);
    invite = incomingInvite;
    sdp = okResponseSDP;
  }
  PSafePtr<OpalTransport> t = GetTransport();
  if (invite.IsNULL() || t.IsNULL())
    return FALSE;
  PString user =
      endpoint.GetRegisteredPartyName(SIPURL(GetRemotePartyAddress()).GetHostName()).GetUserName();
  PString contact = endpoint.GetLocalURL(*t, TRUE, user).AsQuotedString();
  return SendResponseToINVITE(SIP_PDU::Successful_OK, invite, contact, nullptr, &sdp);
}

void SIPConnection::OnSendOkRetry(PTimer&, INT) {
  if (!ackAwaited.load() || GetPhase() >= ReleasingPhase)
    return;
  unsigned count = ++okRetryCount;
  PTRACE(3, "SIP\tSend 200 OK timeout, making retry " << count);
  if (count >= endpoint.GetMaxRetries()) {
    PTRACE(3, "SIP\tTerminating call because of maximum retries for sending 200 OK is reached");
    Release(EndedByConnectFail);
    return;
  }
  if (!WriteInviteOK())
    return;  // only the ACK wait remains
  PInt64 t1 = endpoint.GetRetryTimeoutMin().GetMilliSeconds();
  PInt64 t2 = endpoint.GetRetryTimeoutMax().GetMilliSeconds();
  PInt64 next = count >= kMaxIntervalDoublings ? t2 : std::min(t1 << count, t2);
  okRetryTimer = PTimeInterval(next);
}

void SIPConnection::OnReceiveAckTimeout(PTimer&, INT) {
  if (!ackAwaited.load() || GetPhase() >= ReleasingPhase)
    return;
  PTRACE(3, "SIP\tTerminating call because of timeout expired, while waiting for ACK response");
  Release(EndedByConnectFail);
}

BOOL SIPConnection::SendResponseToINVITE(int code, const PSafePtr<SIP_PDU>& invite,
                                         const char* contact, const char* extra,
                                         const SDPSessionDescription* sdp, const PString& warning) {
  if (invite.IsNULL())
    return FALSE;
  SIP_PDU response(*invite, code, contact, extra);
  if (sdp != nullptr)
    response.SetSDP(sdp);
  if (!warning.IsEmpty())
    response.GetMIME().Set("Warning", warning);
  const OpalTransportAddress to = invite->GetViaAddress();
  if (!SendPDU(response, to))
    return FALSE;
  if (code >= 300) {
    // The endpoint repeats the refusal until its ACK, after this leg has gone.
    endpoint.GetCompletedInvites().Add(response, GetTransport(), to, endpoint.GetRetryTimeoutMin(),
                                       endpoint.GetRetryTimeoutMax(), endpoint.GetAckTimeout());
  }
  return TRUE;
}

namespace {

// An ACK along `routeSet`: the INVITE's Route gives way to it, and goes where it is empty.
void SetRoute(SIP_PDU& ack, const PStringList& routeSet) {
  if (routeSet.IsEmpty())
    ack.GetMIME().Remove("Route");
  else
    ack.GetMIME().SetRoute(routeSet);
}

}  // namespace

BOOL SIPConnection::SendACK(SIPTransaction& invite, SIP_PDU& response) {
  if (invite.GetMethod() != SIP_PDU::Method_INVITE)
    return FALSE;

  if (response.GetStatusCode() / 100 != 2) {
    if (AckInTransaction(invite, response))
      return TRUE;
    Release(EndedByTransportFail);
    return FALSE;
  }

  // A request of the dialogue of its own (RFC 3261 13.2.2.4): to the remote target, along the
  // route set, at the address its next hop resolved to. While that is being looked up the ACK is
  // kept, and leaves with the answer (OnHopAddress). The 2xx repeats until an ACK reaches the far
  // end, longer than the INVITE's transaction may be kept: each repeat gets this ACK again.
  auto sent = std::make_shared<SentAck>();
  sent->ack = SIPAck(invite);
  sent->cseq = invite.GetMIME().GetCSeqIndex();
  sent->tag = SIPMIMEInfo::GetFieldParameter("tag", response.GetMIME().GetTo());
  sent->local = invite.GetLocalAddress();
  sent->source = response.GetReceivedFromAddress();
  OpalTransportAddress named;
  {
    PWaitAndSignal lock(dialogMutex);
    sent->ack.SetURI(targetAddress);
    SetRoute(sent->ack, routeSet);
    named = SIP_PDU::GetSendAddress(targetAddress, routeSet);
    RememberAck(sent);
  }
  bool waits = false;
  OpalTransportAddress to = HopFor(
      named,
      [&] {
        hopWaiting.push_back(HopWaiter{.named = named, .ack = sent});
        return true;
      },
      waits);
  if (waits) {
    PTRACE(3, "SIP\tThe ACK of " << response << " waits for the address of " << named);
    return TRUE;
  }
  if (to.IsEmpty()) {
    PTRACE(2, "SIP\tNo address for " << named << ": the ACK of " << response << " goes to "
                                     << sent->source << ", where the answer came from");
    to = sent->source;
  }
  if (!WriteAck(*sent, to)) {
    Release(EndedByTransportFail);
    return FALSE;
  }
  return TRUE;
}

BOOL SIPConnection::AckInTransaction(SIPTransaction& invite, const SIP_PDU& response) {
  // Part of the INVITE transaction: where the INVITE went.
  SIPAck ack(endpoint, invite, response);
  ack.SetReceivedLocalAddress(invite.GetLocalAddress());
  PSafePtr<OpalTransport> t = invite.GetTransport();
  if (!t.IsNULL() && ack.WriteTo(*t, invite.GetRemoteAddress(), invite.GetLocalAddress()))
    return TRUE;
  PTRACE(2, "SIP\tCould not acknowledge " << response << " of " << *this);
  return FALSE;
}

void SIPConnection::EndOtherDialogue(SIPTransaction& invite, const SIP_PDU& response) {
  // The dialogue as the 2xx makes it (RFC 3261 12.1.2): its To tag, its Contact as the target,
  // its own Record-Route as the route set.
  const SIPMIMEInfo& mime = response.GetMIME();
  SIPTransactionOwner::Dialog dialog;
  const PString contact = mime.GetContact();
  dialog.requestURI = contact.IsEmpty() ? invite.GetURI() : SIPURL(contact);
  dialog.requestURI.AdjustForRequestURI();
  dialog.from = invite.GetMIME().GetFrom();
  dialog.to = mime.GetTo();
  dialog.callID = invite.GetMIME().GetCallID();
  dialog.routeSet = RouteSetOf(response);
  dialog.localUser = GetLocalPartyName();

  auto sent = std::make_shared<SentAck>();
  sent->ack = SIPAck(invite);
  sent->ack.SetURI(dialog.requestURI);
  sent->ack.GetMIME().SetTo(dialog.to);
  SetRoute(sent->ack, dialog.routeSet);
  sent->cseq = invite.GetMIME().GetCSeqIndex();
  sent->tag = SIPMIMEInfo::GetFieldParameter("tag", dialog.to);
  sent->local = invite.GetLocalAddress();
  sent->source = response.GetReceivedFromAddress();

  PSafePtr<SIPTransaction> bye;
  PSafePtr<OpalTransport> t = invite.GetTransport();
  if (!t.IsNULL()) {
    bye = new SIPTransaction(*this, *t, SIP_PDU::Method_BYE, dialog);
    bye->safeAutoDelete = TRUE;
    bye->SetAddresses(sent->local, OpalTransportAddress());
    // Left for SendInOtherDialogue to start: the release, which waits for it, does not.
    bye->WaitForAddress();
  }
  PTRACE(2, "SIP\t" << response << " makes a dialogue " << *this << " does not keep (To tag "
                    << sent->tag << "): acknowledged and ended");
  SendInOtherDialogue(SIP_PDU::GetSendAddress(dialog.requestURI, dialog.routeSet), sent, bye,
                      sent->source);
}

void SIPConnection::SendInOtherDialogue(const OpalTransportAddress& named,
                                        const std::shared_ptr<SentAck>& ack,
                                        const PSafePtr<SIPTransaction>& bye,
                                        const OpalTransportAddress& source) {
  OpalTransportAddress to;
  bool waits = false;
  bool ask = false;
  {
    PWaitAndSignal lock(dialogMutex);
    RememberAck(ack);
    // A BYE is held (by otherByes) only while the release is still to wait for it: after that,
    // the leg would hold the BYE that holds the leg.
    const bool held = GetPhase() < ReleasedPhase;
    if (!named.IsEmpty() && named.IsEquivalent(hopName) && !hopAddress.IsEmpty()) {
      to = hopAddress;  // the same next hop as the call's
    } else if (named.IsEmpty() || !held || !endpoint.AwaitsNames()) {
      to = source;  // no name, or nothing waits for one any more
    } else {
      waits = true;
      ask = !(named.IsEquivalent(hopName) && hopAsked);
      hopWaiting.push_back(
          HopWaiter{.named = named, .ack = ack, .ownDialog = true, .source = source});
      if (!bye.IsNULL())
        hopWaiting.push_back(
            HopWaiter{.named = named, .request = bye, .ownDialog = true, .source = source});
    }
    if (held && !bye.IsNULL())
      otherByes.push_back(bye);
  }
  if (waits) {
    PTRACE(3, "SIP\tThe ACK and BYE of a dialogue " << *this << " does not keep wait for the "
                                                    << "address of " << named);
    OpalTransportAddress found;
    if (ask)
      AskHop(named, found);  // its answer reaches OnHopAddress, now or later
    return;
  }
  HopWaiter ackWaiter{.named = named, .ack = ack, .ownDialog = true, .source = source};
  SendWaiter(ackWaiter, to);
  if (!bye.IsNULL()) {
    HopWaiter byeWaiter{.named = named, .request = bye, .ownDialog = true, .source = source};
    SendWaiter(byeWaiter, to);
  }
}

void SIPConnection::RememberAck(const std::shared_ptr<SentAck>& ack) {
  sentAcks.push_back(ack);
  if (sentAcks.size() > kAcksKept)
    sentAcks.erase(sentAcks.begin());
}

BOOL SIPConnection::AckAgain(const SIP_PDU& response) {
  const SIPMIMEInfo& mime = response.GetMIME();
  const unsigned cseq = mime.GetCSeqIndex();
  const PString tag = SIPMIMEInfo::GetFieldParameter("tag", mime.GetTo());
  std::shared_ptr<SentAck> sent;
  OpalTransportAddress to;
  {
    PWaitAndSignal lock(dialogMutex);
    for (auto it = sentAcks.rbegin(); it != sentAcks.rend() && sent == nullptr; ++it)
      if ((*it)->cseq == cseq && (*it)->tag == tag)
        sent = *it;
    if (sent == nullptr)
      return FALSE;
    to = sent->to;
  }
  if (to.IsEmpty()) {
    PTRACE(3, "SIP\tRepeated " << response << " of " << *this << ": its ACK waits for its address");
    return TRUE;
  }
  PTRACE(3, "SIP\tRepeated " << response << " of " << *this << ": acknowledged again");
  WriteAck(*sent, to);
  return TRUE;
}

BOOL SIPConnection::WriteAck(SentAck& sent, const OpalTransportAddress& to) {
  SIP_PDU ack;
  OpalTransportAddress local;
  PSafePtr<OpalTransport> t;
  {
    PWaitAndSignal lock(dialogMutex);
    sent.to = to;
    ack = sent.ack;
    local = sent.local;
    t = transport;  // the leg's, which carried its INVITEs
  }
  if (!to.IsEmpty() && !t.IsNULL() && ack.WriteTo(*t, to, local))
    return TRUE;
  PTRACE(2, "SIP\tCould not send the ACK of " << *this << " to " << to);
  return FALSE;
}

BOOL SIPConnection::SendPDU(SIP_PDU& pdu, const OpalTransportAddress& address) {
  PSafePtr<OpalTransport> t = GetTransport();
  if (t.IsNULL())
    return FALSE;
  {
    PWaitAndSignal lock(dialogMutex);
    if (address != lastTransportAddress) {
      lastTransportAddress = address;
      PTRACE(3, "SIP\tAdjusting transport to address " << address);
    }
  }
  // Written to the address, never by re-aiming a transport that registrations or the listener
  // share.
  const OpalTransportAddress& local = pdu.GetReceivedLocalAddress();
  if (pdu.WriteTo(*t, address, local))
    return TRUE;
  return !local.IsEmpty() && pdu.WriteTo(*t, address);
}
