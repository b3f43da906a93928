/*
 * Keeps the listeners and active connections of one kind of party, and passes connection progress,
 * call clearing and port questions on to the manager. A listener started here reports its
 * transport to ListenerCallback, which hands it to NewIncomingConnection unless the endpoint is
 * ending. AddConnection files a connection under its token and then gives it to its call;
 * OnReleased takes it out again, and both hold connectionsMutex. ClearAllCalls relies on that
 * removal to see when it is done.
 */
#include "opal/endpoint.h"

#include <ostream>

#include "opal/call.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "ptlib/natmethod.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

OpalEndPoint::OpalEndPoint(OpalManager& mgr, const PCaselessString& prefix, unsigned attributes)
    : manager(mgr), prefixName(prefix), attributeBits(attributes),
      defaultLocalPartyName(mgr.GetDefaultUserName()),
      defaultDisplayName(mgr.GetDefaultDisplayName()) {
  PTRACE(3, "OpalEP\tCreated endpoint: " << prefixName);
  // Comes last, when the members above are set, because the manager can reach the endpoint from
  // here on. A derived class's own constructor has not run yet at this point.
  manager.AttachEndPoint(this);
}

OpalEndPoint::~OpalEndPoint() {
  listeners.RemoveAll();
  PTRACE(3, "OpalEP\tDeleted endpoint: " << prefixName);
}

void OpalEndPoint::PrintOn(std::ostream& strm) const {
  strm << prefixName;
}

void OpalEndPoint::ShutDown() {
  // The first caller gets through and later ones return at once. The flag is set before the
  // listeners close, so ListenerCallback already turns away a transport that arrives during the
  // closing.
  if (shutDown.exchange(true))
    return;
  PTRACE(3, "OpalEP\tShutting down endpoint " << prefixName);
  RemoveListener(nullptr);
}

// ---- listeners

BOOL OpalEndPoint::StartListeners(const PStringArray& interfaces) {
  PStringArray list = interfaces.IsEmpty() ? GetDefaultListeners() : interfaces;
  BOOL started = FALSE;
  for (PINDEX i = 0; i < list.GetSize(); ++i) {
    OpalTransportAddress address(list[i]);
    // With a default port of 5060, an address without a port is built again from the same text
    // with 5060. If the default is 0 as well, the address is tried as it stands. One failing
    // address does not stop the rest.
    if (address.GetPort() == 0 && GetDefaultSignalPort() != 0)
      address = OpalTransportAddress(list[i], GetDefaultSignalPort());
    if (StartListener(address))
      started = TRUE;
  }
  return started;
}

BOOL OpalEndPoint::StartListener(const OpalTransportAddress& address) {
  OpalListener* listener = OpalCreateListener(*this, address);
  if (listener == nullptr)
    return FALSE;
  PSafePtr<OpalListener> hold(listener);
  // From here the listener goes with its last reference, so the failure path below needs no
  // delete; hold keeps it alive until the list has taken it.
  listener->safeAutoDelete = TRUE;
  if (!listener->Open(PCREATE_NOTIFIER(ListenerCallback))) {
    PTRACE(1, "OpalEP\tCould not start listener: " << address);
    return FALSE;
  }
  return StartListener(listener);
}

BOOL OpalEndPoint::StartListener(OpalListener* listener) {
  if (listener == nullptr || !listener->IsOpen())
    return FALSE;
  if (listeners.Append(listener) == P_MAX_INDEX)
    return FALSE;
  PTRACE(3, "OpalEP\tListening on " << *listener);
  return TRUE;
}

BOOL OpalEndPoint::RemoveListener(OpalListener* listener) {
  std::vector<PSafePtr<OpalListener>> removed;
  // Matches are gathered first and closed afterwards, so the list is not changed while it is being
  // walked and no Close runs inside the walk. The result is FALSE when nothing matched, also for
  // NULL on an empty list.
  for (auto it = listeners.begin(); it != listeners.end(); ++it) {
    PSafePtr<OpalListener> candidate = *it;
    if (listener == nullptr || candidate == listener)
      removed.push_back(candidate);
  }
  for (auto& l : removed) {
    l->Close();
    listeners.Remove(l);
  }
  return !removed.empty();
}

PStringArray OpalEndPoint::GetDefaultListeners() const {
  PStringArray list;
  WORD port = GetDefaultSignalPort();
  // With "tcp$" and port 5060 this gives the single entry "tcp$*:5060".
  if (port != 0)
    list.AppendString(psprintf("%s*:%u", GetDefaultTransport().c_str(), unsigned(port)));
  return list;
}

PSafePtr<OpalListener> OpalEndPoint::GetListener(PINDEX index, PSafetyMode mode) const {
  return const_cast<PSafeList<OpalListener>&>(listeners).GetAt(index, mode);
}

PStringArray OpalEndPoint::GetListenerAddresses() const {
  PStringArray list;
  for (auto it = listeners.begin(); it != listeners.end(); ++it)
    list.AppendString((*it)->GetLocalAddress());
  return list;
}

void OpalEndPoint::ListenerCallback(OpalListener&, INT param) {
  OpalTransport* transport = reinterpret_cast<OpalTransport*>(param);
  if (transport == nullptr)
    return;
  PSafePtr<OpalTransport> hold(transport);
  PSafePtr<OpalEndPoint> self(this);  // an endpoint on its way out takes nothing new
  // Two different stops: a null pointer means the object no longer gives out references, while
  // shutDown covers an endpoint that is still referenced but has begun to stop its listeners.
  if (hold.IsNULL() || self.IsNULL() || shutDown.load())
    return;
  NewIncomingConnection(transport);
}

BOOL OpalEndPoint::NewIncomingConnection(OpalTransport* transport) {
  PTRACE(2, "OpalEP\tEndpoint " << prefixName << " takes no incoming connection on " << *transport);
  return FALSE;
}

// ---- connections

void OpalEndPoint::AddConnection(OpalConnection* connection) {
  if (connection == nullptr)
    return;
  {
    // The inner block ends the lock before the call receives the connection, so connectionsMutex
    // is not held while the call's code runs.
    PWaitAndSignal lock(connectionsMutex);
    connectionsActive.SetAt(connection->GetToken(), connection);
  }
  // Only now, with the connection fully built, may the call's other parties reach it. From here
  // on a release may end it at once: nothing of it is touched after this.
  connection->GetCall().AddConnection(connection);
}

PSafePtr<OpalConnection> OpalEndPoint::GetConnectionWithLock(const PString& token,
                                                             PSafetyMode mode) const {
  auto& dict = const_cast<PSafeDictionary<PString, OpalConnection>&>(connectionsActive);
  PSafePtr<OpalConnection> found = dict.FindWithLock(token, mode);
  if (!found.IsNULL())
    return found;

  // Cuts at the last "@": "abc@one" and "abc@two" both become "abc", "a@b@c" becomes "a@b", and a
  // text without "@" stays whole.
  auto prefixOf = [](const PString& text) {
    PINDEX at = text.FindLast('@');
    return at == P_MAX_INDEX ? text : text.Left(at);
  };
  PString prefix = prefixOf(token);
  PINDEX index = P_MAX_INDEX;
  {
    // One lock spans the search and the GetAt below, since a removal in between could make the
    // index point at another connection.
    PReadWaitAndSignal lock(dict.GetMutex());
    for (PINDEX i = 0; i < dict.GetSize(); ++i)
      if (prefixOf(dict.GetKeyAt(i)) == prefix) {
        index = i;
        break;
      }
    if (index != P_MAX_INDEX)
      found = dict.GetAt(index, PSafeReference);  // the reference is taken under the lock
  }
  // The requested mode is taken only after the dictionary's lock is gone, so waiting for a busy
  // connection does not hold up the dictionary. If it cannot be had, the result is empty and no
  // further match is tried.
  if (!found.IsNULL() && !found.SetSafetyMode(mode))
    return PSafePtr<OpalConnection>();
  return found;
}

PStringArray OpalEndPoint::GetAllConnections() const {
  return PStringArray(connectionsActive.GetKeys());
}

BOOL OpalEndPoint::HasConnection(const PString& token) {
  return connectionsActive.Contains(token);
}

// Only traces; the manager is not told.
void OpalEndPoint::OnNewConnection(OpalCall&, OpalConnection& connection) {
  PTRACE(4, "OpalEP\tNew connection " << connection);
}

// Accepts every connection without asking the manager.
BOOL OpalEndPoint::OnSetUpConnection(OpalConnection&) {
  return TRUE;
}

BOOL OpalEndPoint::OnIncomingConnection(OpalConnection& connection) {
  return manager.OnIncomingConnection(connection);
}

void OpalEndPoint::OnAlerting(OpalConnection& connection) {
  manager.OnAlerting(connection);
}

OpalConnection::AnswerCallResponse OpalEndPoint::OnAnswerCall(OpalConnection& connection,
                                                              const PString& caller) {
  return manager.OnAnswerCall(connection, caller);
}

void OpalEndPoint::OnConnected(OpalConnection& connection) {
  manager.OnConnected(connection);
}

void OpalEndPoint::OnEstablished(OpalConnection& connection) {
  manager.OnEstablished(connection);
}

void OpalEndPoint::OnReleased(OpalConnection& connection) {
  PTRACE(4, "OpalEP\tOnReleased " << connection);
  {
    PWaitAndSignal lock(connectionsMutex);
    // Compares the object and not just the token: if a second connection was filed under the same
    // token, the release of the first must leave that entry alone. Insertions take the same mutex,
    // so the entry cannot be replaced between this look-up and the removal.
    PSafePtr<OpalConnection> stored =
        connectionsActive.FindWithLock(connection.GetToken(), PSafeReference);
    if (stored == &connection)
      connectionsActive.RemoveAt(connection.GetToken());
  }
  manager.OnReleased(connection);
}

void OpalEndPoint::OnHold(OpalConnection& connection) {
  manager.OnHold(connection);
}

BOOL OpalEndPoint::OnForwarded(OpalConnection& connection, const PString& remoteParty) {
  return manager.OnForwarded(connection, remoteParty);
}

void OpalEndPoint::OnUserInputString(OpalConnection& connection, const PString& value) {
  manager.OnUserInputString(connection, value);
}

void OpalEndPoint::OnUserInputTone(OpalConnection& connection, char tone, int duration) {
  manager.OnUserInputTone(connection, tone, duration);
}

void OpalEndPoint::OnAudioSignalDetected(OpalConnection& connection) {
  manager.OnAudioSignalDetected(connection);
}

BOOL OpalEndPoint::ClearCall(const PString& token, OpalConnection::CallEndReason reason,
                             PSyncPoint* sync) {
  return manager.ClearCall(token, reason, sync);
}

BOOL OpalEndPoint::ClearCallSynchronous(const PString& token,
                                        OpalConnection::CallEndReason reason) {
  return manager.ClearCallSynchronous(token, reason);
}

void OpalEndPoint::ClearAllCalls(OpalConnection::CallEndReason reason, BOOL wait) {
  std::vector<PSafePtr<OpalConnection>> all;
  {
    // Only references are collected under this lock. Clearing comes after it, because a release
    // has to remove its connection from this same dictionary.
    PReadWaitAndSignal lock(connectionsActive.GetMutex());
    for (PINDEX i = 0; i < connectionsActive.GetSize(); ++i)
      all.push_back(connectionsActive.GetAt(i, PSafeReference));
  }
  for (auto& connection : all)
    if (!connection.IsNULL())
      connection->GetCall().Clear(reason);
  // Polls every 10 ms without a time limit. Entries leave in OnReleased, so a thread that
  // OnReleased depends on must not wait here.
  while (wait && connectionsActive.GetSize() > 0)
    PThread::Sleep(10);
}

void OpalEndPoint::SetSharedInfoString(const PString& key, const PString& value) {
  PWaitAndSignal lock(sharedInfoMutex);
  sharedInfo.SetAt(key, value);
}

PString OpalEndPoint::GetSharedInfoString(const PString& key) const {
  PWaitAndSignal lock(sharedInfoMutex);
  return sharedInfo(key);
}

// ---- settings

PString OpalEndPoint::GetDefaultLocalPartyName() const {
  // The returned copy is made before the lock is released, so a setter on another thread cannot
  // change the string during the copying.
  PWaitAndSignal lock(namesMutex);
  return defaultLocalPartyName;
}

void OpalEndPoint::SetDefaultLocalPartyName(const PString& name) {
  PWaitAndSignal lock(namesMutex);
  defaultLocalPartyName = name;
}

PString OpalEndPoint::GetDefaultDisplayName() const {
  PWaitAndSignal lock(namesMutex);
  return defaultDisplayName;
}

void OpalEndPoint::SetDefaultDisplayName(const PString& name) {
  PWaitAndSignal lock(namesMutex);
  defaultDisplayName = name;
}

void OpalEndPoint::SetSendUserInputMode(OpalConnection::SendUserInputModes mode) {
  // The upper bound is exclusive: NumSendUserInputModes itself is refused. A value out of range
  // leaves the earlier mode in place.
  if (mode >= OpalConnection::SendUserInputAsQ931 && mode < OpalConnection::NumSendUserInputModes)
    defaultSendUserInputMode = mode;
}

// ---- transport manager

WORD OpalEndPoint::GetTCPPortBase() const {
  return manager.GetTCPPortBase();
}

WORD OpalEndPoint::GetTCPPortMax() const {
  return manager.GetTCPPortMax();
}

// The number comes from the manager, so endpoints of one manager draw on a common source instead
// of each counting for itself.
WORD OpalEndPoint::GetNextTCPPort() {
  return manager.GetNextTCPPort();
}

WORD OpalEndPoint::GetUDPPortBase() const {
  return manager.GetUDPPortBase();
}

WORD OpalEndPoint::GetUDPPortMax() const {
  return manager.GetUDPPortMax();
}

WORD OpalEndPoint::GetNextUDPPort() {
  return manager.GetNextUDPPort();
}

PSafePtr<PNatMethod> OpalEndPoint::GetNatMethod(const PIPSocket::Address& remote) {
  return manager.GetKnownNatMethod(remote);
}
