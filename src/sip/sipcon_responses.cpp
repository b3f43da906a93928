// Responses to the call leg's own requests: the dialogue bookkeeping of INVITE responses (the
// answered INVITE's RTP sessions, route set, target, remote party, the ACK), ring-back and
// progress, the 2xx that establishes the call, and the failures that end it.
//
// A far end behind a forking proxy, or copies of our INVITE, can answer more than once. The first
// 2xx that comes while the call is not being released makes the dialogue the call keeps (RFC
// 3261 13.2.2.4); from then on an answer of another dialogue changes nothing of the call (its
// remote tag, target, route set, media): another 2xx is acknowledged and ended with a BYE of its
// own dialogue (sipcon_ok.cpp), a failure only acknowledged. A 2xx that comes once the release has
// begun (it crossed our CANCEL) is ended the same way.
//
// Only failures of the INVITE end the call and set its status and Q.850 cause. A failure of
// INFO or MESSAGE inside the call is only traced, except 481 (the dialogue is gone, RFC 3261
// 12.2.1.2); failures of BYE and CANCEL only end their transaction. A refused re-INVITE leaves
// the call up (sipcon_midcall.cpp).
//
// Challenges to the INVITE (401, 407) are answered with the credentials of the registration for
// the challenge's realm, else (for a call we placed ourselves) those of the outbound proxy; at
// most the endpoint's maximum retries of authenticated INVITEs are sent for one call. A 302 makes
// a new leg to its Contact in place of this one, at most kMaxRedirections times per call, so a
// loop of redirections ends.
#include "opal/call.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

namespace {

const unsigned kMaxRedirections = 5;

// The address without parameters behind it (a tag, expires, q): cut at the first ';' after the
// closing '>', or at the first ';' when it has no brackets.
PString WithoutFieldParameters(const PString& address) {
  PINDEX close = address.FindLast('>');
  PINDEX semicolon = address.Find(';', close == P_MAX_INDEX ? 0 : close);
  return semicolon == P_MAX_INDEX ? address : address.Left(semicolon);
}

}  // namespace

BOOL SIPConnection::IsReInvite(SIPTransaction& transaction) const {
  // Only an INVITE in the dialogue names the far end's tag.
  return transaction.GetMethod() == SIP_PDU::Method_INVITE && IsInDialogue(transaction);
}

void SIPConnection::OnReceivedResponse(SIPTransaction& transaction, SIP_PDU& response) {
  DispatchResponse(transaction, response);
  if (transaction.GetMethod() == SIP_PDU::Method_INFO && response.GetStatusCode() >= 200)
    OnKeyInfoEnded(transaction);
}

void SIPConnection::DispatchResponse(SIPTransaction& transaction, SIP_PDU& response) {
  const int code = response.GetStatusCode();
  if (transaction.GetMethod() == SIP_PDU::Method_INVITE && !TakeInviteAnswer(transaction, response))
    return;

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
    if (transaction.GetMethod() == SIP_PDU::Method_REFER)
      PTRACE(3, "SIP\tREFER of " << *this << " accepted");
    return;
  }
  switch (code) {
    case SIP_PDU::Failure_UnAuthorised:
    case SIP_PDU::Failure_ProxyAuthenticationRequired:
      OnReceivedAuthenticationRequired(transaction, response);
      return;
    default: break;
  }
  if (transaction.GetMethod() == SIP_PDU::Method_REFER) {
    PTRACE(2, "SIP\tREFER of " << *this << " refused with " << code);
    DropReferTransaction();
  }
  if (IgnoreNonInviteFailure(transaction, response))
    return;
  if (IsReInvite(transaction) && OnReInviteFailure(transaction, response))
    return;
  switch (code) {
    case SIP_PDU::Redirection_MovedTemporarily:
      OnReceivedRedirection(transaction, response);
      return;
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

BOOL SIPConnection::TakeInviteAnswer(SIPTransaction& transaction, SIP_PDU& response) {
  const int code = response.GetStatusCode();
  if (IsReInvite(transaction))
    return TakeReInviteAnswer(transaction, response);
  if (code / 100 == 2)
    return TakeOK(transaction, response);
  bool kept;
  {
    PWaitAndSignal lock(dialogMutex);
    kept = dialogKept;
  }
  if (kept) {
    // Another branch's or copy's answer: the call has its dialogue, which this one never changes,
    // and a failure here ends nothing.
    PTRACE(3, "SIP\t" << response << " to " << transaction << " of " << *this
                      << " is not of the dialogue the call keeps: "
                      << (code >= 200 ? "only acknowledged" : "ignored"));
    if (code >= 200)
      AckInTransaction(transaction, response);
    return FALSE;
  }

  SIPInvite* invite = dynamic_cast<SIPInvite*>(&transaction);
  if (invite == nullptr) {
    PAssertAlways("Transaction is not SIPInvite");
    PTRACE(2, "SIP\tTransaction is not 'SIPInvite', but '" << transaction.GetClass() << "'");
    return FALSE;
  }
  if (GetPhase() != EstablishedPhase) {
    PWaitAndSignal lock(rtpSessions.GetMutex());
    rtpSessions = invite->GetSessionManager();
  }
  const PString to = response.GetMIME().GetTo();
  {
    // An early dialogue (RFC 3261 12.1.2): its route and target serve until a 2xx makes the one
    // the call keeps.
    PWaitAndSignal lock(dialogMutex);
    localPartyAddress = transaction.GetMIME().GetFrom();
    if (code < 200)
      TakeRouteAndTarget(response, GetPhase() < ConnectedPhase);
  }
  SetRemotePartyAddress(to);
  SetRemotePartyName(SIPURL(to).GetDisplayName());
  // An answer of the far end names the dialogue's route: its next hop's look-up begins here.
  if (code > 100 && code < 200)
    AimHop(GetNextHopName());
  if (code >= 200)
    SendACK(transaction, response);
  return TRUE;
}

PStringList SIPConnection::RouteSetOf(const SIP_PDU& response) {
  const PStringList recordRoute = response.GetMIME().GetRecordRoute();
  PStringList routeSet;
  for (PINDEX i = recordRoute.GetSize(); i > 0; --i)
    routeSet.AppendString(recordRoute[i - 1]);
  return routeSet;
}

void SIPConnection::TakeRouteAndTarget(const SIP_PDU& response, bool route) {
  if (route)
    routeSet = RouteSetOf(response);
  const PString contact = response.GetMIME().GetContact();
  if (!contact.IsEmpty()) {
    targetAddress = SIPURL(contact);
    targetAddress.AdjustForRequestURI();
    PTRACE(4, "SIP\tSet targetAddress to " << targetAddress);
  }
}

BOOL SIPConnection::TakeReInviteAnswer(SIPTransaction& transaction, SIP_PDU& response) {
  const int code = response.GetStatusCode();
  if (code / 100 == 2) {
    if (AckAgain(response))
      return FALSE;  // a repeat
    {
      // A target refresh (RFC 3261 12.2.1.2): the far end's Contact is the dialogue's target.
      PWaitAndSignal lock(dialogMutex);
      TakeRouteAndTarget(response, false);
    }
    AimHop(GetNextHopName());
  }
  if (code >= 200)
    SendACK(transaction, response);
  return TRUE;
}

BOOL SIPConnection::TakeOK(SIPTransaction& transaction, SIP_PDU& response) {
  if (AckAgain(response))
    return FALSE;  // a repeat
  SIPInvite* invite = dynamic_cast<SIPInvite*>(&transaction);
  const SIPMIMEInfo& mime = response.GetMIME();
  bool keep = false;
  {
    // Decided under the lock under which the release reads releaseMethod: a 2xx kept here is
    // ended by the release's BYE, one that comes once the release has begun is not kept.
    PWaitAndSignal lock(dialogMutex);
    if (!dialogKept && invite != nullptr && GetPhase() < ReleasingPhase) {
      keep = dialogKept = true;
      releaseMethod = ReleaseWithBYE;
      dialogSource = response.GetReceivedFromAddress();
      localPartyAddress = transaction.GetMIME().GetFrom();
      TakeRouteAndTarget(response, true);
      // Here too, so that a BYE of the release carries the dialogue's tag.
      SetRemotePartyAddress(mime.GetTo());
    }
  }
  if (!keep) {
    EndOtherDialogue(transaction, response);
    return FALSE;
  }
  PTRACE(3, "SIP\t" << response << " makes the dialogue " << *this << " keeps");
  SetRemotePartyName(SIPURL(mime.GetTo()).GetDisplayName());
  {
    PWaitAndSignal lock(rtpSessions.GetMutex());
    rtpSessions = invite->GetSessionManager();
  }
  AimHop(GetNextHopName());
  SendACK(transaction, response);
  return TRUE;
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
  const bool answersOurOffer = GetPhase() < ConnectedPhase && response.GetSDP() != nullptr;
  OnReceivedSDP(response);
  if (answersOurOffer && GetPhase() < ReleasingPhase && GetMediaStream(1, TRUE).IsNULL() &&
      GetMediaStream(1, FALSE).IsNULL() && GetMediaStream(2, TRUE).IsNULL() &&
      GetMediaStream(2, FALSE).IsNULL()) {
    // The answer left the call without a single media stream (no format of it could be used,
    // or our side could not open its end, such as a sound device): it would connect in silence,
    // so it ends as a call whose offer could not be answered does.
    PTRACE(2, "SIP\tNo media stream could be opened for the answer of " << *this);
    Release(EndedByCapabilityExchange);
    return;
  }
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

void SIPConnection::OnReceivedRedirection(SIPTransaction& transaction, SIP_PDU& response) {
  PString contact = response.GetMIME().GetContact();
  SIPURL target(contact);
  if (transaction.GetMethod() != SIP_PDU::Method_INVITE || contact.IsEmpty() || target.IsEmpty() ||
      target.GetHostName().IsEmpty()) {
    PTRACE(2, "SIP\tRedirection without a usable Contact for " << *this);
    OnReceivedGenericFailure(transaction, response);
    return;
  }
  unsigned count = redirectionCount.load();
  if (count >= kMaxRedirections) {
    PTRACE(2, "SIP\tCall " << *this << " redirected " << count << " times: no further");
    OnReceivedGenericFailure(transaction, response);
    return;
  }
  // The far end's choice of party only: not of our next hop, nor of headers of our INVITE.
  target.RemoveParameter("proxy");
  target.SetHeaders(PString());
  PString party = WithoutFieldParameters(target.AsQuotedString());
  {
    PWaitAndSignal lock(dialogMutex);
    targetAddress = target;
  }
  SetRemotePartyAddress(party);
  PTRACE(2, "SIP\tCall " << *this << " redirected to " << party);
  if (!endpoint.ForwardConnection(*this, party))
    OnReceivedGenericFailure(transaction, response);
}

void SIPConnection::GiveUpAuthentication() {
  releaseMethod = ReleaseWithNothing;
  Release(EndedBySecurityDenial);
}

void SIPConnection::OnReceivedAuthenticationRequired(SIPTransaction& transaction,
                                                     SIP_PDU& response) {
  const BOOL isProxy = response.GetStatusCode() == SIP_PDU::Failure_ProxyAuthenticationRequired;
  const char* proxyText = isProxy ? "Proxy " : "";
  if (transaction.GetMethod() != SIP_PDU::Method_INVITE) {
    PTRACE(1, "SIP\tCannot do " << proxyText << "Authentication Required for non INVITE");
    return;
  }
  PTRACE(2, "SIP\tReceived " << proxyText << "Authentication Required response");

  const SIPMIMEInfo& mime = response.GetMIME();
  PString header = isProxy ? mime.GetProxyAuthenticate() : mime.GetWWWAuthenticate();
  SIPAuthentication challenge;
  if (!challenge.Parse(header, isProxy)) {
    PTRACE(2, "SIP\tUnreadable challenge for " << *this);
    GiveUpAuthentication();
    return;
  }

  unsigned attempts = ++authenticationAttempts;
  if (attempts > endpoint.GetMaxRetries()) {
    PTRACE(2, "SIP\tCanceling INVITE because Proxy Authentication exceeds maximum retry count: "
                  << attempts);
    GiveUpAuthentication();
    return;
  }

  SIPAuthentication credentials;
  const PString realm = challenge.GetRealm();
  if (!endpoint.GetAuthentication(realm, credentials)) {
    PTRACE(3, "SIP\tCouldn't find authentication information for realm "
                  << realm << ", will use SIP Outbound Proxy authentication settings, if any");
    SIPURL proxy = endpoint.GetProxy();
    if (proxy.IsEmpty() || madeForFarEnd.load()) {
      // A leg whose target the far end chose never gets the proxy's password.
      GiveUpAuthentication();
      return;
    }
    credentials = SIPAuthentication(proxy.GetUserName(), proxy.GetPassword());
  }
  if (!credentials.Parse(header, isProxy)) {
    GiveUpAuthentication();
    return;
  }
  if (!credentials.IsValid()) {
    PTRACE(1, "SIP\tAlready done INVITE for " << proxyText << "Authentication Required");
    GiveUpAuthentication();
    return;
  }

  // A new INVITE outside a dialogue goes without the tag of the challenge's To.
  if (!IsReInvite(transaction))
    SetRemotePartyAddress(WithoutFieldParameters(GetRemotePartyAddress()));
  {
    PWaitAndSignal lock(dialogMutex);
    authentication = credentials;
    SIPURL proxy = endpoint.GetProxy();
    if (!proxy.IsEmpty() && routeSet.IsEmpty() &&
        targetAddress.GetHostName() != proxy.GetHostName()) {
      WORD port = proxy.GetPort() != 0 ? proxy.GetPort() : WORD(5060);
      routeSet.AppendString("sip:" + proxy.GetHostName() + ":" + PString(port) + ";lr");
    }
  }

  PSafePtr<OpalTransport> t = transaction.GetTransport();
  SIPInvite* answered = dynamic_cast<SIPInvite*>(&transaction);
  PSafePtr<SIPTransaction> invite;
  if (!t.IsNULL())
    invite = answered != nullptr ? new SIPInvite(*this, *t, answered->GetSessionManager())
                                 : new SIPInvite(*this, *t);
  if (invite.IsNULL()) {
    PTRACE(1, "SIP\tCould not restart INVITE for " << proxyText << "Authentication Required");
    GiveUpAuthentication();
    return;
  }
  invite->safeAutoDelete = TRUE;
  if (!(IsReInvite(transaction) ? StartInDialog(invite) : invite->Start())) {
    PTRACE(1, "SIP\tCould not restart INVITE for " << proxyText << "Authentication Required");
    GiveUpAuthentication();
    return;
  }
  PWaitAndSignal lock(invitationsMutex);
  invitations.Append(invite);
}
