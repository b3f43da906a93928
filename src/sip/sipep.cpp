#include "sip/sipep.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "opal/call.h"
#include "opal/manager.h"
#include "ptlib/guid.h"
#include "ptlib/natmethod.h"
#include "ptlib/ptrace.h"
#include "ptlib/resolver.h"
#include "sip/sipcon.h"
#include "sip/siptext.h"

namespace {

// "sip:user@host:port", or "sip:host:port" without a user.
SIPURL MakeURL(const PString& user, const OpalTransportAddress& address, WORD port) {
  if (!user.IsEmpty())
    return SIPURL(user, address, port);
  PString host = address.GetHost();
  if (port == 0)
    port = address.GetPort();
  return SIPURL("sip:" + host + (port != 0 ? ":" + PString(port) : PString()));
}

}  // namespace

// One answer of a look-up being handed on: the endpoint, while it is not shutting down, held for
// as long as this lives (the shut-down waits for it); null after the shut-down began.
class SIPEndPoint::LookUpHandOn {
public:
  explicit LookUpHandOn(LookUpLink& link) : link(link) {
    std::lock_guard<std::mutex> lock(link.mutex);
    if (link.endpoint == nullptr || !link.endpoint->running)
      return;
    endpoint = link.endpoint;
    link.handing.push_back(std::this_thread::get_id());
  }
  ~LookUpHandOn() {
    if (endpoint == nullptr)
      return;
    {
      std::lock_guard<std::mutex> lock(link.mutex);
      link.handing.erase(
          std::find(link.handing.begin(), link.handing.end(), std::this_thread::get_id()));
    }
    link.handedOn.notify_all();
  }
  LookUpHandOn(const LookUpHandOn&) = delete;
  LookUpHandOn& operator=(const LookUpHandOn&) = delete;

  SIPEndPoint* endpoint = nullptr;

private:
  LookUpLink& link;
};

// ---------------------------------------------------------------------------------------------
// Construction and shut-down

class SIPEndPoint::ServiceThreadStart : public PNotifierFunction {
public:
  ServiceThreadStart(SIPEndPoint* ep, void (SIPEndPoint::*start)(PThread&, INT))
      : PNotifierFunction(ep), start(start) {}
  void Call(PObject& thread, INT param) const override {
    (static_cast<SIPEndPoint*>(object)->*start)(static_cast<PThread&>(thread), param);
  }

private:
  void (SIPEndPoint::*start)(PThread&, INT);
};

// A timer tick wakes its service thread. It calls nothing virtual: the timers run from the
// constructor on, while a subclass may still be under construction.
class SIPEndPoint::TimerTick : public PNotifierFunction {
public:
  explicit TimerTick(PSyncPoint* wake) : PNotifierFunction(wake) {}
  void Call(PObject&, INT) const override { static_cast<PSyncPoint*>(object)->Signal(); }
};

// The thread bodies are entered by name, not through the table of virtual functions, for the
// same reason.
void SIPEndPoint::RegistrationThreadStart(PThread& thread, INT param) {
  // The first wake-up (the first timer tick or the stop) comes long after construction; it is
  // handed on to the thread body's own first wait.
  registrationSync.Wait();
  registrationSync.Signal();
  SIPEndPoint::RegistrationRefresh(thread, param);
}

void SIPEndPoint::NATBindingThreadStart(PThread& thread, INT param) {
  natBindingSync.Wait();
  natBindingSync.Signal();
  SIPEndPoint::NATBindingRefresh(thread, param);
}

SIPEndPoint::SIPEndPoint(OpalManager& manager)
    : OpalEndPoint(manager, "sip", SupportsE164), userAgent("MarbeckSip"), retryTimeoutMin(500),
      retryTimeoutMax(0, 4), nonInviteTimeout(0, 16), pduCleanUpTimeout(0, 5), inviteTimeout(0, 32),
      ackTimeout(0, 16), registrarTimeToLive(0, 0, 0, 1), notifierTimeToLive(0, 0, 0, 1),
      natBindingTimeout(0, 0, 1), lookUpLink(std::make_shared<LookUpLink>()) {
  lookUpLink->endpoint = this;
  SetDefaultSignalPort(5060);
  transactions.DisallowDeleteObjects();
  readingTransports.DisallowDeleteObjects();
  listeningTransports.DisallowDeleteObjects();

  registrationTimer.SetNotifier(PNotifier(new TimerTick(&registrationSync)));
  registrationThread = PThread::Create(
      PNotifier(new ServiceThreadStart(this, &SIPEndPoint::RegistrationThreadStart)), 0,
      PThread::NoAutoDeleteThread, PThread::NormalPriority, "RegistrationRefresh:%x", 0x10000);
  registrationTimer.RunContinuous(PTimeInterval(5000));

  natBindingTimer.SetNotifier(PNotifier(new TimerTick(&natBindingSync)));
  natBindingThread = PThread::Create(
      PNotifier(new ServiceThreadStart(this, &SIPEndPoint::NATBindingThreadStart)), 0,
      PThread::NoAutoDeleteThread, PThread::NormalPriority, "NATBindingRefresh:%x", 0x10000);
  natBindingTimer.RunContinuous(GetNATBindingTimeout());

  SafeReference();  // held until ShutDown
  PTRACE(3, "SIP\tCreated endpoint.");
}

SIPEndPoint::~SIPEndPoint() {
  if (running)
    InternalShutDown(false);
  // A leg released after the shut-down may have handed it a refusal: its timer must be still
  // before the members its handler uses go.
  completedInvites.Close();
  PTRACE(3, "SIP\tDeleted endpoint.");
}

void SIPEndPoint::StopThread(PTimer& timer, std::atomic<bool>& stop, PSyncPoint& sync,
                             PThread*& thread, const char* text) {
  timer.Stop(TRUE);
  if (thread == nullptr)
    return;
  stop = true;
  sync.Signal();
  PAssert(PThread::Current() != thread, PLogicError);
  // A pass may take long (a record another thread holds locked), but the thread is waited for
  // however long it takes: it uses the endpoint, which the shut-down lets go of.
  PThreadStop release;
  release.policy = PThreadStop::WaitOn;
  release.what = text;
  release.Release(thread);
}

void SIPEndPoint::ShutDown() {
  InternalShutDown(true);
}

void SIPEndPoint::InternalShutDown(bool dropSelf) {
  {
    PWaitAndSignal lock(shutDownMutex);
    if (!running.exchange(false))
      return;
  }
  PTRACE(3, "SIP\tShutting down endpoint.");
  {
    // The answers being handed on end first; later ones find no endpoint. One this thread is
    // handing on itself (its work ended the endpoint) is not waited for.
    std::unique_lock<std::mutex> lock(lookUpLink->mutex);
    lookUpLink->endpoint = nullptr;
    const std::thread::id self = std::this_thread::get_id();
    lookUpLink->handedOn.wait(lock, [&] {
      return std::all_of(lookUpLink->handing.begin(), lookUpLink->handing.end(),
                         [self](const std::thread::id& id) { return id == self; });
    });
  }
  GiveUpLookUps();

  StopThread(registrationTimer, registrationStop, registrationSync, registrationThread,
             "SIP RegistrationRefresh thread");
  StopThread(natBindingTimer, natBindingStop, natBindingSync, natBindingThread,
             "SIP NatBindingRefresh thread");

  // Every registration in force gets its REGISTER with expiry 0 while the listeners (which give
  // the unregistration its contact and are required to send it) are still there; the outcome is
  // not waited for.
  UnregisterAll();
  for (;;) {
    PSafePtr<SIPInfo> info = activeSIPInfo.GetAt(0, PSafeReference);
    if (info.IsNULL())
      break;
    activeSIPInfo.Remove(info);
  }

  OpalEndPoint::ShutDown();  // the listeners
  completedInvites.Close();

  std::vector<PSafePtr<OpalTransport>> open;
  for (auto it = readingTransports.begin(); it != readingTransports.end(); ++it)
    open.push_back(*it);
  for (auto it = listeningTransports.begin(); it != listeningTransports.end(); ++it)
    open.push_back(*it);
  for (auto& t : open)
    t->CloseWait();

  // With the transports closed no answer can come and nothing can be sent: a completed
  // transaction, which only waits to absorb retransmitted responses (Timer K, 5 s), ends now, and
  // so does one still waiting for its answer (an unregistration the registrar has not answered),
  // which would otherwise end only at its next retransmission. The endpoint, which each
  // transaction holds, then goes at once, and the program's end is not held up.
  for (const PString& id : transactions.GetKeys()) {
    PSafePtr<SIPTransaction> transaction = transactions.FindWithLock(id, PSafeReference);
    if (transaction.IsNULL())
      continue;
    if (transaction->GetState() == SIPTransaction::Completed)
      transaction->SetTerminated(SIPTransaction::Terminated_Success);
    else if (transaction->IsInProgress())
      transaction->SetTerminated(SIPTransaction::Terminated_TransportError);
  }

  { PWaitAndSignal lock(transactionsMutex); }
  if (dropSelf)
    SafeDereference();  // the reference of construction: the last one deletes the endpoint
}

PStringArray SIPEndPoint::GetDefaultListeners() const {
  PStringArray list = OpalEndPoint::GetDefaultListeners();
  if (list.IsEmpty())
    list.AppendString(psprintf("udp$*:%u", unsigned(GetDefaultSignalPort())));
  return list;
}

// ---------------------------------------------------------------------------------------------
// Transports and reading

BOOL SIPEndPoint::NewIncomingConnection(OpalTransport* transport) {
  PSafePtr<SIPEndPoint> self(this, PSafeReference);
  PSafePtr<OpalTransport> hold(transport, PSafeReference);
  if (self.IsNULL() || hold.IsNULL())
    return FALSE;

  if (transport->IsReliable())
    PTRACE(2, "SIP\tListening thread started.");
  else
    PTRACE(2, "SIP\tNew Incoming connection on transport: " << *transport);

  if (!running) {
    PTRACE(2, "SIP\tSipEndpoint was closed already, terminating listening thread.");
    return FALSE;
  }

  listeningTransports.Append(transport);
  transport->SetBufferSize(0xffff);
  do {
    HandlePDU(*transport);
  } while (running && transport->IsOpen() && transport->IsReliable() &&
           transport->GetErrorCode(PChannel::LastReadError) == PChannel::NoError);
  listeningTransports.Remove(transport);

  if (transport->IsReliable())
    PTRACE(2, "SIP\tListening thread finished.");
  else
    PTRACE(2, "SIP\tNew Incoming connection processing finished on transport: " << *transport);
  return TRUE;
}

void SIPEndPoint::TransportThreadMain(PThread&, INT param) {
  // CreateTransport took a reference on both for this thread: hold them our own way.
  OpalTransport* raw = reinterpret_cast<OpalTransport*>(param);
  PSafePtr<OpalTransport> transport(raw, PSafeReference);
  if (raw != nullptr)
    raw->SafeDereference();
  PSafePtr<SIPEndPoint> self(this, PSafeReference);
  SafeDereference();
  if (transport.IsNULL() || self.IsNULL())
    return;
  // CreateTransport entered the transport in readingTransports before it started this thread, so
  // that the transport's users can be counted from the start.
  if (!running) {
    PTRACE(2, "SIP\tSipEndpoint was closed already, terminating read thread.");
    readingTransports.Remove(transport);
    return;
  }

  PTRACE(2, "SIP\tRead thread started for transport: " << *transport);
  do {
    HandlePDU(*transport);
  } while (running && transport->IsOpen());
  readingTransports.Remove(transport);
  PTRACE(2, "SIP\tRead thread finished for transport: " << *transport);
}

void SIPEndPoint::HandlePDU(OpalTransport& transport) {
  PSafePtr<SIP_PDU> pdu = new SIP_PDU;
  pdu->safeAutoDelete = TRUE;
  PTRACE(4, "SIP\tWaiting for PDU on " << transport);
  if (pdu->Read(transport)) {
    OnReceivedPDU(transport, pdu);
    return;
  }
  if (!transport.IsOpen() || transport.GetErrorCode(PChannel::LastReadError) != PChannel::NoError)
    return;  // the transport failed or was closed

  const bool unknownMethod = !pdu->GetUnknownMethod().IsEmpty();
  if (pdu->GetMethod() == SIP_PDU::NumMethods && !unknownMethod) {
    // A response (or something without a start line) cannot be answered: it is dropped.
    PTRACE(1, "SIP\tMalformed response dropped on " << transport << ": " << pdu->GetParseError());
    return;
  }
  if (unknownMethod)
    PTRACE(2, "SIP\tRequest with unknown method " << pdu->GetUnknownMethod() << " received on "
                                                  << transport);
  else
    PTRACE(1, "SIP\tMalformed request received on " << transport);
  SIP_PDU response(*pdu,
                   unknownMethod ? SIP_PDU::Failure_NotImplemented : SIP_PDU::Failure_BadRequest);
  if (!pdu->GetReceivedFromAddress().IsEmpty())
    response.WriteTo(transport, pdu->GetReceivedFromAddress(), pdu->GetReceivedLocalAddress());
  else
    response.Write(transport, pdu->GetReceivedLocalAddress());
}

PSafePtr<OpalTransport> SIPEndPoint::CreateTransport(const OpalTransportAddress& remote,
                                                     BOOL isLocal, bool* noRoute) {
  if (noRoute != nullptr)
    *noRoute = false;
  {
    // Names are looked up before (FindTargetAddress), never here under the transport lock.
    PString host;
    WORD port = 0;
    PIPSocket::Address ip;
    if (!remote.GetIpAndPort(host, port) || !ip.FromString(host)) {
      PTRACE(1, "SIP\tNo transport to " << remote << ": its host is no address");
      return nullptr;
    }
  }
  {
    PWaitAndSignal lock(transportUseMutex);
    PSafePtr<SIPInfo> info =
        activeSIPInfo.FindSIPInfoByAddress(remote, SIP_PDU::Method_REGISTER, TRUE);
    if (!info.IsNULL()) {
      PSafePtr<OpalTransport> shared = info->GetTransport();
      if (!shared.IsNULL() && shared->IsOpen())
        return shared;
    }
  }

  OpalTransport* transport = nullptr;
  OpalTransportManager& mgr = *this;
  if (isLocal) {
    transport = remote.CreateTransport(mgr, OpalTransportAddress::HostOnly);
    if (transport == nullptr) {
      PTRACE(1, "SIP\tCould not create transport for " << remote);
      return nullptr;
    }
  } else {
    PIPSocket::Address ip = PIPSocket::Address::GetAny();
    WORD port = GetDefaultSignalPort();
    PSafePtr<OpalListener> listener = GetListener(0, PSafeReference);
    if (!listener.IsNULL())
      listener->GetLocalAddress().GetIpAndPort(ip, port);
    if (!ip.IsValid()) {
      transport = remote.CreateTransport(mgr, OpalTransportAddress::NoBinding);
      if (transport == nullptr) {
        PTRACE(1, "SIP\tCould not create transport from " << remote);
        return nullptr;
      }
    } else {
      OpalTransportAddress local(ip, port, "udp");
      transport = local.CreateTransport(mgr, OpalTransportAddress::HostOnly);
      if (transport == nullptr) {
        PTRACE(1, "SIP\tCould not create transport for " << local);
        return nullptr;
      }
    }
  }

  PTRACE(4, "SIP\tCreated transport " << *transport);
  transport->SetBufferSize(0xffff);
  if (!transport->SetRemoteAddress(remote) || !transport->Connect()) {
    PTRACE(1, "SIP\tCould not connect to " << remote << " - " << transport->GetErrorText());
    if (noRoute != nullptr)
      *noRoute = transport->HasNoRoute() != FALSE;
    delete transport;
    return nullptr;
  }
  transport->SetPromiscuous(OpalTransport::AcceptFromAny);

  // Shared by records, call legs and transactions: it goes with its last safe pointer.
  transport->safeAutoDelete = TRUE;
  PSafePtr<OpalTransport> result(transport, PSafeReference);
  // Both references go to the read thread, which drops them once it holds its own.
  transport->SafeReference();
  SafeReference();
  readingTransports.Append(transport);
  PThread* thread = PThread::Create(PCREATE_NOTIFIER(TransportThreadMain),
                                    reinterpret_cast<INT>(transport), PThread::NoAutoDeleteThread,
                                    PThread::NormalPriority, "SIP Transport:%x", 0x10000);
  transport->AttachThread(thread);
  return result;
}

SIPEndPoint::TargetFound SIPEndPoint::FindTargetAddress(const OpalTransportAddress& named,
                                                        OpalTransportAddress& address,
                                                        TargetAnswer later, NatStep step,
                                                        Freshness freshness) {
  std::shared_ptr<LookUpLink> link = lookUpLink;
  std::shared_ptr<PNatStrategy> nat = GetManager().ShareNatMethods();
  const bool withNat = step == AskNatMethods;
  // `later`, on the thread that has the address, unless the endpoint has begun to shut down.
  auto deliver = [link, later = std::move(later), named](bool found,
                                                         const OpalTransportAddress& at) {
    LookUpHandOn hand(*link);
    if (hand.endpoint == nullptr) {
      PTRACE(3, "SIP\tThe address of " << named << " came after the shut-down: dropped");
      return;
    }
    later(*hand.endpoint, found, at);
  };
  // Where a NAT method is used towards the address, the request carries the methods' answer: a
  // NatAsk thread asks them and the request leaves from there. Never where the address was found:
  // the caller may be the engine's command thread, and a look-up thread that waited for the
  // methods (a STUN server's name to be looked up) could hold up the very look-ups it waits for.
  auto viaNat = [nat, deliver, named](const OpalTransportAddress& found) {
    PTRACE(3, "SIP\tThe request to " << named << " at " << found << " waits for the NAT methods");
    nat->AskInBackground(OpalManager::GetExternalAddressMaxAge(),
                         [deliver, found] { deliver(true, found); });
  };
  auto usesNat = [withNat](SIPEndPoint& endpoint, const OpalTransportAddress& at) {
    PIPSocket::Address ip;
    WORD port = 0;
    return withNat && at.GetKnownIpAndPort(ip, port) && endpoint.GetManager().UsesNatFor(ip);
  };
  // On the look-up thread. After the shut-down, `deliver` drops the answer.
  auto handOn = [link, deliver, viaNat, usesNat](bool found, const OpalTransportAddress& at) {
    bool ask = false;
    {
      LookUpHandOn hand(*link);
      ask = found && hand.endpoint != nullptr && usesNat(*hand.endpoint, at);
    }
    if (ask)
      viaNat(at);
    else
      deliver(found, at);
  };
  // An address known now: the request leaves at once, unless the NAT methods are asked first.
  auto known = [&](const OpalTransportAddress& found) {
    if (!usesNat(*this, found)) {
      address = found;
      return TargetNow;
    }
    viaNat(found);
    return TargetLater;
  };

  const bool afresh = freshness == AskAfresh;
  PSafePtr<SIPInfo> registration =
      afresh ? PSafePtr<SIPInfo>() : activeSIPInfo.FindSIPInfoByTarget(named);
  if (!registration.IsNULL()) {
    const OpalTransportAddress found = registration->GetRegistrarAddress();
    PTRACE(4, "SIP\t" << named << " is at " << found << " as its registration found");
    return known(found);
  }
  PString host;
  WORD port = 0;
  if (!named.GetIpAndPort(host, port))
    return TargetUnusable;
  PString proto = named.GetProtoPrefix();
  proto.Delete(proto.GetLength() - 1, 1);  // without the "$"
  auto answered = [handOn, port, proto](const PNameResolver::Answer& answer) {
    handOn(answer.found, answer.found ? OpalTransportAddress(answer.address, port, proto)
                                      : OpalTransportAddress());
  };
  PIPSocket::Address ip;
  PNameResolver& resolver = PNameResolver::Instance();
  switch (afresh ? resolver.FindAfresh(host, ip, answered) : resolver.Find(host, ip, answered)) {
    case PNameResolver::Found: return known(OpalTransportAddress(ip, port, proto));
    case PNameResolver::Unusable: return TargetUnusable;
    case PNameResolver::Asked: break;
  }
  return TargetLater;
}

SIPEndPoint::TargetFound SIPEndPoint::FindTargetAddressFor(const PString& token,
                                                           const OpalTransportAddress& named,
                                                           OpalTransportAddress& address,
                                                           LegAnswer later, NatStep step,
                                                           Freshness freshness) {
  return FindTargetAddress(
      named, address,
      [token, named, later = std::move(later)](SIPEndPoint& ep, bool found,
                                               const OpalTransportAddress& at) {
        PSafePtr<OpalConnection> leg = ep.GetConnectionWithLock(token, PSafeReference);
        auto* sip = leg.IsNULL() ? nullptr : dynamic_cast<SIPConnection*>(&*leg);
        if (sip == nullptr) {
          PTRACE(3, "SIP\tThe address of " << named << " came for a call that is gone: dropped");
          return;
        }
        later(*sip, found, at);
      },
      step, freshness);
}

void SIPEndPoint::GiveUpLookUps() {
  awaitNames = false;
  const PStringArray tokens = GetAllConnections();
  for (PINDEX i = 0; i < tokens.GetSize(); ++i) {
    PSafePtr<OpalConnection> connection = GetConnectionWithLock(tokens[i], PSafeReference);
    if (auto* leg = connection.IsNULL() ? nullptr : dynamic_cast<SIPConnection*>(&*connection))
      leg->GiveUpWaitingRequests();
  }
}

void SIPEndPoint::ReleaseTransport(PSafePtr<OpalTransport>& transport) {
  if (transport.IsNULL())
    return;
  PSafePtr<OpalTransport> closing;
  {
    PWaitAndSignal lock(transportUseMutex);
    // Beside the caller's pointer, only the endpoint's own bookkeeping may hold it: the entry in
    // readingTransports and the read thread's pointer (or, before the thread took it, the
    // reference CreateTransport keeps for it).
    unsigned own = 1;
    if (!readingTransports.FindByObject(transport, PSafeReference).IsNULL())
      own += 2;
    if (transport->GetSafeReferenceCount() <= own) {
      transport->Close();
      closing = transport;
    }
    // The caller's pointer goes under the lock: two last users releasing at once would otherwise
    // each count the other and neither close it.
    transport = nullptr;
  }
  if (!closing.IsNULL()) {
    PTRACE(3, "SIP\tClosing transport no longer used: " << *closing);
    closing->CloseWait();
  }
}

PString SIPEndPoint::GenerateCallID(OpalTransport* transport) const {
  std::ostringstream id;
  id << PGloballyUniqueID();
  if (transport != nullptr) {
    PIPSocket::Address ip;
    WORD port = 0;
    transport->GetLocalAddress().GetIpAndPort(ip, port);
    id << '@' << ip.AsString();
    return PString(id.str());
  }
  for (PINDEX i = 0; i < GetListenerCount(); ++i) {
    PSafePtr<OpalListener> listener = GetListener(i, PSafeReference);
    PIPSocket::Address ip;
    WORD port = 0;
    if (!listener.IsNULL() && listener->GetLocalAddress().GetIpAndPort(ip, port) && ip.IsValid()) {
      id << '@' << ip.AsString();
      return PString(id.str());
    }
  }
  PIPSocket::Address host;
  if (PIPSocket::GetHostAddress(host) && host.IsValid())
    id << '@' << host.AsString();
  return PString(id.str());
}

// ---------------------------------------------------------------------------------------------
// Call legs

BOOL SIPEndPoint::MakeConnection(OpalCall& call, const PString& party, void* userData) {
  if (party.Find("sip:") != 0)
    return FALSE;
  PString token = GenerateCallID(nullptr);
  OpalConnection* connection =
      CreateConnection(call, token, userData, SIPURL(party), nullptr, nullptr);
  if (connection == nullptr)
    return FALSE;
  PSafePtr<OpalConnection> hold(connection, PSafeReference);  // used after the call has it
  AddConnection(connection);
  PSafePtr<OpalConnection> first = call.GetConnection(0, PSafeReference);
  if (first == connection)
    connection->SetUpConnection();
  return TRUE;
}

OpalConnection* SIPEndPoint::CreateConnection(OpalCall& call, const PString& token, void*,
                                              const SIPURL& destination, OpalTransport* transport,
                                              SIP_PDU*) {
  return new SIPConnection(call, *this, token, destination, transport);
}

BOOL SIPEndPoint::SetupTransfer(const PString& token, const PString&, const PString& remoteParty,
                                void* userData) {
  PSafePtr<OpalConnection> old = GetConnectionWithLock(token, PSafeReference);
  if (old.IsNULL())
    return FALSE;
  OpalCall& call = old->GetCall();
  // The call's media end with the old leg; the new leg's answer makes them anew.
  call.RemoveMediaStreams();
  PString newToken = GenerateCallID(nullptr);
  OpalConnection* connection =
      CreateConnection(call, newToken, userData, SIPURL(remoteParty), nullptr, nullptr);
  if (connection == nullptr)
    return FALSE;
  // Held until this returns: the new leg may be released (and let go) while it sets up.
  PSafePtr<OpalConnection> hold(connection, PSafeReference);
  if (SIPConnection* leg = dynamic_cast<SIPConnection*>(connection))
    leg->SetMadeForFarEnd(0);
  AddConnection(connection);
  call.OnReleased(*old);
  connection->SetUpConnection();
  old->Release(OpalConnection::EndedByCallForwarded);
  return TRUE;
}

BOOL SIPEndPoint::ForwardConnection(OpalConnection& old, const PString& forwardParty) {
  OpalCall& call = old.GetCall();
  PString newToken = GenerateCallID(nullptr);
  OpalConnection* connection =
      CreateConnection(call, newToken, nullptr, SIPURL(forwardParty), nullptr, nullptr);
  if (connection == nullptr)
    return FALSE;
  // The new leg counts the redirections of the call, so a loop of them ends.
  SIPConnection* oldLeg = dynamic_cast<SIPConnection*>(&old);
  PSafePtr<OpalConnection> hold(connection, PSafeReference);
  if (SIPConnection* leg = dynamic_cast<SIPConnection*>(connection))
    leg->SetMadeForFarEnd(oldLeg == nullptr ? 1 : oldLeg->GetRedirectionCount() + 1);
  AddConnection(connection);
  call.OnReleased(old);
  connection->SetUpConnection();
  old.Release(OpalConnection::EndedByCallForwarded);
  return TRUE;
}

PSafePtr<OpalConnection> SIPEndPoint::GetConnectionWithLock(const PString& token,
                                                            PSafetyMode mode) const {
  return const_cast<PSafeDictionary<PString, OpalConnection>&>(connectionsActive)
      .FindWithLock(token, mode);
}

// Incoming messages: sipep_handling.cpp; registration and the other records: sipep_registration.cpp

// ---------------------------------------------------------------------------------------------
// Addresses, settings, transactions

SIPURL SIPEndPoint::GetLocalURL(const OpalTransport& transport, BOOL useCurrentLocal,
                                const PString& user) {
  OpalTransportAddress contact =
      useCurrentLocal ? transport.GetLocalAddress() : transport.GetInterface();
  PIPSocket::Address ip = PIPSocket::Address::GetAny();
  WORD port = GetDefaultSignalPort();
  if (transport.IsRunning()) {
    contact.GetIpAndPort(ip, port);
  } else {
    PSafePtr<OpalListener> listener = GetListener(0, PSafeReference);
    if (!listener.IsNULL())
      listener->GetLocalAddress().GetIpAndPort(ip, port);
  }

  PIPSocket::Address localIp, remoteIp;
  WORD localPort = 0, remotePort = 0;
  if (contact.GetIpAndPort(localIp, localPort) &&
      transport.GetRemoteAddress().GetIpAndPort(remoteIp, remotePort)) {
    PIPSocket::Address translated = localIp;
    GetManager().TranslateIPAddress(translated, remoteIp);
    if (!GetManager().GetKnownNatMethod(remoteIp).IsNULL())
      port = localPort;
    return MakeURL(user, OpalTransportAddress(translated, port, "udp"), port);
  }
  return MakeURL(user, OpalTransportAddress(ip, port, "udp"), port);
}

SIPURL SIPEndPoint::GetRegisteredPartyName(const PString& host) {
  PSafePtr<SIPInfo> info = activeSIPInfo.FindSIPInfoByDomain(host, SIP_PDU::Method_REGISTER, TRUE);
  if (!info.IsNULL() && info.SetSafetyMode(PSafeReadOnly))
    return info->GetRegistrationAddress();
  return GetDefaultRegisteredPartyName();
}

SIPURL SIPEndPoint::GetDefaultRegisteredPartyName() {
  PIPSocket::Address ip = PIPSocket::Address::GetAny();
  WORD port = GetDefaultSignalPort();
  PSafePtr<OpalListener> listener = GetListener(0, PSafeReference);
  if (!listener.IsNULL())
    listener->GetLocalAddress().GetIpAndPort(ip, port);
  return MakeURL(GetDefaultLocalPartyName(), OpalTransportAddress(ip, port, "udp"), port);
}

void SIPEndPoint::SetProxy(const PString& host, const PString& user, const PString& password) {
  PString text;
  if (!host.IsEmpty()) {
    text = "sip:";
    // The URL parser reads the user information up to the first "@" and splits it at the first
    // ":", so both parts go escaped (RFC 3261 25.1: user and password may hold the unreserved
    // characters and a few marks; everything else is written as %XX).
    if (!user.IsEmpty()) {
      text += siptext::Escape(user.str(), "&=+$,");
      if (!password.IsEmpty())
        text += ":" + siptext::Escape(password.str(), "&=+$,");
      text += "@";
    }
    text += host;
  }
  SetProxy(SIPURL(text));
}

void SIPEndPoint::SetProxy(const SIPURL& url) {
  {
    PWaitAndSignal lock(settingsMutex);
    proxy = url;
  }
  // The URL prints its password masked.
  PTRACE(3, "SIP\tOutbound proxy set to " << url);
}

SIPURL SIPEndPoint::GetProxy() const {
  PWaitAndSignal lock(settingsMutex);
  return proxy;
}

PString SIPEndPoint::GetUserAgent() const {
  PWaitAndSignal lock(settingsMutex);
  return userAgent;
}

void SIPEndPoint::SetUserAgent(const PString& agent) {
  PWaitAndSignal lock(settingsMutex);
  userAgent = agent;
}

SIPURL SIPEndPoint::GetContactURL(const OpalTransport& transport, const PString& user) {
  return GetLocalURL(transport, TRUE, user);
}

BOOL SIPEndPoint::AddTransaction(SIPTransaction& transaction) {
  return transactions.SetAt(transaction.GetTransactionIdentifier(), &transaction);
}

void SIPEndPoint::RemoveTransaction(SIPTransaction& transaction) {
  PString id = transaction.GetTransactionIdentifier();
  PWaitAndSignal lock(transactionsMutex);
  PSafePtr<SIPTransaction> found = transactions.FindWithLock(id, PSafeReference);
  if (found == &transaction)
    transactions.RemoveAt(id);
}

PSafePtr<SIPTransaction> SIPEndPoint::FindTransaction(const PString& id, PSafetyMode mode) {
  PWaitAndSignal lock(transactionsMutex);
  return transactions.FindWithLock(id, mode);
}
