#include "sip/sipinfo.h"

#include "opal/transports.h"
#include "ptlib/ptrace.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

SIPInfo::SIPInfo(SIPEndPoint& ep, const PString& name) : endpoint(ep) {
  registrationAddress.Parse(name.c_str());
  registrationID = endpoint.GenerateCallID(nullptr);
  transactions.DisallowDeleteObjects();
}

SIPInfo::~SIPInfo() {
  {
    PWaitAndSignal lock(transactionsMutex);
    transactions.RemoveAll(FALSE);
  }
  PSafePtr<OpalTransport> ours;
  {
    PWaitAndSignal lock(transportMutex);
    ours = transport;
    transport = nullptr;
  }
  // Call legs and other records may share the transport: only the last user closes it.
  if (!ours.IsNULL())
    endpoint.ReleaseTransport(ours);
}

BOOL SIPInfo::CreateTransport(const OpalTransportAddress& registrar,
                              const OpalTransportAddress& named, bool anew) {
  PSafeLockReadWrite lock(*this);
  if (!lock.IsLocked()) {
    PTRACE(3, "SIPInfo::CreateTransport\tCannot lock the object for Write: " << *this);
    OnFailed(SIP_PDU::Failure_Conflict);
    return FALSE;
  }

  PSafePtr<OpalTransport> kept;
  {
    PWaitAndSignal mutex(transportMutex);
    registrarAddress = registrar;
    registrarName = named;
    if (!transport.IsNULL() && transport->IsOpen())
      kept = transport;
  }
  if (!kept.IsNULL()) {
    // A new attempt leaves from where the routing table sends now: after a VPN came up or the
    // network changed, the old interface may reach nothing. The transport binds its socket there
    // in place, so the calls and transactions that share it keep it.
    if (!anew || !kept->IsRouteChanged())
      return TRUE;
    PTRACE(3,
           "SIP\tThe transport of " << registrationAddress << " moves to the interface routed now");
    if (kept->Connect())
      return TRUE;
    const bool noRoute = kept->HasNoRoute() != FALSE;
    PTRACE(2, "SIP\tNo transport for registrar "
                  << registrar << " any more" << (noRoute ? ": this host has no route there" : ""));
    OnFailed(noRoute ? SIP_PDU::Local_NoRoute : SIP_PDU::Failure_BadGateway);
    return FALSE;
  }

  // The search for a reusable transport takes other records' transport mutexes: it runs without
  // ours, so two records doing this at once cannot wait for each other.
  // The endpoint made it auto-deleting before its read thread started: setting that again here
  // would race with the thread's reference count.
  bool noRoute = false;
  PSafePtr<OpalTransport> made = endpoint.CreateTransport(registrar, FALSE, &noRoute);

  // The endpoint's calls below take its own locks, and a failure may register again at once
  // (through another record's CreateTransport): neither runs under our transport mutex, which
  // the endpoint takes after its own.
  bool spare = false;
  {
    PWaitAndSignal mutex(transportMutex);
    if (!transport.IsNULL() && transport->IsOpen()) {
      spare = !made.IsNULL() && made != transport;
      if (!spare)
        return TRUE;
    } else if (!made.IsNULL()) {
      transport = made;
      PTRACE(1, "SIP\tCreated Transport for Registrar " << *transport);
      return TRUE;
    } else {
      transport = made;
    }
  }
  if (spare) {
    endpoint.ReleaseTransport(made);
    return TRUE;
  }
  PTRACE(2, "SIP\tUnable to create transport for registrar "
                << registrar << (noRoute ? ": this host has no route there" : ""));
  OnFailed(noRoute ? SIP_PDU::Local_NoRoute : SIP_PDU::Failure_BadGateway);
  return FALSE;
}

OpalTransportAddress SIPInfo::GetRegistrarAddress() const {
  PWaitAndSignal mutex(transportMutex);
  return registrarAddress;
}

OpalTransportAddress SIPInfo::GetRegistrarName() const {
  PWaitAndSignal mutex(transportMutex);
  return registrarName;
}

PSafePtr<OpalTransport> SIPInfo::GetTransport() {
  PWaitAndSignal mutex(transportMutex);
  return transport;
}

void SIPInfo::AppendTransaction(SIPTransaction* transaction) {
  PWaitAndSignal mutex(transactionsMutex);
  transactions.Append(transaction);
}

void SIPInfo::RemoveTransactions() {
  PWaitAndSignal mutex(transactionsMutex);
  transactions.RemoveAll(FALSE);
}

void SIPInfo::SetRegistered(BOOL r) {
  PWaitAndSignal lock(timeMutex);
  registered = r;
  if (r)
    registrationTime = PTime();
}

void SIPInfo::SetRegistrationTime(const PTime& t) {
  PWaitAndSignal lock(timeMutex);
  registrationTime = t;
}

BOOL SIPInfo::HasExpired() const {
  PTime since;
  {
    PWaitAndSignal lock(timeMutex);
    since = registrationTime;
  }
  PTimeInterval age = PTime() - since;
  int limit = registered ? expire * 9 / 10 : expire.load();
  return age >= PTimeInterval(0, limit);
}

BOOL SIPInfo::EndTransactions() {
  PWaitAndSignal mutex(transactionsMutex);
  PSafeList<SIPTransaction> ended;
  ended.DisallowDeleteObjects();
  for (auto it = transactions.begin(); it != transactions.end(); ++it) {
    PSafePtr<SIPTransaction> t = *it;
    t->SetTerminated(SIPTransaction::Terminated_Success);
    ended.Append(t);
  }
  BOOL removed = FALSE;
  for (auto it = ended.begin(); it != ended.end(); ++it)
    removed = transactions.Remove(*it) || removed;
  return removed;
}

// ---------------------------------------------------------------------------------------------

SIPMWISubscribeInfo::SIPMWISubscribeInfo(SIPEndPoint& ep, const PString& name, int exp)
    : SIPInfo(ep, name) {
  expire = exp != 0 ? exp : int(ep.GetNotifierTimeToLive().GetSeconds());
}

SIPTransaction* SIPMWISubscribeInfo::CreateTransaction(OpalTransport& t) {
  return new SIPMWISubscribe(endpoint, t, registrationAddress, registrationID,
                             unsigned(expire < 0 ? 0 : expire.load()));
}

void SIPMWISubscribeInfo::OnSuccess() {
  SetRegistered(expire != 0);
}

void SIPMWISubscribeInfo::OnFailed(SIP_PDU::StatusCodes) {
  SetRegistered(expire == 0);
}

SIPMessageInfo::SIPMessageInfo(SIPEndPoint& ep, const PString& name, const PString& b)
    : SIPInfo(ep, name) {
  expire = 500;
  body = b;
  SetRegistered(TRUE);
}

SIPTransaction* SIPMessageInfo::CreateTransaction(OpalTransport& t) {
  SIPTransaction* request = new SIPMessage(endpoint, t, registrationAddress, body);
  registrationID = request->GetMIME().GetCallID();
  return request;
}

void SIPMessageInfo::OnFailed(SIP_PDU::StatusCodes reason) {
  endpoint.OnMessageFailed(registrationAddress, reason);
}

SIPPingInfo::SIPPingInfo(SIPEndPoint& ep, const PString& name, int exp) : SIPInfo(ep, name) {
  expire = exp != 0 ? exp : int(ep.GetNotifierTimeToLive().GetSeconds());
}

SIPTransaction* SIPPingInfo::CreateTransaction(OpalTransport& t) {
  SIPTransaction* request = new SIPPing(endpoint, t, registrationAddress, body);
  registrationID = request->GetMIME().GetCallID();
  return request;
}
