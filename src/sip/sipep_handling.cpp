// What the SIP endpoint does with every message its transports read: a message of a call goes to
// the call leg; a request outside calls is served or answered here; a response goes to the
// endpoint's own transaction and, for REGISTER, SUBSCRIBE and MESSAGE, to the record it belongs
// to: digest authentication with a bound on retries, the retry after 423, the bookkeeping of a
// 2xx and the failure report.
#include <algorithm>
#include <cctype>
#include <climits>
#include <string>

#include "opal/call.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"

namespace {

// The message-waiting classes, in the order in which a body is searched for them.
const char* const MWIClasses[] = {"voice-message",      "fax-message",  "pager-message",
                                  "multimedia-message", "text-message", "none"};

std::string Lower(const PString& text) {
  std::string s = text.str();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool ContainsNoCase(const PString& text, const char* part) {
  return Lower(text).find(part) != std::string::npos;
}

bool IsRecordMethod(SIP_PDU::Methods method) {
  return method == SIP_PDU::Method_REGISTER || method == SIP_PDU::Method_SUBSCRIBE ||
         method == SIP_PDU::Method_MESSAGE;
}

// The granted expiry of a 2xx to a REGISTER or SUBSCRIBE (RFC 3261 10.2.4): of the Contact
// entries, ours (the request's Contact) when the registrar lists several bindings, else the
// first; its URL's expires parameter, else the entry's expires field parameter, else the Expires
// header; 3600 when none gives a number above 0.
unsigned GrantedExpiry(const SIP_PDU& request, const SIP_PDU& response) {
  PStringList contacts = response.GetMIME().GetContactList();
  PString entry = contacts.IsEmpty() ? PString() : contacts[0];
  SIPURL ours(request.GetMIME().GetContact());
  if (contacts.GetSize() > 1 && !ours.IsEmpty()) {
    for (PINDEX i = 0; i < contacts.GetSize(); ++i) {
      if (SIPURL(contacts[i]) == ours) {
        entry = contacts[i];
        break;
      }
    }
  }

  unsigned granted = 0;
  if (!entry.IsEmpty()) {
    PStringToString params = SIPURL(entry).GetParamVars();
    if (params.Contains("expires"))
      granted = unsigned(params["expires"].AsUnsigned());
  }
  if (granted == 0) {
    if (!entry.IsEmpty() && SIPMIMEInfo::HasFieldParameter("expires", entry))
      granted = unsigned(SIPMIMEInfo::GetFieldParameter("expires", entry).AsUnsigned());
    else
      granted = response.GetMIME().GetExpires(3600);
  }
  return granted == 0 ? 3600 : granted;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dispatch

BOOL SIPEndPoint::SendResponse(OpalTransport& transport, const SIP_PDU& request,
                               SIP_PDU& response) {
  const OpalTransportAddress& local = request.GetReceivedLocalAddress();
  if (transport.IsReliable())
    return response.Write(transport, local);
  OpalTransportAddress to = request.GetViaAddress();
  PIPSocket::Address ip;
  WORD port = 0;
  if (!to.GetIpAndPort(ip, port) || port == 0)
    to = request.GetReceivedFromAddress();  // a Via we cannot reach: answer where it came from
  if (to.IsEmpty())
    return response.Write(transport, local);
  return response.WriteTo(transport, to, local);
}

BOOL SIPEndPoint::OnReceivedPDU(OpalTransport& transport, SIP_PDU* pdu) {
  if (pdu == nullptr)
    return FALSE;
  SIP_PDU::Methods method = pdu->GetMethod();
  if (method != SIP_PDU::NumMethods && !pdu->GetReceivedFromAddress().IsEmpty())
    pdu->AdjustVia(pdu->GetReceivedFromAddress());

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

BOOL SIPEndPoint::OnReceivedConnectionPDU(OpalConnection& connection, OpalTransport& transport,
                                          SIP_PDU* pdu) {
  SIPConnection* leg = dynamic_cast<SIPConnection*>(&connection);
  if (leg == nullptr) {
    PTRACE(2, "SIP\tNo SIP call leg queue for " << *pdu << " of " << connection);
    return FALSE;
  }
  if (pdu->GetMethod() == SIP_PDU::NumMethods) {
    PSafePtr<SIPTransaction> transaction = leg->GetTransaction(pdu->GetTransactionID());
    if (!transaction.IsNULL() && transaction->GetMethod() == SIP_PDU::Method_INVITE) {
      PSafePtr<OpalTransport> used = transaction->GetTransport();
      (used.IsNULL() ? transport : *used).EndConnect(transaction->GetLocalAddress());
    }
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
    SIP_PDU response(*request, SIP_PDU::Failure_NotFound);
    SendResponse(transport, *request, response);
    return FALSE;
  }

  if (mime.GetTo().Find(";tag=") != P_MAX_INDEX) {
    PTRACE(1, "SIP\tIncoming INVITE from " << request->GetURI()
                                           << " cotains tag in the To header: " << mime.GetTo());
    SIP_PDU response(*request, SIP_PDU::Failure_TransactionDoesNotExist);
    SendResponse(transport, *request, response);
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
    SIP_PDU response(*request, SIP_PDU::Failure_NotFound);
    SendResponse(transport, *request, response);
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

// ---------------------------------------------------------------------------------------------
// Answers to the endpoint's own requests

void SIPEndPoint::OnReceivedResponse(SIPTransaction& transaction, SIP_PDU& response) {
  PSafePtr<SIPInfo> info;
  SIP_PDU::Methods method = transaction.GetMethod();
  if (method == SIP_PDU::Method_REGISTER || method == SIP_PDU::Method_SUBSCRIBE) {
    info = activeSIPInfo.FindSIPInfoByCallID(transaction.GetMIME().GetCallID());
    if (info.IsNULL())
      return;
    // The first answer picks the interface: copies of the request sent on the others end.
    info->EndOtherTransactions(transaction.GetLocalAddress());
    PSafePtr<OpalTransport> transport = transaction.GetTransport();
    if (!transport.IsNULL())
      transport->EndConnect(transaction.GetLocalAddress());
  } else if (method == SIP_PDU::Method_MESSAGE) {
    info = activeSIPInfo.FindSIPInfoByUrl(SIPURL(transaction.GetMIME().GetTo()).AsString(),
                                          SIP_PDU::Method_MESSAGE, FALSE);
    if (info.IsNULL())
      return;
  }

  int code = response.GetStatusCode();
  switch (code) {
    case SIP_PDU::Failure_UnAuthorised:
    case SIP_PDU::Failure_ProxyAuthenticationRequired:
      OnReceivedAuthenticationRequired(transaction, response);
      return;
    case SIP_PDU::Failure_IntervalTooBrief:
      if (!OnReceivedIntervalTooBrief(transaction, response) && !info.IsNULL() &&
          info.SetSafetyMode(PSafeReadWrite))
        info->OnFailed(SIP_PDU::Failure_IntervalTooBrief);
      return;
    default: break;
  }
  switch (code / 100) {
    case 1: break;
    case 2: OnReceivedOK(transaction, response); break;
    default:
      if (!info.IsNULL() && info.SetSafetyMode(PSafeReadWrite))
        info->OnFailed(SIP_PDU::StatusCodes(code));
      break;
  }
}

BOOL SIPEndPoint::OnReceivedIntervalTooBrief(SIPTransaction& transaction, SIP_PDU& response) {
  if (!IsRecordMethod(transaction.GetMethod())) {
    PTRACE(1, "SIP\tCannot process IntervalTooBrief for non REGISTER, SUBSCRIBE or MESSAGE");
    return FALSE;
  }

  const SIPMIMEInfo& mime = response.GetMIME();
  unsigned suggested;
  if (mime.Contains("Min-Expires"))
    suggested = mime.GetMinExpires(0);
  else if (mime.Contains("Expires"))
    suggested = mime.GetExpires(0);
  else {
    PTRACE(1,
           "SIP\tReceived IntervalTooBrief doesn't contain neither Expires nor Min-Expires fields");
    return FALSE;
  }

  unsigned ours = transaction.GetMIME().GetExpires(UINT_MAX);
  if (suggested == ours)
    suggested = ours + 60;
  if (suggested < ours) {
    PTRACE(1, "SIP\tError: Received IntervalTooBrief with Min-Expires, which is less than ours: "
                  << suggested << " < " << ours);
    return FALSE;
  }
  PTRACE(3, "SIP\tReceived IntervalTooBrief with suggested Expires=" << suggested
                                                                     << ". Resending transaction.");

  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByCallID(mime.GetCallID());
  if (info.IsNULL() || !info.SetSafetyMode(PSafeReadWrite))
    return FALSE;
  PSafePtr<OpalTransport> transport = transaction.GetTransport();
  if (transport.IsNULL())
    return FALSE;

  PSafePtr<SIPTransaction> request = info->CreateTransaction(*transport);
  request->safeAutoDelete = TRUE;
  request->GetMIME().SetExpires(suggested);
  info->GetAuthentication().Reset();
  request->GetMIME().SetFrom(transaction.GetMIME().GetFrom());
  if (request->Start()) {
    info->AppendTransaction(request);
    return TRUE;
  }
  PTRACE(1, "SIP\tCould not restart REGISTER/SUBSCRIBE for IntervalTooBrief");
  return FALSE;
}

void SIPEndPoint::OnReceivedAuthenticationRequired(SIPTransaction& transaction, SIP_PDU& response) {
  BOOL isProxy = response.GetStatusCode() == SIP_PDU::Failure_ProxyAuthenticationRequired;
  const char* proxyText = isProxy ? "Proxy " : "";
  PTRACE(2, "SIP\tReceived " << proxyText << "Authentication Required response");

  if (!IsRecordMethod(transaction.GetMethod())) {
    PTRACE(1,
           "SIP\tCannot do " << proxyText
                             << "Authentication Required for non REGISTER, SUBSCRIBE or MESSAGE");
    return;
  }

  PSafePtr<SIPInfo> callRecord = activeSIPInfo.FindSIPInfoByCallID(response.GetMIME().GetCallID());
  if (callRecord.IsNULL() || !callRecord.SetSafetyMode(PSafeReadWrite))
    return;

  PString header =
      isProxy ? response.GetMIME().GetProxyAuthenticate() : response.GetMIME().GetWWWAuthenticate();
  SIPAuthentication challenge;
  if (!challenge.Parse(header, isProxy)) {
    callRecord->OnFailed(SIP_PDU::Failure_UnAuthorised);
    return;
  }

  PString user = challenge.GetUsername();
  if (user.IsEmpty())
    user = SIPURL(response.GetMIME().GetFrom()).GetUserName();

  PSafePtr<SIPInfo> realmRecord =
      activeSIPInfo.FindSIPInfoByAuthRealm(challenge.GetRealm(), user, TRUE);
  if (realmRecord.IsNULL() || !realmRecord.SetSafetyMode(PSafeReadWrite)) {
    realmRecord = callRecord;
    if (!challenge.GetRealm().IsEmpty()) {
      callRecord->SetAuthRealm(challenge.GetRealm());
      PTRACE(2, "SIP\tUpdated realm to " << challenge.GetRealm());
    }
  }

  PString lastUser, lastNonce;
  if (realmRecord->GetAuthentication().IsValid()) {
    lastUser = realmRecord->GetAuthentication().GetUsername();
    lastNonce = realmRecord->GetAuthentication().GetNonce();
  }

  if (!realmRecord->GetAuthentication().Parse(header, isProxy)) {
    callRecord->OnFailed(SIP_PDU::Failure_UnAuthorised);
    return;
  }

  const SIPAuthentication& callAuth = callRecord->GetAuthentication();
  if (callAuth.IsValid() && callAuth.GetUsername() == lastUser &&
      callAuth.GetNonce() == lastNonce) {
    PTRACE(1,
           "SIP\tAlready done REGISTER/SUBSCRIBE for " << proxyText << "Authentication Required");
    callRecord->OnFailed(SIP_PDU::Failure_UnAuthorised);
    return;
  }

  if (callRecord->authenticationAttempts >= 10) {
    PTRACE(1, "SIP\tAborting after " << callRecord->authenticationAttempts
                                     << " attempts to REGISTER/SUBSCRIBE");
    callRecord->OnFailed(SIP_PDU::Failure_UnAuthorised);
    return;
  }
  ++callRecord->authenticationAttempts;

  PSafePtr<OpalTransport> transport = transaction.GetTransport();
  if (transport.IsNULL())
    return;
  PSafePtr<SIPTransaction> request = callRecord->CreateTransaction(*transport);
  request->safeAutoDelete = TRUE;

  if (!realmRecord->GetAuthentication().Authorise(*request)) {
    callRecord->OnFailed(SIP_PDU::Failure_UnAuthorised);
    return;
  }

  const SIPMIMEInfo& sent = transaction.GetMIME();
  if (sent.Contains("Expires"))
    request->GetMIME().SetExpires(sent.GetExpires(0));
  request->GetMIME().SetFrom(sent.GetFrom());

  if (request->Start())
    callRecord->AppendTransaction(request);
  else
    PTRACE(1, "SIP\tCould not restart REGISTER/SUBSCRIBE for Authentication Required");
}

void SIPEndPoint::OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response) {
  if (!IsRecordMethod(transaction.GetMethod()))
    return;

  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByCallID(response.GetMIME().GetCallID());
  if (info.IsNULL() || !info.SetSafetyMode(PSafeReadWrite))
    return;

  info->authenticationAttempts = 0;
  if (info->GetExpire() <= 0) {
    activeSIPInfo.Remove(info);  // the binding or subscription has ended
  } else {
    unsigned granted = GrantedExpiry(transaction, response);
    info->SetExpire(int(std::min(granted, unsigned(INT_MAX))));
    if (info->GetAuthRealm().IsEmpty())
      info->SetAuthRealm(transaction.GetURI().GetHostName());
  }
  info->OnSuccess();
}

// ---------------------------------------------------------------------------------------------

PSafePtr<SIPInfo> SIPEndPoint::RegistrationList::FindSIPInfoByAuthRealm(const PString& realm,
                                                                        const PString& user,
                                                                        BOOL onlyActive) const {
  auto matches = [&](const PSafePtr<SIPInfo>& info) {
    if (!user.IsEmpty() && info->GetAuthentication().GetUsername() != user)
      return false;
    return !onlyActive || (info->IsRegistered() && info->GetExpire() != 0);
  };

  for (auto it = begin(); it != end(); ++it) {
    if (it->GetAuthentication().GetRealm() == realm && matches(*it))
      return *it;
  }

  // A realm written as an IP address also matches a record whose realm names that host. Only an
  // address literal can match, so no name is looked up for any other realm.
  PString literal = realm;
  if (literal.GetLength() > 2 && literal[0] == '[' && literal[literal.GetLength() - 1] == ']')
    literal = literal.Mid(1, literal.GetLength() - 2);
  PIPSocket::Address wanted(literal);
  if (!wanted.IsValid())
    return nullptr;
  for (auto it = begin(); it != end(); ++it) {
    PString recordRealm = it->GetAuthentication().GetRealm();
    if (recordRealm.IsEmpty() || !matches(*it))
      continue;
    PIPSocket::Address ip;
    if (PIPSocket::GetHostAddress(recordRealm, ip) && ip == wanted)
      return *it;
  }
  return nullptr;
}
