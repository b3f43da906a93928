/*
 * Builds the outgoing SIP requests, each complete when its constructor returns. Requests outside a
 * dialogue pass a request URI to SIPTransaction and then fill in To, From and Call-ID through
 * SetRequestHeaders; those of a call leg pass only the method and add their own headers. An INVITE
 * also goes through the owner's OnCreatingINVITE as its last step. The two ACK constructors copy
 * from the INVITE they acknowledge, so that INVITE must already have its final headers.
 */
#include "sip/siprequests.h"

#include "ptlib/guid.h"
#include "sip/sdp.h"
#include "sip/sipcon.h"

namespace {

// The registrar of an address of record: "sip:" and its domain (RFC 3261 10.2: no user part).
SIPURL RegistrarURI(const SIPURL& address) {
  PString text = (address.GetScheme().IsEmpty() ? PString("sip") : address.GetScheme()) + ":" +
                 address.GetHostName();
  if (address.GetPort() != 0)
    text += ":" + PString(address.GetPort());
  return SIPURL(text);
}

// Works on a copy, because the caller still needs the unadjusted address for the To header.
SIPURL RequestURI(const SIPURL& address) {
  SIPURL uri = address;
  uri.AdjustForRequestURI();
  return uri;
}

// What every ACK takes from its INVITE after From and To (RFC 3261 17.1.1.3, 13.2.2.4): the
// Call-ID, the CSeq number with the method ACK, the route, and Max-Forwards 70.
void CopyAckHeaders(const SIPMIMEInfo& invite, SIPMIMEInfo& ack) {
  ack.SetCallID(invite.GetCallID());
  // The number has to be the INVITE's own, not a new one, or the far end cannot match the two: "7
  // INVITE" is acknowledged by "7 ACK".
  ack.SetCSeq(PString(invite.GetCSeqIndex()) + " ACK");
  PStringList route = invite.GetRoute();
  if (!route.IsEmpty())
    ack.SetRoute(route);
  ack.SetMaxForwards(70);
}

}  // namespace

PString SIPNewCallID(const OpalTransport& transport) {
  PString id = PGloballyUniqueID().AsString();
  PString ip;
  WORD port = 0;
  // When the local address has no IP form, the identifier stands alone without "@"; it is unique
  // by itself.
  if (transport.GetLocalAddress().GetIpAndPort(ip, port))
    id += "@" + ip;
  return id;
}

// To and From are both the address of record, as a user registers itself. The Call-ID comes from
// the caller, so refreshes can keep the same one. An expires of 0 asks the registrar to remove the
// binding.
SIPRegister::SIPRegister(SIPTransactionOwner& endpoint, OpalTransport& transport,
                         const SIPURL& address, const PString& id, unsigned expires)
    : SIPTransaction(endpoint, transport, Method_REGISTER, RegistrarURI(address)) {
  SetRequestHeaders(address, address, id, address.GetUserName());
  GetMIME().SetExpires(expires);
}

// The caller supplies the Call-ID here as well, so a refresh or an unsubscribe (expires 0) can
// carry the one of the first request.
SIPMWISubscribe::SIPMWISubscribe(SIPTransactionOwner& endpoint, OpalTransport& transport,
                                 const SIPURL& address, const PString& id, unsigned expires)
    : SIPTransaction(endpoint, transport, Method_SUBSCRIBE, RequestURI(address)) {
  SetRequestHeaders(address, address, id, address.GetUserName());
  GetMIME().SetEvent("message-summary");
  GetMIME().Set("Accept", "application/simple-message-summary");
  GetMIME().SetExpires(expires);
}

SIPMessage::SIPMessage(SIPTransactionOwner& endpoint, OpalTransport& transport,
                       const SIPURL& address, const PString& body)
    : SIPTransaction(endpoint, transport, Method_MESSAGE, RequestURI(address)) {
  // The sender is the identity registered for the target's domain, so the user name passed on
  // below is that of the From address, not of the recipient.
  SIPURL from = endpoint.GetRegisteredPartyName(address.GetHostName());
  SetRequestHeaders(address, from, SIPNewCallID(transport), from.GetUserName());
  GetMIME().SetContentType("text/plain;charset=UTF-8");
  SetEntityBody(body);
}

SIPPing::SIPPing(SIPTransactionOwner& endpoint, OpalTransport& transport, const SIPURL& address,
                 const PString& body)
    : SIPTransaction(endpoint, transport, Method_PING, RequestURI(address)) {
  SIPURL from = endpoint.GetRegisteredPartyName(address.GetHostName());
  SetRequestHeaders(address, from, SIPNewCallID(transport), from.GetUserName());
  // The content type is set only along with a body, so an empty ping carries neither.
  if (!body.IsEmpty()) {
    GetMIME().SetContentType("text/plain;charset=UTF-8");
    SetEntityBody(body);
  }
}

SIPOptions::SIPOptions(SIPTransactionOwner& endpoint, OpalTransport& transport,
                       const SIPURL& address)
    : SIPTransaction(endpoint, transport, Method_OPTIONS, RequestURI(address)) {
  SIPURL from = endpoint.GetRegisteredPartyName(address.GetHostName());
  SetRequestHeaders(address, from, SIPNewCallID(transport), from.GetUserName());
  // Tells the far end that its answer may describe its media as SDP.
  GetMIME().Set("Accept", "application/sdp");
}

SIPInvite::SIPInvite(SIPTransactionOwner& connection, OpalTransport& transport)
    : SIPTransaction(connection, transport, Method_INVITE) {
  connection.OnCreatingINVITE(*this);
}

// rtpSessions is a copy made before the body runs, so BuildSDP works on this INVITE's sessions and
// leaves the caller's untouched. If no offer can be built, the INVITE is still created, without
// one from here.
SIPInvite::SIPInvite(SIPConnection& connection, OpalTransport& transport,
                     const RTP_SessionManager& sessions)
    : SIPTransaction(connection, transport, Method_INVITE), rtpSessions(sessions) {
  SDPSessionDescription* sdp = nullptr;
  if (connection.BuildSDP(sdp, rtpSessions, OpalMediaFormat::DefaultAudioSessionID) &&
      sdp != nullptr) {
    connection.StampSDP(*sdp);
    SetSDP(sdp);
  }
  // The description belongs to this constructor and is deleted on both paths, also when BuildSDP
  // failed after creating one; deleting null does nothing.
  delete sdp;
  // Comes last, so the hook sees the INVITE with its offer already in place.
  connection.OnCreatingINVITE(*this);
}

SIPRefer::SIPRefer(SIPTransactionOwner& connection, OpalTransport& transport,
                   const PString& referTo, const PString& referredBy)
    : SIPTransaction(connection, transport, Method_REFER) {
  GetMIME().SetReferTo(referTo);
  if (!referredBy.IsEmpty())
    GetMIME().SetReferredBy(referredBy);
}

SIPReferNotify::SIPReferNotify(SIPTransactionOwner& connection, OpalTransport& transport, int code)
    : SIPTransaction(connection, transport, Method_NOTIFY) {
  GetMIME().SetEvent("refer");
  // A provisional code such as 180 keeps the subscription active; from 200 on the outcome is final
  // and the subscription ends with this NOTIFY.
  GetMIME().SetSubscriptionState(code < 200 ? "active" : "terminated;reason=noresource");
  GetMIME().SetContentType("message/sipfrag;version=2.0");
  PString reason = GetStatusCodeDescription(code);
  SetEntityBody("SIP/2.0 " + PString(code) + (reason.IsEmpty() ? PString() : " " + reason) +
                "\r\n");
}

SIPAck::SIPAck(SIPTransaction& invite) : SIP_PDU(Method_ACK, invite.GetURI()) {
  const SIPMIMEInfo& from = invite.GetMIME();
  SIPMIMEInfo& mime = GetMIME();
  PStringList via = from.GetViaList();
  if (!via.IsEmpty()) {
    // Same sent-by, new branch: the ACK of a 2xx is a transaction of its own.
    PString top = via[0];
    PString branch = PGloballyUniqueID().AsString();
    branch.Replace("-", "", TRUE);
    // "z9hG4bK" is the prefix RFC 3261 requires of a branch, marking it as unique. Only this
    // parameter of the copied Via changes.
    SIPMIMEInfo::SetFieldParameter("branch", top, "z9hG4bK" + branch);
    mime.SetVia(top);
  }
  mime.SetFrom(from.GetFrom());
  SIPTransactionOwner::Dialog dialog;
  // The To of the INVITE that opened the call has no tag, so the dialogue's is preferred; without
  // the tag the far end could not assign the ACK to its dialogue.
  mime.SetTo(invite.GetOwner().GetDialog(dialog) && !dialog.to.IsEmpty() ? dialog.to
                                                                         : from.GetTo());
  CopyAckHeaders(from, mime);
  PString agent = from.GetUserAgent();
  if (!agent.IsEmpty())
    mime.SetUserAgent(agent);
  // An ACK cannot be challenged, as it gets no response, so it has to carry the credentials the
  // INVITE was accepted with.
  PString auth = from.GetAuthorization();
  if (!auth.IsEmpty())
    mime.SetAuthorization(auth);
  auth = from.GetProxyAuthorization();
  if (!auth.IsEmpty())
    mime.SetProxyAuthorization(auth);
}

SIPAck::SIPAck(SIPTransactionOwner&, SIPTransaction& invite, const SIP_PDU& response)
    : SIP_PDU(Method_ACK, invite.GetURI()) {
  const SIPMIMEInfo& from = invite.GetMIME();
  SIPMIMEInfo& mime = GetMIME();
  PStringList via = from.GetViaList();
  // Only the top Via, with its branch unchanged: the server finds the INVITE transaction by it and
  // stops repeating the response.
  if (!via.IsEmpty())
    mime.SetVia(via[0]);
  mime.SetFrom(from.GetFrom());
  // The response's To carries the tag added by whoever answered, which the INVITE's own To may
  // lack.
  mime.SetTo(response.GetMIME().GetTo());
  CopyAckHeaders(from, mime);
}
