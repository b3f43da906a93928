// The SIP endpoint's requests outside calls beyond registering (PING, message-waiting
// subscriptions, MESSAGE), the credentials of a realm, and one pass of each service thread: the
// registration refresh and the NAT binding keep-alive.
#include <climits>
#include <vector>

#include "opal/transports.h"
#include "ptlib/guid.h"
#include "ptlib/ptrace.h"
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

}  // namespace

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

BOOL SIPEndPoint::GetAuthentication(const PString& realm, SIPAuthentication& authentication) {
  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByAuthRealm(realm, PString(), TRUE);
  if (info.IsNULL() || !info.SetSafetyMode(PSafeReadOnly))
    return FALSE;
  authentication = info->GetAuthentication();
  return TRUE;
}

BOOL SIPEndPoint::UnregisterAll() {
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

PSafePtr<SIPInfo> SIPEndPoint::FindRecordToReuse(const PString& name, int method, int expire) {
  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByUrl(name, method, TRUE);
  if (!info.IsNULL() || expire == 0)
    return info;  // ending a binding needs one in force
  SIPURL wanted(name);
  for (auto it = activeSIPInfo.begin(); it != activeSIPInfo.end(); ++it) {
    if (it->GetMethod() == method && !it->IsRegistered() && it->GetExpire() > 0 &&
        it->GetRegistrationAddress() == wanted) {
      info = *it;
      break;
    }
  }
  if (!info.IsNULL()) {
    // The new request replaces the one still waiting: its late answer no longer counts.
    PTRACE(3, "SIP\tReusing the pending " << SIP_PDU::GetMethodName(SIP_PDU::Methods(method))
                                          << " record for " << info->GetRegistrationAddress());
    info->EndOtherTransactions(OpalTransportAddress());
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
      if (info->CreateTransport(address)) {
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
