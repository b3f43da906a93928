// The SIP endpoint's records outside calls, registration first, whole in one place: the finders of
// the record list; Register, Unregister and the other requests kept as records (PING,
// message-waiting subscriptions, MESSAGE); the answers to them (digest authentication with a
// bound on retries, the retry after 423, the bookkeeping of a 2xx, the failure report); the
// registration record's own outcome; and the service threads' passes: the registration refresh
// and the NAT binding keep-alive.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "opal/transports.h"
#include "ptlib/guid.h"
#include "ptlib/ptrace.h"
#include "ptlib/resolver.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

namespace {

// A snapshot of the registration list: a pass works on it without holding the list's lock.
std::vector<PSafePtr<SIPInfo>> Snapshot(const SIPEndPoint::RegistrationList& list) {
  std::vector<PSafePtr<SIPInfo>> records;
  for (auto it = list.begin(); it != list.end(); ++it)
    records.push_back(*it);
  return records;
}

// The top Via of a request that is written once, not as a transaction.
PString KeepAliveVia(const OpalTransport& transport) {
  PString host;
  WORD port = 0;
  transport.GetLocalAddress().GetIpAndPort(host, port);
  PString branch = PGloballyUniqueID().AsString();
  branch.Replace("-", "", TRUE);
  PString via = PString("SIP/2.0/") + (transport.IsReliable() ? "TCP " : "UDP ") + host;
  if (port != 0)
    via += ":" + PString(port);
  return via + ";branch=z9hG4bK" + branch + ";rport";
}

// The name under which a record is kept and found: its address of record with the port written
// out. The same registrar is named "host" by one caller and "host:5060" by another (the settings
// allow both, and an unregistration rebuilds the name from the record's host), so a port left
// out stands for the scheme's default one (RFC 3263 4.2). What goes on the wire keeps the form
// it was given.
SIPURL RecordName(SIPURL url) {
  if (url.GetPort() == 0)
    url.SetPort((url.GetScheme() *= "sips") ? 5061 : 5060);
  return url;
}

// The IP address and port of an address whose host is written as one; FALSE for a name, which
// is never looked up where this is used (under the list's lock).
bool LiteralIpAndPort(const OpalTransportAddress& address, PIPSocket::Address& ip, WORD& port) {
  PString host;
  return address.GetIpAndPort(host, port) && ip.FromString(host);
}

bool IsRecordMethod(SIP_PDU::Methods method) {
  return method == SIP_PDU::Method_REGISTER || method == SIP_PDU::Method_SUBSCRIBE ||
         method == SIP_PDU::Method_MESSAGE;
}

// The Contact a request asks for: its first (a REGISTER may end a stale binding of ours after it).
PString OwnContact(const SIP_PDU& request) {
  const PStringList contacts = request.GetMIME().GetContactList();
  return contacts.IsEmpty() ? PString() : contacts[0];
}

// The granted expiry of a 2xx to a REGISTER or SUBSCRIBE (RFC 3261 10.2.4): of the Contact
// entries, ours (the request's Contact) when the registrar lists several bindings, else the
// first; its URL's expires parameter, else the entry's expires field parameter, else the Expires
// header; 3600 when none gives a number above 0.
unsigned GrantedExpiry(const SIP_PDU& request, const SIP_PDU& response) {
  PStringList contacts = response.GetMIME().GetContactList();
  PString entry = contacts.IsEmpty() ? PString() : contacts[0];
  SIPURL ours(OwnContact(request));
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
// The record list and its finders

PSafePtr<SIPInfo> SIPEndPoint::RegistrationList::FindSIPInfoByCallID(const PString& id) const {
  for (iterator it = begin(); it != end(); ++it) {
    PSafePtr<SIPInfo> info = *it;
    if (info->GetRegistrationID() == id)
      return info;
  }
  return nullptr;
}

PSafePtr<SIPInfo>
SIPEndPoint::RegistrationList::FindSIPInfoByAddress(const OpalTransportAddress& address, int method,
                                                    BOOL onlyActive) const {
  PIPSocket::Address ip;
  WORD port = 0;
  if (!LiteralIpAndPort(address, ip, port))
    return nullptr;
  for (iterator it = begin(); it != end(); ++it) {
    PSafePtr<SIPInfo> info = *it;
    PIPSocket::Address infoIp;
    WORD infoPort = 0;
    const OpalTransportAddress registrar = info->GetRegistrarAddress();
    if (!LiteralIpAndPort(registrar, infoIp, infoPort) || infoIp != ip || infoPort != port ||
        registrar.GetProtoPrefix() != address.GetProtoPrefix() || info->GetMethod() != method)
      continue;
    if (onlyActive && (!info->IsRegistered() || info->GetExpire() == 0))
      continue;
    return info;
  }
  return nullptr;
}

PSafePtr<SIPInfo>
SIPEndPoint::RegistrationList::FindSIPInfoByTarget(const OpalTransportAddress& named) const {
  for (iterator it = begin(); it != end(); ++it) {
    PSafePtr<SIPInfo> info = *it;
    if (info->GetMethod() == SIP_PDU::Method_REGISTER && info->IsRegistered() &&
        info->GetExpire() != 0 && info->GetRegistrarName().IsEquivalent(named) &&
        !info->GetRegistrarAddress().IsEmpty())
      return info;
  }
  return nullptr;
}

PSafePtr<SIPInfo> SIPEndPoint::RegistrationList::FindSIPInfoByDomain(const PString& name,
                                                                     int method,
                                                                     BOOL onlyActive) const {
  PString host = OpalTransportAddress(name).GetHost();
  for (iterator it = begin(); it != end(); ++it) {
    PSafePtr<SIPInfo> info = *it;
    bool match = info->GetRegistrationAddress().GetHostName() == name;
    if (!match) {
      PSafePtr<OpalTransport> t = info->GetTransport();
      match = !t.IsNULL() && t->GetRemoteAddress().GetHost() == host;
    }
    if (!match || info->GetMethod() != method)
      continue;
    if (onlyActive && (!info->IsRegistered() || info->GetExpire() == 0))
      continue;
    return info;
  }
  return nullptr;
}

PSafePtr<SIPInfo> SIPEndPoint::RegistrationList::FindSIPInfoByUrl(const PString& url, int method,
                                                                  BOOL onlyActive) const {
  const SIPURL wanted = RecordName(SIPURL(url));
  for (iterator it = begin(); it != end(); ++it) {
    PSafePtr<SIPInfo> info = *it;
    if (RecordName(info->GetRegistrationAddress()) != wanted || info->GetMethod() != method)
      continue;
    if (onlyActive && (!info->IsRegistered() || info->GetExpire() == 0))
      continue;
    return info;
  }
  return nullptr;
}

unsigned SIPEndPoint::RegistrationList::GetRegistrationsCount() const {
  unsigned count = 0;
  for (iterator it = begin(); it != end(); ++it)
    if (it->IsRegistered() && it->GetExpire() != 0 && it->GetMethod() == SIP_PDU::Method_REGISTER)
      ++count;
  return count;
}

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

  // A realm written as an IP address also matches a record whose realm names that host: by the
  // address its registration found when the realm names its registrar, else by the answer the
  // resolver keeps. Nothing is looked up: this runs where a challenge is read (a transport's read
  // thread, a call's thread), which no silent name server may hold up.
  PString literal = realm;
  if (literal.GetLength() > 2 && literal[0] == '[' && literal[literal.GetLength() - 1] == ']')
    literal = literal.Mid(1, literal.GetLength() - 2);
  PIPSocket::Address wanted(literal);
  if (!wanted.IsValid())
    return nullptr;
  for (auto it = begin(); it != end(); ++it) {
    const PString named = it->GetAuthentication().GetRealm();
    if (named.IsEmpty() || !matches(*it))
      continue;
    PIPSocket::Address ip;
    WORD port = 0;
    const bool found = ((it->GetRegistrarName().GetHost() *= named) &&
                        it->GetRegistrarAddress().GetKnownIpAndPort(ip, port)) ||
                       PNameResolver::Instance().Known(named, ip);
    if (found && ip == wanted)
      return *it;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Requests outside calls

BOOL SIPEndPoint::Register(const PString& host, const PString& user, const PString& authName,
                           const PString& password, const PString& realm, int expire) {
  if (expire == 0)
    expire = int(GetRegistrarTimeToLive().GetSeconds());
  return TransmitSIPInfo(SIP_PDU::Method_REGISTER, host, user, authName, password, realm, PString(),
                         expire);
}

BOOL SIPEndPoint::Unregister(const PString& host, const PString& user) {
  if (host.IsEmpty() && user.IsEmpty())
    return UnregisterAll();
  return TransmitSIPInfo(SIP_PDU::Method_REGISTER, host, user, PString(), PString(), PString(),
                         PString(), 0);
}

void SIPEndPoint::GiveUpWaitingRegistrations() {
  for (PSafePtr<SIPInfo>& info : Snapshot(activeSIPInfo)) {
    if (info->GetMethod() != SIP_PDU::Method_REGISTER || !info->IsLookingUp())
      continue;
    // Its answer, when it comes, finds no record to register.
    PTRACE(3, "SIP\tThe registration of " << info->GetRegistrationAddress()
                                          << " waiting for its registrar's address is given up");
    activeSIPInfo.Remove(info);
  }
}

BOOL SIPEndPoint::UnregisterAll() {
  GiveUpWaitingRegistrations();
  BOOL result = TRUE;
  for (PSafePtr<SIPInfo>& info : Snapshot(activeSIPInfo)) {
    if (info->GetMethod() != SIP_PDU::Method_REGISTER || !info->IsRegistered())
      continue;
    const SIPURL& aor = info->GetRegistrationAddress();
    PString host = aor.GetHostName();
    if (host.Find(':') == P_MAX_INDEX && aor.GetPort() != 0 &&
        aor.GetPort() != GetDefaultSignalPort())
      host += ":" + PString(aor.GetPort());
    if (!Unregister(host, aor.GetUserName()))
      result = FALSE;
    if (info.SetSafetyMode(PSafeReadWrite))
      info->SetRegistered(FALSE);
  }
  return result;
}

BOOL SIPEndPoint::Ping(const PString& host, const PString& user, const PString& authName,
                       const PString& password, const PString& realm, int expire) {
  if (expire == 0)
    expire = int(GetRegistrarTimeToLive().GetSeconds());
  return TransmitSIPInfo(SIP_PDU::Method_PING, host, user, authName, password, realm, PString(),
                         expire);
}

BOOL SIPEndPoint::MWISubscribe(const PString& host, const PString& user, int expire) {
  if (expire == 0)
    expire = int(GetNotifierTimeToLive().GetSeconds());
  return TransmitSIPInfo(SIP_PDU::Method_SUBSCRIBE, host, user, PString(), PString(), PString(),
                         PString(), expire);
}

BOOL SIPEndPoint::MWIUnsubscribe(const PString& host, const PString& user) {
  return TransmitSIPInfo(SIP_PDU::Method_SUBSCRIBE, host, user, PString(), PString(), PString(),
                         PString(), 0);
}

BOOL SIPEndPoint::Message(const SIPURL& to, const PString& body) {
  return TransmitSIPInfo(SIP_PDU::Method_MESSAGE, to.AsQuotedString(), to.GetUserName(), PString(),
                         PString(), PString(), body, 0);
}

BOOL SIPEndPoint::TransmitSIPInfo(int method, const PString& host, const PString& user,
                                  const PString& authName, const PString& password,
                                  const PString& realm, const PString& body, int expire) {
  SIPURL hostURL(host);
  if (GetListenerCount() == 0 || host.IsEmpty())
    return FALSE;

  PString name = user.IsEmpty() ? GetDefaultLocalPartyName() : user;
  if (name.Find('@') == P_MAX_INDEX)
    name += "@" + host;

  SIPURL proxyNow = GetProxy();
  PString targetHost;
  WORD targetPort;
  if (proxyNow.IsEmpty()) {
    targetHost = hostURL.GetHostName();
    targetPort = hostURL.GetPort() != 0 ? hostURL.GetPort() : GetDefaultSignalPort();
  } else {
    targetHost = proxyNow.GetHostName();
    targetPort = proxyNow.GetPort() != 0 ? proxyNow.GetPort() : GetDefaultSignalPort();
  }
  OpalTransportAddress address(targetHost, targetPort, "udp");

  PSafePtr<SIPInfo> info = FindRecordToReuse(name, method, expire);
  if (!info.IsNULL() && info.SetSafetyMode(PSafeReadWrite)) {
    if (!password.IsEmpty())
      info->SetPassword(password);
    if (!realm.IsEmpty())
      info->SetAuthRealm(realm);
    if (!authName.IsEmpty())
      info->SetAuthUser(authName);
    if (!body.IsEmpty())
      info->SetBody(body);
    info->SetExpire(expire);
  } else {
    if (expire == 0) {
      PTRACE(3, "Failed to UNREGISTER. Active SIP transaction is not found for " << host);
      return FALSE;
    }
    SIPInfo* made;
    switch (method) {
      case SIP_PDU::Method_REGISTER:
        made = new SIPRegisterInfo(*this, name, authName, password, expire);
        break;
      case SIP_PDU::Method_SUBSCRIBE: made = new SIPMWISubscribeInfo(*this, name, expire); break;
      case SIP_PDU::Method_MESSAGE: made = new SIPMessageInfo(*this, name, body); break;
      case SIP_PDU::Method_PING: made = new SIPPingInfo(*this, name, expire); break;
      default: PTRACE(1, "SIP\tUnknown SIP request method " << method); return FALSE;
    }
    if (!realm.IsEmpty())
      made->SetAuthRealm(realm);
    made->safeAutoDelete = TRUE;
    info = PSafePtr<SIPInfo>(made, PSafeReference);
    activeSIPInfo.Append(made);
    info.SetSafetyMode(PSafeReadWrite);
  }

  // A binding is ended where it was made, whatever host text named it now (a login written
  // user@domain names the domain, not the registrar; the proxy may have changed since), at the
  // address found when it was made. Any other request's target is looked up, at most once for
  // this attempt (the answer comes later when it must be asked for).
  OpalTransportAddress found;
  if (expire == 0 && !info->GetRegistrarAddress().IsEmpty()) {
    found = info->GetRegistrarAddress();
    return SendSIPInfo(info, info->GetRegistrarName(), found, false);
  }
  const PString id = info->GetRegistrationID();
  const unsigned attempt = info->StartAttempt();
  info->SetLookingUp(true);
  switch (FindTargetAddress(
      address, found,
      [id, attempt, address](SIPEndPoint& endpoint, bool resolved, const OpalTransportAddress& at) {
        endpoint.OnSIPInfoAddress(id, attempt, address, resolved, at);
      })) {
    case TargetNow: info->SetLookingUp(false); return SendSIPInfo(info, address, found, false);
    case TargetUnusable:
      info->SetLookingUp(false);
      PTRACE(2, "SIP\tNo address for " << address);
      info->OnFailed(SIP_PDU::Local_NameNotFound);
      activeSIPInfo.Remove(info);
      return FALSE;
    case TargetLater: break;
  }
  PTRACE(3, "SIP\t" << SIP_PDU::GetMethodName(SIP_PDU::Methods(method)) << " for "
                    << info->GetRegistrationAddress() << " waits for the address of " << address);
  return TRUE;
}

BOOL SIPEndPoint::SendSIPInfo(PSafePtr<SIPInfo>& info, const OpalTransportAddress& named,
                              const OpalTransportAddress& found, bool reportUnsent) {
  // The unregistration ends the binding from where it was made; anything else is a new attempt.
  if (!info->CreateTransport(found, named, info->GetExpire() != 0)) {
    activeSIPInfo.Remove(info);
    return FALSE;
  }
  PSafePtr<OpalTransport> transport = info->GetTransport();
  if (!transport.IsNULL() && !transport->WriteConnect(WriteSIPInfo, static_cast<SIPInfo*>(info))) {
    PTRACE(1, "SIP\tCould not write to " << found << " - " << transport->GetErrorText());
    if (reportUnsent)
      info->OnFailed(SIP_PDU::GlobalFailure_NotAcceptable);
    activeSIPInfo.Remove(info);
    return FALSE;
  }
  return TRUE;
}

void SIPEndPoint::OnSIPInfoAddress(const PString& id, unsigned attempt,
                                   const OpalTransportAddress& named, bool resolved,
                                   const OpalTransportAddress& found) {
  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByCallID(id);
  if (info.IsNULL() || !info.SetSafetyMode(PSafeReadWrite) || info->GetAttempt() != attempt) {
    PTRACE(3, "SIP\tThe address of " << named << " came for a request that is gone: dropped");
    return;
  }
  info->SetLookingUp(false);
  if (resolved) {
    SendSIPInfo(info, named, found, true);
    return;
  }
  // A name that does not resolve is for the user to correct (or for the network's name service
  // to come back): it is told apart from a transport that could not be made.
  PTRACE(2, "SIP\tThe name of the registrar " << named << " could not be resolved");
  info->OnFailed(SIP_PDU::Local_NameNotFound);
  activeSIPInfo.Remove(info);
}

PSafePtr<SIPInfo> SIPEndPoint::FindRecordToReuse(const PString& name, int method, int expire) {
  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByUrl(name, method, TRUE);
  if (!info.IsNULL() || expire == 0)
    return info;  // ending a binding needs one in force
  const SIPURL wanted = RecordName(SIPURL(name));
  for (auto it = activeSIPInfo.begin(); it != activeSIPInfo.end(); ++it) {
    if (it->GetMethod() == method && !it->IsRegistered() && it->GetExpire() > 0 &&
        RecordName(it->GetRegistrationAddress()) == wanted) {
      info = *it;
      break;
    }
  }
  if (!info.IsNULL()) {
    // The new request replaces the one still waiting: its late answer no longer counts.
    PTRACE(3, "SIP\tReusing the pending " << SIP_PDU::GetMethodName(SIP_PDU::Methods(method))
                                          << " record for " << info->GetRegistrationAddress());
    info->EndTransactions();
    // The record's life counts from the new request: counted from the old one, the refresh
    // pass could end it while the new request waits, and its failure would then be reported
    // as an unregistration's.
    info->SetRegistrationTime(PTime());
  }
  return info;
}

BOOL SIPEndPoint::HasRequestInProgress(const PString& callID) {
  PWaitAndSignal lock(transactionsMutex);
  for (PINDEX i = 0; i < transactions.GetSize(); ++i) {
    PSafePtr<SIPTransaction> transaction = transactions.GetAt(i, PSafeReference);
    if (!transaction.IsNULL() && transaction->IsInProgress() &&
        transaction->GetMIME().GetCallID() == callID)
      return TRUE;
  }
  return FALSE;
}

BOOL SIPEndPoint::WriteSIPInfo(OpalTransport& transport, void* param) {
  SIPInfo* info = static_cast<SIPInfo*>(param);
  if (info == nullptr)
    return FALSE;
  PSafePtr<SIPTransaction> transaction = info->CreateTransaction(transport);
  transaction->safeAutoDelete = TRUE;
  if (info->GetAuthentication().IsValid())
    info->GetAuthentication().Authorise(*transaction);
  if (transaction->Start()) {
    info->AppendTransaction(transaction);
    return TRUE;
  }
  PTRACE(2, "SIP\tDid not start transaction on " << transport);
  return FALSE;
}

BOOL SIPEndPoint::GetAuthentication(const PString& realm, SIPAuthentication& authentication) {
  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByAuthRealm(realm, PString(), TRUE);
  if (info.IsNULL() || !info.SetSafetyMode(PSafeReadOnly))
    return FALSE;
  authentication = info->GetAuthentication();
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Answers to the records' requests

void SIPEndPoint::OnReceivedResponse(SIPTransaction& transaction, SIP_PDU& response) {
  PSafePtr<SIPInfo> info;
  SIP_PDU::Methods method = transaction.GetMethod();
  if (method == SIP_PDU::Method_REGISTER || method == SIP_PDU::Method_SUBSCRIBE) {
    info = activeSIPInfo.FindSIPInfoByCallID(transaction.GetMIME().GetCallID());
    if (info.IsNULL())
      return;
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
  if (transaction.GetMethod() == SIP_PDU::Method_REGISTER) {
    const std::string aor = RecordName(info->GetRegistrationAddress()).AsString().str();
    PWaitAndSignal lock(acceptedContactsMutex);
    if (info->GetExpire() > 0)
      acceptedContacts[aor] = OwnContact(transaction).str();
    else
      acceptedContacts.erase(aor);
  }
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

void SIPEndPoint::EndStaleBinding(SIPTransaction& request, const SIPURL& addressOfRecord) {
  PString accepted;
  {
    PWaitAndSignal lock(acceptedContactsMutex);
    auto it = acceptedContacts.find(RecordName(addressOfRecord).AsString().str());
    if (it == acceptedContacts.end())
      return;
    accepted = it->second;
  }
  const PString ours = OwnContact(request);
  if (accepted.IsEmpty() || SIPURL(accepted) == SIPURL(ours))
    return;
  PTRACE(3,
         "SIP\tThe REGISTER for " << addressOfRecord << " also ends the binding at " << accepted);
  request.GetMIME().SetContact(ours + ", " + accepted + ";expires=0");
}

void SIPEndPoint::OnTransactionFailed(SIPTransaction& transaction) {
  SIP_PDU::StatusCodes reason = transaction.GetState() == SIPTransaction::Terminated_TransportError
                                    ? SIP_PDU::Failure_ServiceUnavailable
                                    : SIP_PDU::Failure_RequestTimeout;
  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByCallID(transaction.GetMIME().GetCallID());
  if (info.IsNULL() || !info.SetSafetyMode(PSafeReadWrite))
    return;
  // Only the record's current request speaks for it (an older one may end after a newer one),
  // and requests of the record that fail together fail once: with the last of them.
  if (info->GetMethod() != transaction.GetMethod() ||
      HasRequestInProgress(info->GetRegistrationID()))
    return;
  PTRACE(2, "SIP\t" << SIP_PDU::GetMethodName(transaction.GetMethod()) << " for "
                    << info->GetRegistrationAddress() << " failed: " << transaction.GetState());
  // No answer at the address found: the next attempt looks the name up anew.
  PNameResolver::Instance().Forget(info->GetRegistrarName().GetHost());
  info->OnFailed(reason);
}

void SIPEndPoint::OnRegistrationFailed(const PString&, const PString&, SIP_PDU::StatusCodes, BOOL) {
}
void SIPEndPoint::OnRegistered(const PString&, const PString&, BOOL) {}
void SIPEndPoint::OnMessageFailed(const SIPURL&, SIP_PDU::StatusCodes) {}

// ---------------------------------------------------------------------------------------------
// The registration record

SIPRegisterInfo::SIPRegisterInfo(SIPEndPoint& ep, const PString& name, const PString& authName,
                                 const PString& pass, int exp)
    : SIPInfo(ep, name) {
  expire = exp != 0 ? exp : int(ep.GetRegistrarTimeToLive().GetSeconds());
  authUser = authName;
  password = pass;
}

SIPTransaction* SIPRegisterInfo::CreateTransaction(OpalTransport& t) {
  authentication.SetUsername(authUser);
  authentication.SetPassword(password);
  if (!authRealm.IsEmpty())
    authentication.SetRealm(authRealm);
  // A refresh asks for the configured time again, not for what the registrar granted last.
  unsigned expires = expire == 0 ? 0 : unsigned(endpoint.GetRegistrarTimeToLive().GetSeconds());
  auto* request = new SIPRegister(endpoint, t, registrationAddress, registrationID, expires);
  endpoint.EndStaleBinding(*request, registrationAddress);
  return request;
}

void SIPRegisterInfo::OnSuccess() {
  SetRegistered(expire != 0);
  endpoint.OnRegistered(registrationAddress.GetHostName(), registrationAddress.GetUserName(),
                        expire > 0);
}

void SIPRegisterInfo::OnFailed(SIP_PDU::StatusCodes reason) {
  SetRegistered(expire == 0);
  endpoint.OnRegistrationFailed(registrationAddress.GetHostName(),
                                registrationAddress.GetUserName(), reason, expire > 0);
}

// ---------------------------------------------------------------------------------------------
// The service threads (the timers only wake them) and their passes

void SIPEndPoint::RegistrationRefresh(PThread&, INT) {
  PTRACE(5, "SIP\tRegistration Refresh thread started.");
  while (!registrationStop) {
    registrationSync.Wait();
    if (registrationStop)
      break;
    if (!running) {
      PTRACE(2, "SIP\tSipEndpoint was closed already, NAT Binding timer ignored.");
      return;
    }
    RefreshRegistrations(forcedRefresh.Wait(PTimeInterval(0)));
  }
  PTRACE(5, "SIP\tRegistration Refresh thread stopped.");
}

void SIPEndPoint::NATBindingRefresh(PThread&, INT) {
  PTRACE(5, "SIP\tNAT Binding refresh thread started.");
  while (!natBindingStop) {
    natBindingSync.Wait();
    if (natBindingStop)
      break;
    if (!running) {
      PTRACE(2, "SIP\tSipEndpoint was closed already, NAT Binding timer ignored.");
      return;
    }
    if (natBindingMethod == 0)
      return;
    RefreshNATBindings();
  }
  PTRACE(5, "SIP\tNAT Binding refresh thread finished.");
}

void SIPEndPoint::RefreshRegistrations(BOOL forced) {
  std::vector<PSafePtr<SIPInfo>> removals;
  for (PSafePtr<SIPInfo>& info : Snapshot(activeSIPInfo)) {
    if (!info.SetSafetyMode(PSafeReadWrite)) {
      PTRACE(3, "SIP\tRegistrationRefresh: Cannot get lock on transaction " << *info);
      continue;
    }
    if (info->GetExpire() == -1) {
      removals.push_back(info);
      continue;
    }
    PSafePtr<OpalTransport> transport = info->GetTransport();
    if (transport.IsNULL())
      PTRACE(3, "SIP\tRegistrationRefresh: Transport is NULL for transaction " << *info);

    if (info->GetExpire() > 0 && info->IsRegistered() && !transport.IsNULL() &&
        info->GetMethod() != SIP_PDU::Method_MESSAGE && (info->HasExpired() || forced)) {
      // A refresh still waiting for its answer is not sent again: it either succeeds or fails,
      // and a failure ends the registration.
      if (HasRequestInProgress(info->GetRegistrationID())) {
        PTRACE(4, "SIP\tRegistrationRefresh: refresh still pending for "
                      << info->GetRegistrationAddress());
        continue;
      }
      PTRACE(2, "SIP\tStarting REGISTER/SUBSCRIBE for binding refresh");
      OpalTransportAddress address = transport->GetRemoteAddress();
      if (info->CreateTransport(address, info->GetRegistrarName())) {
        transport = info->GetTransport();
        info->RemoveTransactions();
        info->SetExpire(info->GetExpire());
        PSafePtr<SIPTransaction> transaction = info->CreateTransaction(*transport);
        transaction->safeAutoDelete = TRUE;
        if (transaction->Start())
          info->AppendTransaction(transaction);
        else {
          PTRACE(1, "SIP\tCould not start REGISTER/SUBSCRIBE for binding refresh");
          info->SetExpire(-1);
        }
      } else {
        PTRACE(1, "SIP\tCould not start REGISTER/SUBSCRIBE for binding refresh: Transport creation "
                  "failed");
        info->SetExpire(-1);
      }
    } else if (info->HasExpired()) {
      info->SetExpire(-1);
    }
  }
  for (PSafePtr<SIPInfo>& info : removals)
    activeSIPInfo.Remove(info);
}

void SIPEndPoint::RefreshNATBindings() {
  int method = natBindingMethod;
  long period = long(GetNATBindingTimeout().GetSeconds());
  for (PSafePtr<SIPInfo>& info : Snapshot(activeSIPInfo)) {
    // Read-only: the fields are read while other threads may change them.
    if (!info.SetSafetyMode(PSafeReadOnly) || !info->IsRegistered() || info->GetExpire() <= period)
      continue;
    PSafePtr<OpalTransport> transport = info->GetTransport();
    if (transport.IsNULL())
      continue;
    // The keep-alive goes to the registrar without re-aiming the transport, which other
    // requests and call legs share.
    OpalTransportAddress registrar = info->GetRegistrarAddress();
    if (registrar.IsEmpty())
      continue;
    switch (method) {
      case 1: {
        PSafePtr<SIPTransaction> options = new SIPOptions(
            *this, *transport, SIPURL("sip:" + info->GetRegistrationAddress().GetHostName()));
        options->safeAutoDelete = TRUE;
        options->GetMIME().SetVia(KeepAliveVia(*transport));
        if (!options->WriteTo(*transport, registrar))
          PTRACE(3, "SIP\tNAT binding OPTIONS not written to " << registrar);
        break;
      }
      case 2:
        if (!transport->WriteTo("\r\n", 2, registrar))
          PTRACE(3, "SIP\tNAT binding keep-alive not written to " << registrar);
        break;
      default: break;
    }
  }
}
