// How a call leg ends (OnReleased, on OPAL's release thread) and the three tables between call
// end reasons, Q.850 causes (RFC 3398) and SIP status codes.
//
// What the release sends follows releaseMethod: a BYE once the dialogue exists (our 200 went out
// or a 2xx came), CANCELs for our INVITEs still pending, a final response to an INVITE not yet
// answered, or nothing (the far end ended it). A 2xx that comes once the release has begun (it
// crossed our CANCEL) makes a dialogue the call does not keep, ended with a BYE of its own: the
// release waits for those BYEs as for its own.
#include <vector>

#include "opal/call.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"

namespace {

struct CodePair {
  int from;
  int to;
};

const CodePair kEndReasonToSIP[] = {
    {OpalConnection::EndedByAnswerDenied, 603},  {OpalConnection::EndedByLocalBusy, 486},
    {OpalConnection::EndedByCallerAbort, 487},   {OpalConnection::EndedByCapabilityExchange, 415},
    {OpalConnection::EndedByCallForwarded, 302}, {OpalConnection::EndedByNoAnswer, 480},
    {OpalConnection::EndedByRefusal, 480},       {OpalConnection::EndedByNoSoundDevice, 480},
};

// The Warning header (code 399, RFC 3261 20.43) that tells the caller why a final answer came,
// from this side's address as the far end reaches it; none for the other reasons. The device
// itself is not named to the caller.
PString EndReasonWarning(OpalConnection::CallEndReason reason, const PSafePtr<OpalTransport>& t) {
  if (reason != OpalConnection::EndedByNoSoundDevice)
    return PString();
  PString agent = "talvox";
  PString host;
  WORD port = 0;
  if (!t.IsNULL() && t->GetLocalAddress().GetIpAndPort(host, port) && !host.IsEmpty())
    agent = port != 0 ? host + ":" + PString(port) : host;
  return "399 " + agent + " \"The callee's microphone or speaker could not be opened\"";
}

// RFC 3398 8.2.6.1.
const CodePair kQ931ToSIP[] = {
    {1, 404},  {2, 404},  {3, 404},  {17, 486}, {18, 408},  {19, 480},  {20, 480},  {21, 403},
    {22, 410}, {23, 410}, {26, 404}, {27, 502}, {28, 484},  {29, 501},  {31, 480},  {34, 503},
    {38, 503}, {41, 503}, {42, 503}, {47, 503}, {55, 403},  {57, 403},  {58, 503},  {65, 488},
    {70, 488}, {79, 501}, {87, 403}, {88, 503}, {102, 504}, {111, 500}, {127, 500},
};

// RFC 3398 8.2.6.2 (statuses not listed give 41, temporary failure).
const CodePair kSIPToQ931[] = {
    {400, 41},  {401, 21},  {402, 21},  {403, 21},  {404, 1},   {405, 63}, {406, 79},
    {407, 21},  {408, 102}, {410, 22},  {413, 127}, {414, 127}, {415, 79}, {416, 127},
    {420, 127}, {421, 127}, {423, 127}, {480, 18},  {481, 41},  {482, 25}, {483, 25},
    {484, 28},  {485, 1},   {486, 17},  {500, 41},  {501, 79},  {502, 38}, {503, 41},
    {504, 102}, {513, 127}, {600, 17},  {603, 21},  {604, 1},
};

template <size_t N>
int LookUp(const CodePair (&table)[N], int value, int dflt) {
  for (const CodePair& p : table)
    if (p.from == value)
      return p.to;
  return dflt;
}

}  // namespace

int SIPConnection::Q931CauseToSIPCode(unsigned cause) {
  return LookUp(kQ931ToSIP, int(cause), SIP_PDU::Failure_BadGateway);
}

int SIPConnection::CallEndReasonToSIPCode(CallEndReason reason) {
  return LookUp(kEndReasonToSIP, int(reason), SIP_PDU::Failure_BadGateway);
}

unsigned SIPConnection::SIPCodeToQ931Cause(int code) {
  return unsigned(LookUp(kSIPToQ931, code, 41));
}

void SIPConnection::WaitForOtherByes() {
  // More may come while it waits: a 2xx that crossed the CANCEL is ended while the CANCEL is
  // waited for, or just after.
  for (;;) {
    std::vector<PSafePtr<SIPTransaction>> byes;
    {
      PWaitAndSignal lock(dialogMutex);
      byes.swap(otherByes);
    }
    if (byes.empty())
      return;
    for (PSafePtr<SIPTransaction>& other : byes)
      other->WaitForCompletion();
  }
}

void SIPConnection::OnReleased() {
  PTRACE(3, "SIP\tOnReleased: " << *this << ", phase = " << GetPhase());
  ackAwaited = false;
  okRetryTimer.Stop(TRUE);
  ackTimer.Stop(TRUE);
  if (GetPhase() == ReleasedPhase) {
    PTRACE(2, "SIP\tOnReleased: already released");
    return;
  }
  SetPhase(ReleasingPhase);
  // Keys not yet answered go with the dialogue: the BYE does not wait behind them.
  AbandonKeys();
  // INVITEs of the set-up that are leaving now are waited for, so that they are cancelled.
  { PWaitAndSignal setUp(setUpMutex); }

  ReleaseMethod method;
  {
    // Under the lock under which a 2xx is kept (TakeOK): one kept before this point is ended by
    // the BYE below, one that comes after it is not kept, and ended on its own.
    PWaitAndSignal lock(dialogMutex);
    method = releaseMethod.load();
  }
  PSafePtr<SIPTransaction> bye;
  PSafePtr<OpalTransport> t = GetTransport();
  switch (method) {
    case ReleaseWithBYE:
      if (!t.IsNULL())
        bye = new SIPTransaction(*this, *t, SIP_PDU::Method_BYE);
      break;

    case ReleaseWithCANCEL: {
      std::vector<PSafePtr<SIPTransaction>> pending;
      for (auto it = invitations.begin(); it != invitations.end(); ++it)
        pending.push_back(*it);
      std::vector<PSafePtr<SIPTransaction>> cancelled;
      for (size_t i = 0; i < pending.size(); ++i) {
        PTRACE(3, "SIP\tCancelling INVITE transaction " << i + 1 << " of " << pending.size());
        if (pending[i]->SendCANCEL())
          cancelled.push_back(pending[i]);
        else
          PTRACE(3, "SIP\tCould not cancel INVITE transaction " << i + 1);
      }
      for (auto& invite : cancelled)
        invite->WaitForCompletion();
      PTRACE(3, "SIP\tINVITE transactions are cancelled");
      break;
    }

    case ReleaseWithResponse: {
      unsigned cause = GetQ931Cause();
      int code = cause == NoQ931Cause || cause == 22 ? CallEndReasonToSIPCode(GetCallEndReason())
                                                     : Q931CauseToSIPCode(cause);
      PSafePtr<SIP_PDU> invite;
      PString forward;
      {
        PWaitAndSignal lock(dialogMutex);
        invite = incomingInvite;
        if (GetCallEndReason() == EndedByCallForwarded)
          forward = forwardParty;
      }
      // A forwarded call: 302 with the new party as Contact.
      SendResponseToINVITE(code, invite, nullptr,
                           forward.IsEmpty() ? nullptr : (const char*)forward, nullptr,
                           EndReasonWarning(GetCallEndReason(), t));
      break;
    }

    case ReleaseWithNothing: break;
  }

  // The BYE leaves before the media close, which waits for the patch threads. One that waits for
  // its next hop's address leaves from the look-up thread, and is waited for as any BYE is.
  if (!bye.IsNULL() && !StartInDialog(bye)) {
    PTRACE(2, "SIP\tCould not send BYE for " << *this);
    bye->SetSafeAutoDelete();
    bye = nullptr;
  }
  OpalConnection::CloseMediaStreams();
  if (!bye.IsNULL()) {
    bye->WaitForCompletion();
    bye->SetSafeAutoDelete();  // its transaction threads still drop references
    bye = nullptr;
  }
  WaitForOtherByes();

  SetPhase(ReleasedPhase);
  // Nothing else leaves for this dialogue: what still waits for its address goes unsent.
  GiveUpWaitingRequests();
  StopPDUHandler();
  OpalConnection::OnReleased();

  {
    PWaitAndSignal lock(invitationsMutex);
    invitations.RemoveAll();
  }
  {
    PWaitAndSignal lock(dialogMutex);
    incomingInvite = nullptr;
  }
  DropReferTransaction();
  {
    PWaitAndSignal lock(transactionsMutex);
    transactions.RemoveAll();
  }
}
