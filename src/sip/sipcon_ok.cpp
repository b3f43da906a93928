// The 200 OK of an incoming call, repeated until its ACK (RFC 3261 13.3.1.4), the ACK of our own
// INVITEs and the leg's way of writing a message.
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

BOOL SIPConnection::SendACK(SIPTransaction& invite, SIP_PDU& response) {
  if (invite.GetMethod() != SIP_PDU::Method_INVITE)
    return FALSE;

  std::unique_ptr<SIPAck> ack;
  OpalTransportAddress to;
  PSafePtr<OpalTransport> t = invite.GetTransport();
  if (response.GetStatusCode() / 100 == 2) {
    // A request of the dialogue of its own (RFC 3261 13.2.2.4): to the remote target, along
    // the route set, at the address its next hop resolved to. While that is being looked up the
    // ACK is kept, and leaves with the answer (OnHopAddress).
    ack = std::make_unique<SIPAck>(invite);
    OpalTransportAddress named;
    {
      PWaitAndSignal lock(dialogMutex);
      ack->SetURI(targetAddress);
      if (!routeSet.IsEmpty())
        ack->GetMIME().SetRoute(routeSet);
      ack->GetMIME().SetTo(response.GetMIME().GetTo());
      named = ack->GetSendAddress(routeSet);
    }
    bool waits = false;
    to = HopFor(
        named,
        [&] {
          auto waiting = std::make_unique<SentAck>();
          waiting->ack = *ack;
          waiting->cseq = invite.GetMIME().GetCSeqIndex();
          waiting->local = invite.GetLocalAddress();
          okAck = std::move(waiting);
          hopWaiting.push_back(HopWaiter{named, nullptr});
          return true;
        },
        waits);
    if (waits) {
      PTRACE(3, "SIP\tThe ACK of " << response << " waits for the address of " << named);
      return TRUE;
    }
  } else {
    // Part of the INVITE transaction: where the INVITE went.
    ack = std::make_unique<SIPAck>(endpoint, invite, response);
    to = invite.GetRemoteAddress();
  }
  ack->SetReceivedLocalAddress(invite.GetLocalAddress());

  if (t.IsNULL() || !ack->WriteTo(*t, to, invite.GetLocalAddress())) {
    Release(EndedByTransportFail);
    return FALSE;
  }
  if (response.GetStatusCode() / 100 == 2) {
    // The 2xx repeats until an ACK reaches the far end, longer than the INVITE's transaction
    // may be kept: each repeat gets this ACK again.
    auto sent = std::make_unique<SentAck>();
    sent->ack = *ack;
    sent->cseq = invite.GetMIME().GetCSeqIndex();
    sent->to = to;
    sent->local = invite.GetLocalAddress();
    PWaitAndSignal lock(dialogMutex);
    okAck = std::move(sent);
  }
  return TRUE;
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
