// What the SIP endpoint does with every message its transports read: a message of a call goes to
// the call leg; a request outside calls is served or answered here; a response goes to the
// endpoint's own transaction (and from there to its record, sipep_registration.cpp).
#include <algorithm>
#include <climits>
#include <string>

#include "opal/call.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "ptlib/guid.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"
#include "sip/siptext.h"

using siptext::Lower;

namespace {

// Where an answer outside calls goes over UDP: the request's Via address (RFC 3261 18.2.2, RFC
// 3581), or where the request came from when its Via cannot be reached, or names a host (maddr)
// whose address is not known: the transport's read thread looks no name up.
OpalTransportAddress ResponseAddress(const SIP_PDU& request) {
  OpalTransportAddress to = request.GetViaAddress();
  PIPSocket::Address ip;
  WORD port = 0;
  if (!to.GetKnownIpAndPort(ip, port) || port == 0)
    to = request.GetReceivedFromAddress();
  return to;
}

// The message-waiting classes, in the order in which a body is searched for them.
const char* const MWIClasses[] = {"voice-message",      "fax-message",  "pager-message",
                                  "multimedia-message", "text-message", "none"};

bool ContainsNoCase(const PString& text, const char* part) {
  return Lower(text.str()).find(part) != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dispatch

const char* const SIPEndPoint::kAllowedMethods =
    "INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO, MESSAGE";
const char* const SIPEndPoint::kAcceptedContent =
    "application/sdp, application/dtmf-relay, application/dtmf, "
    "application/simple-message-summary, message/sipfrag, text/plain";

BOOL SIPEndPoint::SendResponse(OpalTransport& transport, const SIP_PDU& request,
                               SIP_PDU& response) {
  // Every answer but 100 names this side with a To tag (RFC 3261 8.2.6.2); strict peers and
  // proxies drop one without.
  const PString toHeader = response.GetMIME().GetTo();
  if (response.GetStatusCode() > SIP_PDU::Information_Trying &&
      toHeader.Find(";tag=") == P_MAX_INDEX) {
    PString tag = PGloballyUniqueID().AsString();
    tag.Replace("-", "", TRUE);
    response.GetMIME().SetTo(toHeader + ";tag=" + tag);
  }
  const OpalTransportAddress& local = request.GetReceivedLocalAddress();
  if (transport.IsReliable())
    return response.Write(transport, local);
  const OpalTransportAddress to = ResponseAddress(request);
  if (to.IsEmpty())
    return response.Write(transport, local);
  return response.WriteTo(transport, to, local);
}

void SIPEndPoint::RefuseINVITE(OpalTransport& transport, const SIP_PDU& request, int code) {
  SIP_PDU response(request, code);
  if (!SendResponse(transport, request, response))
    return;
  completedInvites.Add(response, PSafePtr<OpalTransport>(&transport, PSafeReference),
                       transport.IsReliable() ? OpalTransportAddress() : ResponseAddress(request),
                       GetRetryTimeoutMin(), GetRetryTimeoutMax(), GetAckTimeout());
}

BOOL SIPEndPoint::OnReceivedPDU(OpalTransport& transport, SIP_PDU* pdu) {
  if (pdu == nullptr)
    return FALSE;
  SIP_PDU::Methods method = pdu->GetMethod();
  if (method != SIP_PDU::NumMethods && !pdu->GetReceivedFromAddress().IsEmpty())
    pdu->AdjustVia(pdu->GetReceivedFromAddress());

  // A repeated INVITE or the ACK of a refusal the endpoint still repeats, whether or not its leg
  // is still there: the refusal stands.
  if (completedInvites.OnReceived(*pdu))
    return FALSE;
  // A CANCEL that comes after the INVITE's final answer matched a transaction, on which it has
  // no effect (RFC 3261 9.2): 200, with the To tag of that answer.
  PString answeredTo;
  if (method == SIP_PDU::Method_CANCEL && completedInvites.GetAnswerTo(*pdu, answeredTo)) {
    PTRACE(2, "SIP\tCANCEL of " << pdu->GetMIME().GetCallID() << " after its final answer");
    SIP_PDU response(*pdu, SIP_PDU::Successful_OK);
    response.GetMIME().SetTo(answeredTo);
    SendResponse(transport, *pdu, response);
    return FALSE;
  }

  PSafePtr<OpalConnection> connection =
      GetConnectionWithLock(pdu->GetMIME().GetCallID(), PSafeReadOnly);
  if (!connection.IsNULL())
    return OnReceivedConnectionPDU(*connection, transport, pdu);

  // Outside calls an answer goes back to the request's Via address; the transport, which records
  // and call legs share, keeps its remote address (SendResponse).
  if (method != SIP_PDU::NumMethods)
    PTRACE(4, "SIP\tRequest " << *pdu << " outside calls from " << pdu->GetReceivedFromAddress()
                              << " on " << transport);

  switch (method) {
    case SIP_PDU::Method_INVITE: return OnReceivedINVITE(transport, pdu);

    case SIP_PDU::Method_ACK: return FALSE;

    case SIP_PDU::Method_OPTIONS: {
      SIP_PDU response(*pdu, SIP_PDU::Successful_OK);
      response.GetMIME().SetAllow(kAllowedMethods);
      response.GetMIME().SetAccept(kAcceptedContent);
      SendResponse(transport, *pdu, response);
      return FALSE;
    }

    case SIP_PDU::Method_REGISTER:
    case SIP_PDU::Method_SUBSCRIBE: {
      SIP_PDU response(*pdu, SIP_PDU::Failure_MethodNotAllowed);
      response.GetMIME().SetAllow("INVITE");
      SendResponse(transport, *pdu, response);
      return FALSE;
    }

    case SIP_PDU::Method_NOTIFY: return OnReceivedNOTIFY(transport, *pdu);

    case SIP_PDU::Method_MESSAGE: {
      OnReceivedMESSAGE(transport, *pdu);
      SIP_PDU response(*pdu, SIP_PDU::Successful_OK);
      response.GetMIME().SetContact(
          GetLocalURL(transport, TRUE, SIPURL(response.GetMIME().GetTo()).GetUserName()));
      SendResponse(transport, *pdu, response);
      return FALSE;
    }

    case SIP_PDU::NumMethods: {
      PSafePtr<SIPTransaction> transaction =
          FindTransaction(pdu->GetTransactionID(), PSafeReference);
      if (!transaction.IsNULL())
        transaction->OnReceivedResponse(*pdu);
      return FALSE;
    }

    default: {  // BYE, CANCEL, REFER, INFO, PING of no call
      SIP_PDU response(*pdu, SIP_PDU::Failure_TransactionDoesNotExist);
      SendResponse(transport, *pdu, response);
      return FALSE;
    }
  }
}

BOOL SIPEndPoint::OnReceivedConnectionPDU(OpalConnection& connection, OpalTransport&,
                                          SIP_PDU* pdu) {
  SIPConnection* leg = dynamic_cast<SIPConnection*>(&connection);
  if (leg == nullptr) {
    PTRACE(2, "SIP\tNo SIP call leg queue for " << *pdu << " of " << connection);
    return FALSE;
  }
  leg->QueuePDU(pdu);
  return TRUE;
}

void SIPEndPoint::OnRTPStatistics(const SIPConnection&, const RTP_Session&) {}
void SIPEndPoint::OnTxStatistics(const SIPConnection&, const RTP_Session&) {}
void SIPEndPoint::OnRxStatistics(const SIPConnection&, const RTP_Session&) {}
void SIPEndPoint::OnRxSenderReport(const SIPConnection&, const RTP_Session&,
                                   const RTP_SenderReport&,
                                   const RTP_ControlFrame::ReceiverReportArray&) {}
void SIPEndPoint::OnRxReceiverReport(const SIPConnection&, const RTP_Session&, DWORD,
                                     const RTP_ControlFrame::ReceiverReportArray&) {}

BOOL SIPEndPoint::IsAcceptedAddress(const SIPURL&) {
  return TRUE;
}

void SIPEndPoint::OnMessageReceived(const SIPURL&, const PString&) {}

void SIPEndPoint::OnMWIReceived(const PString&, const PString&, int, const PString&) {}

// ---------------------------------------------------------------------------------------------
// Requests outside calls

BOOL SIPEndPoint::OnReceivedINVITE(OpalTransport& transport, SIP_PDU* request) {
  const SIPMIMEInfo& mime = request->GetMIME();
  SIPURL toAddress(mime.GetTo());

  if (!IsAcceptedAddress(toAddress)) {
    PTRACE(1, "SIP\tIncoming INVITE from " << request->GetURI() << " for unknown address "
                                           << toAddress);
    RefuseINVITE(transport, *request, SIP_PDU::Failure_NotFound);
    return FALSE;
  }

  if (mime.GetTo().Find(";tag=") != P_MAX_INDEX) {
    PTRACE(1, "SIP\tIncoming INVITE from " << request->GetURI()
                                           << " cotains tag in the To header: " << mime.GetTo());
    RefuseINVITE(transport, *request, SIP_PDU::Failure_TransactionDoesNotExist);
    return FALSE;
  }

  PSafePtr<OpalCall> call = GetManager().CreateCall();
  if (!call.IsNULL())
    call->safeAutoDelete = TRUE;
  OpalConnection* connection = call.IsNULL()
                                   ? nullptr
                                   : CreateConnection(*call, mime.GetCallID(), nullptr,
                                                      request->GetURI(), &transport, request);
  if (connection == nullptr) {
    PTRACE(2, "SIP\tFailed to create SIPConnection for INVITE from " << request->GetURI() << " for "
                                                                     << toAddress);
    RefuseINVITE(transport, *request, SIP_PDU::Failure_NotFound);
    return FALSE;
  }

  PSafePtr<OpalConnection> hold(connection, PSafeReference);  // used after the call has it
  AddConnection(connection);
  OnReceivedConnectionPDU(*connection, transport, request);
  return TRUE;
}

BOOL SIPEndPoint::OnReceivedNOTIFY(OpalTransport& transport, SIP_PDU& request) {
  PTRACE(3, "SIP\tReceived NOTIFY");
  const SIPMIMEInfo& mime = request.GetMIME();

  if (!ContainsNoCase(mime.GetEvent(), "message-summary")) {
    SIP_PDU response(request, SIP_PDU::Failure_BadEvent);
    SendResponse(transport, request, response);
    return FALSE;
  }

  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByCallID(mime.GetCallID());
  if (info.IsNULL() || !info.SetSafetyMode(PSafeReadWrite)) {
    PTRACE(3, "SIP\tCould not find a SUBSCRIBE corresponding to the NOTIFY");
  } else {
    PTRACE(3, "SIP\tFound a SUBSCRIBE corresponding to the NOTIFY");
    if (!info->IsRegistered() && info->GetExpire() == 0) {
      PTRACE(3, "SIP\tFinal NOTIFY received");
      activeSIPInfo.Remove(info);
    }
    PString state = mime.GetSubscriptionState();
    if (ContainsNoCase(state, "terminated")) {
      PTRACE(3, "SIP\tSubscription is terminated");
      activeSIPInfo.Remove(info);
    } else if (ContainsNoCase(state, "active") || ContainsNoCase(state, "pending")) {
      PTRACE(3, "SIP\tSubscription is " << state);
      unsigned expires = mime.GetExpires(0);
      if (expires != 0)
        info->SetExpire(int(std::min(expires, unsigned(INT_MAX))));
    }
  }

  SIP_PDU response(request, SIP_PDU::Successful_OK);
  SendResponse(transport, request, response);

  const PString& body = request.GetEntityBody();
  if (body.IsEmpty())
    return TRUE;

  PString host = SIPURL(mime.GetFrom()).GetHostName();
  PString user = SIPURL(mime.GetTo()).GetUserName();
  PStringArray lines = body.Lines();
  for (int type = 0; type < int(sizeof(MWIClasses) / sizeof(MWIClasses[0])); ++type) {
    for (PINDEX i = 0; i < lines.GetSize(); ++i) {
      std::string line = lines[i].str();
      std::string lower = Lower(line);
      size_t at = lower.find(MWIClasses[type]);
      if (at == std::string::npos)
        continue;
      line.erase(at, strlen(MWIClasses[type]));
      size_t colon = line.find(':');
      if (colon != std::string::npos)
        line.erase(colon, 1);
      OnMWIReceived(host, user, type, PString(line).Trim());
      return TRUE;
    }
  }
  OnMWIReceived(host, user, 0, "1/0");
  return TRUE;
}

void SIPEndPoint::OnReceivedMESSAGE(OpalTransport&, SIP_PDU& request) {
  PString from = request.GetMIME().GetFrom();
  PINDEX semicolon = from.Find(';');
  if (semicolon != P_MAX_INDEX)
    from = from.Left(semicolon);
  if (from.Find('<') != P_MAX_INDEX && from.Find('>') == P_MAX_INDEX)
    from += ">";
  OnMessageReceived(SIPURL(from), request.GetEntityBody());
}
