// Responses to the call leg's own requests: the dialogue bookkeeping of INVITE responses (the
// answered INVITE's RTP sessions, route set, target, remote party, the ACK), ring-back and
// progress, the 2xx that establishes the call, and the failures that end it.
//
// Only failures of the INVITE end the call and set its status and Q.850 cause. A failure of
// INFO or MESSAGE inside the call is only traced, except 481 (the dialogue is gone, RFC 3261
// 12.2.1.2); failures of BYE and CANCEL only end their transaction.
#include "opal/call.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

void SIPConnection::OnReceivedResponse(SIPTransaction& transaction, SIP_PDU& response) {
  const int code = response.GetStatusCode();
  const SIPMIMEInfo& mime = response.GetMIME();

  if (transaction.GetMethod() == SIP_PDU::Method_INVITE) {
    if (GetPhase() != EstablishedPhase) {
      SIPInvite* invite = dynamic_cast<SIPInvite*>(&transaction);
      if (invite == nullptr) {
        PAssertAlways("Transaction is not SIPInvite");
        PTRACE(2, "SIP\tTransaction is not 'SIPInvite', but '" << transaction.GetClass() << "'");
        return;
      }
      PWaitAndSignal lock(rtpSessions.GetMutex());
      rtpSessions = invite->GetSessionManager();
    }
    PString to = mime.GetTo();
    {
      PWaitAndSignal lock(dialogMutex);
      localPartyAddress = transaction.GetMIME().GetFrom();
      if (GetPhase() < ConnectedPhase && code < 300) {
        PStringList recordRoute = mime.GetRecordRoute();
        routeSet.RemoveAll();
        for (PINDEX i = recordRoute.GetSize(); i > 0; --i)
          routeSet.AppendString(recordRoute[i - 1]);
      }
      PString contact = mime.GetContact();
      if (code < 300 && !contact.IsEmpty()) {
        targetAddress = SIPURL(contact);
        targetAddress.AdjustForRequestURI();
        PTRACE(4, "SIP\tSet targetAddress to " << targetAddress);
      }
    }
    SetRemotePartyAddress(to);
    SetRemotePartyName(SIPURL(to).GetDisplayName());
    if (code >= 200)
      SendACK(transaction, response);
  }

  if (code >= 300 && GetPhase() >= ReleasingPhase) {
    PTRACE(3, "SIP\t" << response << " for " << transaction << " while releasing");
    return;  // the answer to our CANCEL or BYE: the call's status is already set
  }
  switch (code) {
    case SIP_PDU::Information_Trying: OnReceivedTrying(response); return;
    case SIP_PDU::Information_Ringing: OnReceivedRinging(response); return;
    case SIP_PDU::Information_Session_Progress: OnReceivedSessionProgress(response); return;
    default: break;
  }
  if (code < 200) {
    PTRACE(2, "SIP\tReceived unknown informational response " << code);
    return;
  }
  if (code < 300) {
    OnReceivedOK(transaction, response);
    return;
  }
  if (IgnoreNonInviteFailure(transaction, response))
    return;
  switch (code) {
    case SIP_PDU::Failure_Forbidden: OnReceivedForbidden(transaction, response); return;
    case SIP_PDU::Failure_NotFound: OnReceivedNotFound(transaction, response); return;
    case SIP_PDU::Failure_RequestTimeout: OnReceivedRequestTimeout(transaction, response); return;
    case SIP_PDU::Failure_UnsupportedMediaType:
      OnReceivedUnsupportedMediaType(transaction, response);
      return;
    case SIP_PDU::Failure_TemporarilyUnavailable:
      OnReceivedTemporarilyUnavailable(transaction, response);
      return;
    case SIP_PDU::Failure_BusyHere: OnReceivedBusyHere(transaction, response); return;
    default: OnReceivedGenericFailure(transaction, response); return;
  }
}

BOOL SIPConnection::IgnoreNonInviteFailure(SIPTransaction& transaction, SIP_PDU& response) {
  switch (transaction.GetMethod()) {
    case SIP_PDU::Method_INVITE: return FALSE;
    case SIP_PDU::Method_BYE:
    case SIP_PDU::Method_CANCEL: return TRUE;
    default: break;
  }
  if (response.GetStatusCode() == SIP_PDU::Failure_TransactionDoesNotExist)
    return FALSE;  // the far end knows the dialogue no more
  PTRACE(3, "SIP\tIgnoring error " << SIP_PDU::GetStatusCodeDescription(response.GetStatusCode())
                                   << " for message " << transaction);
  return TRUE;
}

void SIPConnection::FailWithStatus(SIP_PDU& response, unsigned cause, CallEndReason reason) {
  SetQ931Cause(cause);
  const int code = response.GetStatusCode();
  lastStatusCode = code;
  {
    PWaitAndSignal lock(dialogMutex);
    lastStatusText = response.GetInfo();
  }
  ownerCall.SetLastStatus(code, GetLastStatusText());
  Release(reason);
}

void SIPConnection::OnReceivedFailure(SIPTransaction&, SIP_PDU& response, CallEndReason reason) {
  FailWithStatus(response, SIPCodeToQ931Cause(response.GetStatusCode()), reason);
}

void SIPConnection::OnReceivedGenericFailure(SIPTransaction&, SIP_PDU& response) {
  FailWithStatus(response, SIPCodeToQ931Cause(response.GetStatusCode()), EndedByRefusal);
}

void SIPConnection::OnReceivedNotFound(SIPTransaction& t, SIP_PDU& r) {
  OnReceivedFailure(t, r, EndedByNoUser);
}
void SIPConnection::OnReceivedRequestTimeout(SIPTransaction& t, SIP_PDU& r) {
  OnReceivedFailure(t, r, EndedByTemporaryFailure);
}
void SIPConnection::OnReceivedTemporarilyUnavailable(SIPTransaction& t, SIP_PDU& r) {
  OnReceivedFailure(t, r, EndedByTemporaryFailure);
}
void SIPConnection::OnReceivedForbidden(SIPTransaction& t, SIP_PDU& r) {
  OnReceivedFailure(t, r, EndedBySecurityDenial);
}
void SIPConnection::OnReceivedBusyHere(SIPTransaction& t, SIP_PDU& r) {
  OnReceivedFailure(t, r, EndedByRemoteBusy);
}
void SIPConnection::OnReceivedUnsupportedMediaType(SIPTransaction& t, SIP_PDU& r) {
  OnReceivedFailure(t, r, EndedByCapabilityExchange);
}

void SIPConnection::OnReceivedTrying(SIP_PDU&) {
  PTRACE(2, "SIP\tReceived Trying response");
}

void SIPConnection::OnReceivedRinging(SIP_PDU& response) {
  PTRACE(2, "SIP\tReceived Ringing response");
  const bool withSDP = response.HasSDP();
  if (withSDP) {
    PTRACE(3, "SIP\tReceived Ringing response contains SDP");
    OnReceivedSDP(response);
  }
  if (GetPhase() < AlertingPhase && SetPhase(AlertingPhase))
    OnAlerting();
  if (withSDP) {
    PTRACE(3, "SIP\tStarting receive media to annunciate remote ringing tones");
    OnConnected();
  }
}

void SIPConnection::OnReceivedSessionProgress(SIP_PDU& response) {
  PTRACE(2, "SIP\tReceived Session Progress response");
  OnReceivedSDP(response);
  if (GetPhase() < AlertingPhase && SetPhase(AlertingPhase))
    OnAlerting();
  PTRACE(3, "SIP\tStarting receive media to annunciate remote progress tones");
  OnConnected();
}

void SIPConnection::OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response) {
  if (transaction.GetMethod() != SIP_PDU::Method_INVITE) {
    PTRACE(3, "SIP\tReceived OK response for non INVITE");
    return;
  }
  PTRACE(2, "SIP\tReceived INVITE OK response");
  releaseMethod = ReleaseWithBYE;
  OnReceivedSDP(response);
  {
    // What this side sent: an unchanged re-INVITE of the far end is answered with our own
    // description, never with the far end's.
    PWaitAndSignal lock(dialogMutex);
    if (transaction.GetSDP() != nullptr)
      localSDP = *transaction.GetSDP();
  }
  if (GetPhase() < ConnectedPhase)
    SetPhase(ConnectedPhase);
  OnConnected();
  if (GetPhase() != EstablishedPhase && GetPhase() < ReleasingPhase) {
    SetPhase(EstablishedPhase);
    OnEstablished();
  }
}
