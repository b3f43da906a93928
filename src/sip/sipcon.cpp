// The call leg: construction, set-up of an outgoing call, ringing and answering an incoming one,
// what its transactions ask of it, and its media streams.
#include "sip/sipcon.h"

#include "opal/call.h"
#include "opal/manager.h"
#include "opal/mediafmts.h"
#include "opal/patch.h"
#include "ptlib/guid.h"
#include "ptlib/ptrace.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

// ---------------------------------------------------------------------------------------------
// RTP session user data

namespace {

template <typename F>
void WithLeg(const std::shared_ptr<SIP_RTP_Session::Link>& link, F f) {
  PWaitAndSignal lock(link->mutex);
  if (link->connection != nullptr)
    f(*link->connection);
}

}  // namespace

void SIP_RTP_Session::OnTxStatistics(const RTP_Session& session) const {
  WithLeg(link, [&](SIPConnection& c) { c.OnTxStatistics(session); });
}

void SIP_RTP_Session::OnRxStatistics(const RTP_Session& session) const {
  WithLeg(link, [&](SIPConnection& c) { c.OnRxStatistics(session); });
}

void SIP_RTP_Session::OnRxSenderReport(const RTP_Session& session, const RTP_SenderReport& sender,
                                       const RTP_ControlFrame::ReceiverReportArray& reports) const {
  WithLeg(link, [&](SIPConnection& c) { c.OnRxSenderReport(session, sender, reports); });
}

void SIP_RTP_Session::OnRxReceiverReport(
    const RTP_Session& session, DWORD source,
    const RTP_ControlFrame::ReceiverReportArray& reports) const {
  WithLeg(link, [&](SIPConnection& c) { c.OnRxReceiverReport(session, source, reports); });
}

// ---------------------------------------------------------------------------------------------
// Construction

SIPConnection::SIPConnection(OpalCall& call, SIPEndPoint& ep, const PString& token,
                             const SIPURL& destination, OpalTransport* inviteTransport)
    : OpalConnection(call, ep, token), endpoint(ep), tag(PGloballyUniqueID().AsString()),
      rtpLink(std::make_shared<SIP_RTP_Session::Link>()), pduSemaphore(0, 0x7fffffff) {
  rtpLink->connection = this;
  targetAddress = destination;

  // A "proxy" parameter of the destination routes this call only; else the outbound proxy.
  SIPURL proxy;
  if (targetAddress.HasParameter("proxy")) {
    proxy = SIPURL(targetAddress.GetParameter("proxy"));
    targetAddress.SetParameter("proxy", PString());
  }
  if (proxy.IsEmpty())
    proxy = ep.GetProxy();
  if (!proxy.IsEmpty() && proxy.GetHostName() != destination.GetHostName()) {
    WORD port = proxy.GetPort() != 0 ? proxy.GetPort() : WORD(5060);
    routeSet.AppendString("sip:" + proxy.GetHostName() + ":" + PString(port) + ";lr");
  }

  PString remote = targetAddress.AsQuotedString();
  SetRemotePartyAddress(remote);
  SetRemotePartyName(SIPURL(remote).GetDisplayName());

  if (inviteTransport != nullptr)
    transport = PSafePtr<OpalTransport>(inviteTransport, PSafeReference);
  lastTransportAddress = destination.GetHostAddress();

  pduQueue.DisallowDeleteObjects();
  transactions.DisallowDeleteObjects();
  invitations.DisallowDeleteObjects();
  okRetryTimer.SetNotifier(PCREATE_NOTIFIER(OnSendOkRetry));
  ackTimer.SetNotifier(PCREATE_NOTIFIER(OnReceiveAckTimeout));
  PTRACE(3, "SIP\tCreated connection.");
}

SIPConnection::~SIPConnection() {
  okRetryTimer.Stop(TRUE);
  ackTimer.Stop(TRUE);
  {
    // From here on no RTP session reaches this leg any more.
    PWaitAndSignal lock(rtpLink->mutex);
    rtpLink->connection = nullptr;
  }
  {
    PWaitAndSignal lock(dialogMutex);
    if (!incomingInvite.IsNULL())
      incomingInvite->SetSafeAutoDelete();  // its timers may still drop references
    incomingInvite = nullptr;
  }
  StopPDUHandler();
  PSafePtr<OpalTransport> image;
  {
    PWaitAndSignal lock(dialogMutex);
    image = imageTransport;
    imageTransport = nullptr;
  }
  if (!image.IsNULL())
    image->Close();
  // The base removes the streams, which still use the sessions.
  OpalConnection::RemoveMediaStreams();
  rtpSessions.RemoveAll();
  if (IsOriginating())
    endpoint.ReleaseTransport(transport);  // the one SetUpConnection made
  transport = nullptr;
  PTRACE(3, "SIP\tDeleted connection.");
}

// ---------------------------------------------------------------------------------------------
// What the leg's transactions ask of it

PTimeInterval SIPConnection::GetRetryTimeoutMin() const {
  return endpoint.GetRetryTimeoutMin();
}
PTimeInterval SIPConnection::GetRetryTimeoutMax() const {
  return endpoint.GetRetryTimeoutMax();
}
unsigned SIPConnection::GetMaxRetries() const {
  return endpoint.GetMaxRetries();
}
PTimeInterval SIPConnection::GetNonInviteTimeout() const {
  return endpoint.GetNonInviteTimeout();
}
PTimeInterval SIPConnection::GetInviteTimeout() const {
  return endpoint.GetInviteTimeout();
}
PTimeInterval SIPConnection::GetPduCleanUpTimeout() const {
  return endpoint.GetPduCleanUpTimeout();
}
unsigned SIPConnection::GetNextCSeq() {
  return endpoint.GetNextCSeq();
}
PString SIPConnection::GetUserAgent() const {
  return endpoint.GetUserAgent();
}
SIPURL SIPConnection::GetContactURL(const OpalTransport& t, const PString& user) {
  return endpoint.GetContactURL(t, user);
}
SIPURL SIPConnection::GetRegisteredPartyName(const PString& host) {
  return endpoint.GetRegisteredPartyName(host);
}

BOOL SIPConnection::AddTransaction(SIPTransaction& transaction) {
  PWaitAndSignal lock(transactionsMutex);
  return transactions.SetAt(transaction.GetTransactionIdentifier(), &transaction);
}

void SIPConnection::RemoveTransaction(SIPTransaction& transaction) {
  PString id = transaction.GetTransactionIdentifier();
  PWaitAndSignal lock(transactionsMutex);
  PSafePtr<SIPTransaction> found = transactions.FindWithLock(id, PSafeReference);
  if (found == &transaction)
    transactions.RemoveAt(id);
}

PSafePtr<SIPTransaction> SIPConnection::GetTransaction(const PString& transactionID) {
  PWaitAndSignal lock(transactionsMutex);
  return transactions.FindWithLock(transactionID, PSafeReference);
}

BOOL SIPConnection::GetDialog(Dialog& dialog) const {
  PWaitAndSignal lock(dialogMutex);
  dialog.requestURI = targetAddress;
  dialog.from = localPartyAddress;
  dialog.to = GetRemotePartyAddress();
  dialog.callID = GetToken();
  dialog.routeSet = routeSet;
  dialog.localUser = GetLocalPartyName();
  return TRUE;
}

void SIPConnection::OnCreatingINVITE(SIP_PDU&) {
  PTRACE(2, "SIP\tCreating INVITE request");
}

void SIPConnection::OnTransactionFailed(SIPTransaction& transaction) {
  RefreshHop(transaction);
  if (OnKeyInfoEnded(transaction))
    return;
  if (transaction.GetMethod() == SIP_PDU::Method_REFER) {
    PSafePtr<SIPTransaction> refer;
    {
      PWaitAndSignal lock(referMutex);
      refer = referTransaction;
    }
    if (refer == &transaction)
      DropReferTransaction();  // a later transfer may try again
    return;
  }
  if (transaction.GetMethod() != SIP_PDU::Method_INVITE || GetPhase() >= ReleasingPhase)
    return;
  if (IsReInvite(transaction)) {
    // A re-INVITE without answer: the far end is gone (RFC 3261 14.1); BYE.
    PTRACE(2, "SIP\tre-INVITE of " << *this << " timed out");
    Release(EndedByTemporaryFailure);
    return;
  }
  {
    PWaitAndSignal lock(invitationsMutex);
    for (auto it = invitations.begin(); it != invitations.end(); ++it)
      if (!(*it)->IsFailed())
        return;
  }
  Release(EndedByConnectFail);
}

// ---------------------------------------------------------------------------------------------
// Statistics

void SIPConnection::OnRTPStatistics(const RTP_Session& session) const {
  endpoint.OnRTPStatistics(*this, session);
}

void SIPConnection::OnTxStatistics(const RTP_Session& session) const {
  endpoint.OnTxStatistics(*this, session);
  OnRTPStatistics(session);
}

void SIPConnection::OnRxStatistics(const RTP_Session& session) const {
  endpoint.OnRxStatistics(*this, session);
  OnRTPStatistics(session);
}

void SIPConnection::OnRxSenderReport(const RTP_Session& session, const RTP_SenderReport& sender,
                                     const RTP_ControlFrame::ReceiverReportArray& reports) const {
  endpoint.OnRxSenderReport(*this, session, sender, reports);
}

void SIPConnection::OnRxReceiverReport(const RTP_Session& session, DWORD source,
                                       const RTP_ControlFrame::ReceiverReportArray& reports) const {
  endpoint.OnRxReceiverReport(*this, session, source, reports);
}

// ---------------------------------------------------------------------------------------------
// Outgoing call

BOOL SIPConnection::SetUpConnection() {
  PTRACE(2, "SIP\tSetUpConnection: " << GetRemotePartyAddress());
  SIPURL sendTo;
  {
    PWaitAndSignal lock(dialogMutex);
    sendTo = routeSet.IsEmpty() ? targetAddress : SIPURL(routeSet[0]);
  }
  SetOriginating(TRUE);
  SetPhase(SetUpPhase);

  // The INVITE waits for the address of where it goes, when that has to be looked up; nothing
  // else does (the engine's commands, a Cancel of this call).
  const OpalTransportAddress named = sendTo.GetHostAddress();
  OpalTransportAddress address;
  switch (endpoint.FindTargetAddressFor(
      GetToken(), named, address,
      [named](SIPConnection& leg, bool found, const OpalTransportAddress& at) {
        leg.OnTargetAddress(named, found, at);
      })) {
    case SIPEndPoint::TargetNow:
      // A leg that ended for want of a route has said why, as one whose name was not found
      // says it later: the call's end reports it, not the set-up.
      return SendInvitations(named, address) || lastStatusCode == SIP_PDU::Local_NoRoute;
    case SIPEndPoint::TargetUnusable:
      PTRACE(1, "SIP\tNo address to send the INVITE of " << *this << " to: " << named);
      Release(EndedByTransportFail);
      return FALSE;
    case SIPEndPoint::TargetLater: break;
  }
  PTRACE(3, "SIP\tThe INVITE of " << *this << " waits for the address of " << named);
  return TRUE;
}

void SIPConnection::OnTargetAddress(const OpalTransportAddress& named, bool found,
                                    const OpalTransportAddress& address) {
  if (found) {
    SendInvitations(named, address);
    return;
  }
  if (GetPhase() >= ReleasingPhase)
    return;
  PTRACE(2, "SIP\tThe name of " << named << " could not be found: " << *this << " ends");
  ReleaseForName(named.GetHost());
}

void SIPConnection::ReleaseForName(const PString& name) {
  ReleaseUnreached(SIP_PDU::Local_NameNotFound, name);
}

void SIPConnection::ReleaseUnreached(SIP_PDU::StatusCodes why, const PString& where) {
  // Said as such, never as a fault of the number called: the network did not find the server,
  // or has no way there.
  lastStatusCode = why;
  {
    PWaitAndSignal lock(dialogMutex);
    lastStatusText = where;
  }
  ownerCall.SetLastStatus(why, where);
  Release(EndedByUnreachable);
}

BOOL SIPConnection::SendInvitations(const OpalTransportAddress& named,
                                    const OpalTransportAddress& address) {
  // A release that began before this point sends nothing for this leg; one that begins from here
  // on waits for the INVITEs to have left, so that it cancels them.
  PWaitAndSignal setUp(setUpMutex);
  if (GetPhase() >= ReleasingPhase) {
    PTRACE(3, "SIP\tNo INVITE for " << *this << ": it is released already");
    return FALSE;
  }
  bool noRoute = false;
  PSafePtr<OpalTransport> made = endpoint.CreateTransport(address, FALSE, &noRoute);
  {
    PWaitAndSignal lock(dialogMutex);
    transport = made;
    lastTransportAddress = named;
    // Until an answer names another route, the dialogue's requests go where the INVITE went.
    hopName = named;
    hopAddress = address;
    hopAsked = false;
  }
  if (made.IsNULL()) {
    if (noRoute) {
      PTRACE(2, "SIP\tThis host has no route to " << address << ": " << *this << " ends");
      ReleaseUnreached(SIP_PDU::Local_NoRoute, address.GetHost());
    } else {
      Release(EndedByTransportFail);
    }
    return FALSE;
  }
  authenticationAttempts = 0;

  // Set before the INVITE leaves: its answer can arrive, and move the release on to a BYE,
  // before the write returns.
  releaseMethod = ReleaseWithCANCEL;
  if (made->WriteConnect(WriteINVITE, this))
    return TRUE;
  ReleaseMethod unanswered = ReleaseWithCANCEL;
  releaseMethod.compare_exchange_strong(unanswered, ReleaseWithNothing);
  PTRACE(1, "SIP\tCould not write to " << GetTargetAddress() << " - " << made->GetErrorText());
  Release(EndedByTransportFail);
  return FALSE;
}

BOOL SIPConnection::WriteINVITE(OpalTransport& transport, void* param) {
  SIPConnection& connection = *static_cast<SIPConnection*>(param);
  connection.BuildLocalPartyAddress();

  RTP_SessionManager sessions;
  PSafePtr<SIPTransaction> invite = new SIPInvite(connection, transport, sessions);
  invite->safeAutoDelete = TRUE;
  if (connection.GetPhase() >= ReleasingPhase) {
    PTRACE(2, "SIP\tAborting INVITE transaction since connection is in releasing phase");
    return FALSE;
  }
  if (!invite->Start()) {
    PTRACE(2, "SIP\tDid not start INVITE transaction on " << transport);
    return FALSE;
  }
  PWaitAndSignal lock(connection.invitationsMutex);
  connection.invitations.Append(invite);
  return TRUE;
}

namespace {

// A host that names no usable address: empty, or digits and dots that give none or 0.0.0.0.
bool IsUnusableHost(const PString& host) {
  if (host.IsEmpty())
    return true;
  for (char c : host)
    if (!isdigit(static_cast<unsigned char>(c)) && c != '.')
      return false;
  PIPSocket::Address ip(host);
  return !ip.IsValid() || ip.IsAny();
}

}  // namespace

void SIPConnection::BuildLocalPartyAddress() {
  PString localIP;
  WORD localPort = 0;
  PSafePtr<OpalTransport> t = GetTransport();
  if (!t.IsNULL())
    t->GetLocalAddress().GetIpAndPort(localIP, localPort);

  SIPURL registered =
      endpoint.GetRegisteredPartyName(SIPURL(GetRemotePartyAddress()).GetHostName());
  PString user = registered.GetUserName();
  PString host = registered.GetHostName();
  if (IsUnusableHost(host)) {
    host = localIP;
    if (localPort != endpoint.GetDefaultSignalPort())
      host += psprintf(":%d", localPort);
  }
  if (!user.IsEmpty())
    SetLocalPartyName(user);

  PString text = "\"" + endpoint.GetDefaultDisplayName() + "\" <sip:" +
                 (GetLocalPartyName().IsEmpty() ? PString() : GetLocalPartyName() + "@") + host +
                 ">";
  PString address = SIPURL(text).AsQuotedString() + ";tag=" + GetTag();
  PWaitAndSignal lock(dialogMutex);
  localPartyAddress = address;
}

// ---------------------------------------------------------------------------------------------
// Incoming call: ringing and answer

BOOL SIPConnection::SetAlerting(const PString&, BOOL) {
  if (IsOriginating()) {
    PTRACE(2, "SIP\tSetAlerting ignored on call we originated.");
    return TRUE;
  }
  PSafeLockReadOnly lock(*this);
  if (!lock.IsLocked()) {
    PTRACE(2, "SIP\tSetAlerting ignored on call because we cannot get a lock on connection: "
                  << *this);
    return FALSE;
  }
  PTRACE(2, "SIP\tSetAlerting");
  if (GetPhase() != SetUpPhase)
    return FALSE;
  PSafePtr<SIP_PDU> invite;
  {
    PWaitAndSignal dlock(dialogMutex);
    invite = incomingInvite;
  }
  SendResponseToINVITE(SIP_PDU::Information_Ringing, invite);
  SetPhase(AlertingPhase);
  return TRUE;
}

void SIPConnection::AnsweringCall(AnswerCallResponse response) {
  Phases phase = GetPhase();
  if (phase != SetUpPhase && phase != AlertingPhase)
    return;
  switch (response) {
    case AnswerCallNow:
    case AnswerCallDeferredWithMedia: SetConnected(); break;
    case AnswerCallDenied:
      PTRACE(1, "SIP\tApplication has declined to answer incoming call");
      Release(EndedByAnswerDenied);
      break;
    case AnswerCallPending: SetAlerting(GetLocalPartyName(), FALSE); break;
    case AnswerCallAlertWithMedia: SetAlerting(GetLocalPartyName(), TRUE); break;
    default: break;
  }
}

BOOL SIPConnection::SetConnected() {
  if (GetTransport().IsNULL()) {
    Release(EndedByTransportFail);
    return FALSE;
  }
  if (IsOriginating()) {
    PTRACE(2, "SIP\tSetConnected ignored on call we originated.");
    return TRUE;
  }
  // The answer's media sockets may come from a NAT method, a STUN exchange each: where one is used
  // towards the caller, the answer is made once the methods have been asked, on a NatAsk thread,
  // and leaves from there; whoever answers (the engine's command thread) waits for none of it.
  const OpalTransportAddress caller = GetTransport()->GetRemoteAddress();
  const PString token = GetToken();
  OpalTransportAddress at;
  const SIPEndPoint::TargetFound found = endpoint.FindTargetAddress(
      caller, at, [token, caller](SIPEndPoint& ep, bool, const OpalTransportAddress&) {
        PSafePtr<OpalConnection> leg = ep.GetConnectionWithLock(token, PSafeReference);
        auto* sip = leg.IsNULL() ? nullptr : dynamic_cast<SIPConnection*>(&*leg);
        if (sip == nullptr) {
          PTRACE(3, "SIP\tThe answer to " << caller << " is for a call that is gone: dropped");
          return;
        }
        sip->SendAnswer();
      });
  if (found == SIPEndPoint::TargetLater) {
    PTRACE(3, "SIP\tThe answer of " << *this << " waits for the NAT methods");
    return TRUE;
  }
  return SendAnswer();
}

BOOL SIPConnection::SendAnswer() {
  // A release that began before this point sends no answer; one that begins from here on waits
  // for it to have left, so that it ends the dialogue it makes.
  PWaitAndSignal setUp(setUpMutex);
  PSafeLockReadOnly lock(*this);
  if (!lock.IsLocked()) {
    PTRACE(2, "SIP\tSetConnected ignored on call because we cannot get a lock on connection: "
                  << *this);
    return FALSE;
  }
  if (GetPhase() >= ConnectedPhase) {
    PTRACE(2, "SIP\tSetConnected ignored on already connected call.");
    return FALSE;
  }
  PTRACE(2, "SIP\tSetConnected");

  SDPSessionDescription sdpOut(GetLocalAddress(0));
  PSafePtr<SIP_PDU> invite;
  {
    PWaitAndSignal dlock(dialogMutex);
    invite = incomingInvite;
  }
  SDPSessionDescription* offer = invite.IsNULL() ? nullptr : invite->GetSDP();
  if (offer != nullptr) {
    {
      PWaitAndSignal dlock(dialogMutex);
      remoteSDP = *offer;
    }
    BOOL audio = OnSendSDPMediaDescription(*offer, SDPMediaDescription::Audio, 1, sdpOut);
    BOOL video = OnSendSDPMediaDescription(*offer, SDPMediaDescription::Video, 2, sdpOut);
    BOOL image = OnSendSDPMediaDescription(*offer, SDPMediaDescription::Image, 3, sdpOut);
    if (!audio && !video && !image) {
      // A 200 to an offer must carry an answer (RFC 3264 6): nothing could be answered.
      PTRACE(2, "SIP\tNo media line of the offer could be answered");
      Release(EndedByCapabilityExchange);
      return FALSE;
    }
    sdpOut.LayOutAsOffer(*offer);
  } else {
    // No offer: ours goes in the 200 and the answer comes in the ACK.
    SDPSessionDescription* out = &sdpOut;
    BOOL any = FALSE;
    for (unsigned session = 1; session <= 3; ++session)
      any = BuildSDP(out, rtpSessions, session) || any;
    if (!any) {
      Release(EndedByCapabilityExchange);
      return FALSE;
    }
  }

  if (GetPhase() >= ReleasingPhase)
    return FALSE;

  if (!invite.IsNULL()) {
    {
      PWaitAndSignal dlock(dialogMutex);
      routeSet = invite->GetMIME().GetRecordRoute();
      PString contact = invite->GetMIME().GetContact();
      if (!contact.IsEmpty()) {
        targetAddress = SIPURL(contact);
        targetAddress.AdjustForRequestURI();
      }
    }
    // Looked up once the call is taken, not for every call that only rings: a caller may name
    // itself by any name it likes.
    AimHop(GetNextHopName());
  }

  StampSDP(sdpOut);
  {
    PWaitAndSignal dlock(dialogMutex);
    localSDP = sdpOut;
  }
  // From the 200 on the dialogue exists: a release ends it with BYE even when the ACK is lost
  // (RFC 3261 13.3.1.4).
  releaseMethod = ReleaseWithBYE;
  SetPhase(ConnectedPhase);
  SendInviteOK(sdpOut, FALSE);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Media streams

OpalMediaFormatList SIPConnection::GetMediaFormats() const {
  PWaitAndSignal lock(dialogMutex);
  return remoteFormatList;
}

OpalRTPPayloadMap SIPConnection::GetRTPPayloadMap() const {
  PWaitAndSignal lock(dialogMutex);
  return rtpPayloadMap;
}

PSafePtr<OpalTransport> SIPConnection::GetTransport() const {
  PWaitAndSignal lock(dialogMutex);
  return transport;
}

OpalTransportAddress SIPConnection::GetSignallingSource() const {
  PSafePtr<OpalTransport> aimedAt;
  {
    PWaitAndSignal lock(dialogMutex);
    if (!incomingInvite.IsNULL() && !incomingInvite->GetReceivedFromAddress().IsEmpty())
      return incomingInvite->GetReceivedFromAddress();
    aimedAt = transport;
  }
  return aimedAt.IsNULL() ? OpalTransportAddress() : aimedAt->GetRemoteAddress();
}

BOOL SIPConnection::OpenSourceMediaStream(const OpalMediaFormatList& formats, unsigned sessionID) {
  SDPMediaDescription::Direction dir;
  {
    PWaitAndSignal lock(dialogMutex);
    dir = remoteSDP.GetDirection(sessionID);
  }
  if (dir == SDPMediaDescription::RecvOnly || dir == SDPMediaDescription::Inactive)
    return FALSE;
  return OpalConnection::OpenSourceMediaStream(formats, sessionID);
}

PSafePtr<OpalMediaStream> SIPConnection::OpenSinkMediaStream(OpalMediaStream& source) {
  SDPMediaDescription::Direction dir;
  {
    PWaitAndSignal lock(dialogMutex);
    dir = remoteSDP.GetDirection(source.GetSessionID());
  }
  if (dir == SDPMediaDescription::SendOnly || dir == SDPMediaDescription::Inactive)
    return PSafePtr<OpalMediaStream>();
  return OpalConnection::OpenSinkMediaStream(source);
}

OpalMediaStream* SIPConnection::CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID,
                                                  BOOL isSource) {
  if (ownerCall.IsMediaBypassPossible(sessionID))
    return new OpalNullMediaStream(format, sessionID, isSource);
  PSafePtr<RTP_Session> session = rtpSessions.UseSession(sessionID, PSafeReference);
  if (session.IsNULL())
    return nullptr;
  OpalManager& manager = endpoint.GetManager();
  return new OpalRTPMediaStream(format, isSource, *session, manager.GetMinAudioJitterDelay(),
                                manager.GetMaxAudioJitterDelay());
}

void SIPConnection::OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) {
  OpalConnection::OnPatchMediaStream(isSource, patch);
  PSafePtr<OpalMediaStream> source = patch.GetSource();
  if (!source.IsNULL() && source->GetSessionID() == OpalMediaFormat::DefaultAudioSessionID)
    AttachRFC2833HandlerToPatch(isSource, patch);
}

BOOL SIPConnection::IsMediaBypassPossible(unsigned sessionID) const {
  PTRACE(3, "SIP\tIsMediaBypassPossible: session " << sessionID);
  return sessionID == OpalMediaFormat::DefaultAudioSessionID ||
         sessionID == OpalMediaFormat::DefaultVideoSessionID;
}

PString SIPConnection::GetRemotePartyCallbackURL() const {
  SIPURL url(GetRemotePartyAddress());
  url.AdjustForRequestURI();
  return url.AsString();
}

// ---------------------------------------------------------------------------------------------
// Views

PStringList SIPConnection::GetRouteSet() const {
  PWaitAndSignal lock(dialogMutex);
  return routeSet;
}

SIPURL SIPConnection::GetTargetAddress() const {
  PWaitAndSignal lock(dialogMutex);
  return targetAddress;
}

PString SIPConnection::GetLocalPartyAddress() const {
  PWaitAndSignal lock(dialogMutex);
  return localPartyAddress;
}

SDPSessionDescription SIPConnection::GetLocalSDP() const {
  PWaitAndSignal lock(dialogMutex);
  return localSDP;
}

SDPSessionDescription SIPConnection::GetRemoteSDP() const {
  PWaitAndSignal lock(dialogMutex);
  return remoteSDP;
}

PString SIPConnection::GetLastStatusText() const {
  PWaitAndSignal lock(dialogMutex);
  return lastStatusText;
}
