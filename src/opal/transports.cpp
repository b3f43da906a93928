#include "opal/transports.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>

#include "ptlib/natmethod.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

namespace {

// How long closing a transport waits for its read thread before leaving it to end on its own.
constexpr PInt64 kReadThreadStopWaitMs = 10000;

BOOL IsHostAddress(const PIPSocket::Address& ip) {
  if (ip.IsLoopback())
    return TRUE;
  PIPSocket::InterfaceTable table;
  if (!PIPSocket::GetInterfaceTable(table))
    return FALSE;
  for (const auto& entry : table)
    if (entry.GetAddress() == ip)
      return TRUE;
  return FALSE;
}

// What is left of a read's time until the deadline (never below 0).
PTimeInterval TimeLeft(std::chrono::steady_clock::time_point deadline) {
  return PTimeInterval(std::max<PInt64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now())
                                               .count()));
}

// The index of the first of the sockets with a datagram waiting, or P_MAX_INDEX with the error.
PINDEX WaitForAnyReadable(const std::vector<PSafePtr<PUDPSocket>>& sockets,
                          const PTimeInterval& left, PChannel::Errors& error) {
  std::vector<PChannel*> channels;
  channels.reserve(sockets.size());
  for (auto& socket : sockets)
    channels.push_back(static_cast<PUDPSocket*>(socket));
  return PChannel::WaitReadable(channels, left, error);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OpalTransport

OpalTransport::OpalTransport(OpalTransportManager& mgr) : manager(mgr) {}

OpalTransport::~OpalTransport() {
  PThread* t;
  {
    PWaitAndSignal lock(threadMutex);
    t = thread;
    thread = nullptr;
  }
  // Only the read thread's last statements can be left: it held a reference to the transport.
  // Should it be the read thread itself that let go of the last reference, it deletes itself
  // when it returns.
  PThreadStop stop;
  stop.policy = PThreadStop::WaitOn;
  stop.what = "Transport read thread";
  stop.Release(t);
}

void OpalTransport::PrintOn(std::ostream& strm) const {
  strm << GetRemoteAddress() << " if=" << GetLocalAddress();
}

BOOL OpalTransport::IsRunning() const {
  PWaitAndSignal lock(threadMutex);
  return thread != nullptr && !thread->IsTerminated();
}

OpalTransportAddress OpalTransport::GetInterface() const {
  PWaitAndSignal lock(addressMutex);
  return interfaceAddress;
}

void OpalTransport::SetInterface(const OpalTransportAddress& address) {
  PWaitAndSignal lock(addressMutex);
  interfaceAddress = address;
}

void OpalTransport::EndConnect(const OpalTransportAddress&) {}

void OpalTransport::SetPromiscuous(PromisciousModes mode) {
  if (mode >= AcceptFromRemoteOnly && mode < NumPromisciousModes)
    promiscuousMode = mode;
}

BOOL OpalTransport::ReadPDU(PBYTEArray& pdu) {
  OpalTransportAddress arrivedAt, sender;
  return ReadPDU(pdu, arrivedAt, sender);
}

BOOL OpalTransport::WriteConnect(WriteConnectCallback function, void* userData) {
  if (function == nullptr)
    return FALSE;
  SetInterface(GetLocalAddress());
  return function(*this, userData);
}

void OpalTransport::SetBufferSize(PINDEX size) {
  if (size > 0)
    bufferSize = size;
}

namespace {
// A read thread that is let go of: deleted once it has ended; the thread itself, or one that
// does not end in time, is left to delete itself when it returns (never deleted while running).
void EndReadThread(PThread* t) {
  PThreadStop stop;
  stop.wait = PTimeInterval(kReadThreadStopWaitMs);
  stop.what = "Transport read thread";
  if (stop.Release(t) == PThreadStop::LeftRunning)
    PAssertAlways("Transport read thread did not terminate");
}
}  // namespace

void OpalTransport::AttachThread(PThread* newThread) {
  PThread* old;
  {
    PWaitAndSignal lock(threadMutex);
    old = thread;
    thread = newThread;
  }
  if (old != newThread)
    EndReadThread(old);
}

void OpalTransport::CloseWait() {
  PTRACE(4, "OpalTransport\tCloseWait " << *this);
  Close();
  PThread* t;
  {
    PWaitAndSignal lock(threadMutex);
    t = thread;
    thread = nullptr;
  }
  EndReadThread(t);
}

// ---------------------------------------------------------------------------------------------
// OpalTransportIP

OpalTransportIP::OpalTransportIP(OpalTransportManager& mgr, const PIPSocket::Address& binding,
                                 WORD port)
    : OpalTransport(mgr), localBinding(binding), localBindPort(port) {}

OpalTransportAddress OpalTransportIP::GetRemoteAddress() const {
  PWaitAndSignal lock(addressMutex);
  if (remoteAddress.IsAny() && remotePort == 0)
    return OpalTransportAddress();
  return OpalTransportAddress(remoteAddress, remotePort, GetProtoPrefix());
}

void OpalTransportIP::GetRemoteIpAndPort(PIPSocket::Address& ip, WORD& port) const {
  PWaitAndSignal lock(addressMutex);
  ip = remoteAddress;
  port = remotePort;
}

BOOL OpalTransportIP::SetRemoteAddress(const OpalTransportAddress& address) {
  PString proto = GetProtoPrefix();
  if (address.Find('$') != P_MAX_INDEX && !(address.GetProtoPrefix() *= (proto + "$")) &&
      !(address.GetProtoPrefix() *= "ip$")) {
    PTRACE(2, "Opal" << proto << "\tRemote address " << address << " is not " << proto);
    return FALSE;
  }
  PIPSocket::Address ip;
  WORD port = 0;
  if (!address.GetIpAndPort(ip, port) || !ip.IsValid()) {
    PTRACE(2, "Opal" << proto << "\tCannot use remote address " << address);
    return FALSE;
  }
  if (port == 0)
    port = manager.GetDefaultSignalPort();
  PWaitAndSignal lock(addressMutex);
  remoteAddress = ip;
  remotePort = port;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// OpalTransportUDP

OpalTransportUDP::OpalTransportUDP(OpalTransportManager& mgr, const PIPSocket::Address& binding,
                                   WORD port)
    : OpalTransportIP(mgr, binding, port) {
  promiscuousMode = AcceptFromRemoteOnly;
}

OpalTransportUDP::OpalTransportUDP(OpalTransportManager& mgr, PUDPSocket& listenerSocket,
                                   const PBYTEArray& datagram, const PIPSocket::Address& arrivedAt,
                                   const PIPSocket::Address& sender, WORD senderPort)
    : OpalTransportIP(mgr, PIPSocket::Address::GetAny(), 0) {
  ownSockets = FALSE;
  promiscuousMode = AcceptFromRemoteOnly;
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    sockets.emplace_back(&listenerSocket);
    UseSocket(0);
  }
  PWaitAndSignal lock(addressMutex);
  remoteAddress = sender;
  remotePort = senderPort;
  sendFrom = arrivedAt;
  preReadDatagram = datagram;
  preReadLocal = arrivedAt;
  hasPreRead = TRUE;
}

OpalTransportUDP::~OpalTransportUDP() {
  Close();
}

void OpalTransportUDP::UseSocket(PINDEX index) {
  current = index;
  PChannel* channel =
      index < PINDEX(sockets.size()) ? static_cast<PUDPSocket*>(sockets[size_t(index)]) : nullptr;
  readChannel = channel;
  writeChannel = channel;
  readAutoDelete = FALSE;
  writeAutoDelete = FALSE;
}

BOOL OpalTransportUDP::IsOpen() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  for (const auto& socket : sockets)
    if (socket->IsOpen())
      return TRUE;
  return FALSE;
}

PString OpalTransportUDP::GetName() const {
  return GetRemoteAddress();
}

BOOL OpalTransportUDP::Close() {
  std::vector<PSafePtr<PUDPSocket>> old;
  PSafePtr<PSafeObject> oldNat;
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    old.swap(sockets);
    UseSocket(P_MAX_INDEX);
    oldNat = natMethod;
    natMethod = nullptr;
  }
  BOOL ok = TRUE;
  if (ownSockets)
    for (auto& socket : old)
      if (socket->IsOpen() && !socket->Close())
        ok = FALSE;
  // The references go here: owned sockets (marked for deletion when made) are deleted.
  return ok;
}

OpalTransportAddress OpalTransportUDP::SocketAddress(PUDPSocket& socket,
                                                     const PIPSocket::Address& anyReplacement) {
  PIPSocket::Address ip;
  WORD port = 0;
  if (!socket.GetLocalAddress(ip, port))
    return OpalTransportAddress();
  if (ip.IsAny() && anyReplacement.IsValid())
    ip = anyReplacement;
  return OpalTransportAddress(ip, port, "udp");
}

OpalTransportAddress OpalTransportUDP::GetLocalAddress() const {
  PSafePtr<PUDPSocket> socket;
  {
    PReadWaitAndSignal lock(channelPointerMutex);
    if (current < PINDEX(sockets.size()))
      socket = sockets[size_t(current)];
  }
  if (socket.IsNULL())
    return OpalTransportAddress();
  PIPSocket::Address from;
  {
    PWaitAndSignal lock(addressMutex);
    from = sendFrom;
  }
  return SocketAddress(*socket, from);
}

PINDEX OpalTransportUDP::FindSocket(const PIPSocket::Address& ip, WORD port,
                                    BOOL& viaAnyBinding) const {
  viaAnyBinding = FALSE;
  PINDEX anyMatch = P_MAX_INDEX;
  for (size_t i = 0; i < sockets.size(); ++i) {
    PIPSocket::Address localIp;
    WORD localPort = 0;
    if (!sockets[i]->GetLocalAddress(localIp, localPort))
      continue;
    if (port != 0 && port != localPort)
      continue;
    if (localIp == ip)
      return PINDEX(i);
    if (localIp.IsAny() && anyMatch == P_MAX_INDEX)
      anyMatch = PINDEX(i);
  }
  if (anyMatch != P_MAX_INDEX && IsHostAddress(ip)) {
    viaAnyBinding = TRUE;
    return anyMatch;
  }
  return P_MAX_INDEX;
}

BOOL OpalTransportUDP::SetLocalAddress(const OpalTransportAddress& address) {
  PIPSocket::Address ip;
  WORD port = 0;
  if (!address.GetIpAndPort(ip, port) || !ip.IsValid())
    return FALSE;
  BOOL viaAny = FALSE;
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    PINDEX index = FindSocket(ip, port, viaAny);
    if (index == P_MAX_INDEX) {
      PTRACE(3, "OpalUDP\tNo socket for local address " << address);
      return FALSE;
    }
    UseSocket(index);
  }
  {
    PWaitAndSignal lock(addressMutex);
    sendFrom = viaAny ? ip : PIPSocket::Address();
  }
  SetInterface(GetLocalAddress());
  return TRUE;
}

BOOL OpalTransportUDP::BindOnRange(PUDPSocket& socket, const PIPSocket::Address& iface) {
  if (localBindPort != 0) {
    if (socket.Listen(iface, 0, localBindPort, PSocket::CanReuseAddress))
      return TRUE;
    PTRACE(1, "OpalUDP\tCould not bind to " << iface << ':' << localBindPort << " - "
                                            << socket.GetErrorText());
    return FALSE;
  }
  WORD first = manager.GetNextUDPPort();
  WORD port = first;
  for (;;) {
    if (socket.Listen(iface, 0, port))
      return TRUE;
    WORD next = manager.GetNextUDPPort();
    if (next == first)
      break;
    port = next;
  }
  PTRACE(1, "OpalUDP\tCould not bind to any port in range " << manager.GetUDPPortBase() << " to "
                                                            << manager.GetUDPPortMax());
  return FALSE;
}

BOOL OpalTransportUDP::Connect() {
  if (!ownSockets)
    return IsOpen();  // the listener's socket: nothing to bind

  PIPSocket::Address remoteIp;
  WORD remotePortNow;
  GetRemoteIpAndPort(remoteIp, remotePortNow);
  if (!remoteIp.IsValid() || remotePortNow == 0) {
    PTRACE(1, "OpalUDP\tConnect without a remote address");
    return SetErrorValues(BadParameter, EDESTADDRREQ);
  }

  Close();  // sockets of an earlier connect

  std::vector<PSafePtr<PUDPSocket>> made;
  PSafePtr<PNatMethod> nat = manager.GetNatMethod(remoteIp);
  if (!nat.IsNULL()) {
    PUDPSocket* socket = nullptr;
    if (nat->CreateSocket(socket, localBinding, localBindPort) && socket != nullptr) {
      PSafePtr<PUDPSocket> ptr(socket);
      socket->safeAutoDelete = TRUE;
      made.push_back(ptr);
      PTRACE(3, "OpalUDP\tSocket from NAT method " << nat->GetName() << ": "
                                                   << SocketAddress(*socket, PIPSocket::Address()));
    } else {
      PTRACE(2, "OpalUDP\tNAT method " << nat->GetName()
                                       << " could not make a socket, binding locally");
      nat = nullptr;
    }
  }

  if (made.empty()) {
    std::vector<PIPSocket::Address> interfaces;
    if (localBinding.IsAny()) {
      PIPSocket::InterfaceTable table;
      PIPSocket::GetInterfaceTable(table);
      for (const auto& entry : table) {
        const PIPSocket::Address& ip = entry.GetAddress();
        // A socket bound to a loopback interface reaches only loopback peers, and the other way
        // round the peer would see a loopback-less route answer from the wrong address.
        if (!ip.IsValid() || ip.IsLoopback() != remoteIp.IsLoopback())
          continue;
        bool seen = false;
        for (const auto& known : interfaces)
          seen = seen || known == ip;
        if (!seen)
          interfaces.push_back(ip);
      }
      if (interfaces.empty())
        interfaces.push_back(PIPSocket::Address::GetAny());
    } else {
      interfaces.push_back(localBinding);
    }

    for (const auto& iface : interfaces) {
      PUDPSocket* socket = new PUDPSocket;
      PSafePtr<PUDPSocket> ptr(socket);
      socket->safeAutoDelete = TRUE;
      if (BindOnRange(*socket, iface))
        made.push_back(ptr);
      else
        SetErrorValues(socket->GetErrorCode(), socket->GetErrorNumber());
    }
    if (made.empty())
      return FALSE;
  }

  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    sockets = made;
    natMethod = static_cast<PNatMethod*>(nat);
    UseSocket(0);
  }
  {
    PWaitAndSignal lock(addressMutex);
    sendFrom = PIPSocket::Address();
  }
  PTRACE(4, "OpalUDP\tConnected " << made.size() << " socket(s) to " << GetRemoteAddress());
  return SetErrorValues(NoError, 0);
}

void OpalTransportUDP::EndConnect(const OpalTransportAddress& localAddress) {
  PIPSocket::Address ip;
  WORD port = 0;
  if (!localAddress.GetIpAndPort(ip, port))
    return;
  std::vector<PSafePtr<PUDPSocket>> dropped;
  BOOL viaAny = FALSE;
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    if (sockets.size() < 2)
      return;
    PINDEX keep = FindSocket(ip, port, viaAny);
    if (keep == P_MAX_INDEX) {
      PTRACE(3, "OpalUDP\tEndConnect: no socket for " << localAddress);
      return;
    }
    for (size_t i = 0; i < sockets.size(); ++i)
      if (PINDEX(i) != keep)
        dropped.push_back(sockets[i]);
    PSafePtr<PUDPSocket> kept = sockets[size_t(keep)];
    sockets.assign(1, kept);
    UseSocket(0);
  }
  if (ownSockets)
    for (auto& socket : dropped)
      socket->Close();
  SetInterface(GetLocalAddress());
  PTRACE(4, "OpalUDP\tEnded connect on " << localAddress);
}

PINDEX OpalTransportUDP::GetSocketCount() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  return PINDEX(sockets.size());
}

PSafePtr<PNatMethod> OpalTransportUDP::GetNatMethod() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  return PSafePtr<PNatMethod>(dynamic_cast<PNatMethod*>(natMethod.GetObject()));
}

BOOL OpalTransportUDP::ReadPDU(PBYTEArray& pdu, OpalTransportAddress& arrivedAt,
                               OpalTransportAddress& sender) {
  if (TakePreRead(pdu, arrivedAt, sender)) {
    lastReadCount = pdu.GetSize();
    return SetErrorValues(NoError, 0, LastReadError);
  }
  if (!ownSockets) {
    // The listener reads its socket; this transport carried its one datagram.
    lastReadCount = 0;
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  }

  // One deadline for the whole read: a datagram dropped on the way (a stranger's, an ICMP error
  // of an earlier send) gives the read no more time, or a peer sending junk could hold it open for
  // ever. One wait covers every socket, so none waits while another has a datagram.
  const PTimeInterval timeout = GetReadTimeout();
  const bool forever = timeout >= PMaxTimeInterval;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout.GetMilliSeconds());
  std::vector<BYTE> buffer(size_t(bufferSize.load()));
  BOOL interrupted = FALSE;
  for (;;) {
    std::vector<PSafePtr<PUDPSocket>> snapshot;
    {
      PReadWaitAndSignal lock(channelPointerMutex);
      snapshot = sockets;
    }
    PChannel::Errors waitError = NoError;
    PINDEX ready =
        WaitForAnyReadable(snapshot, forever ? PMaxTimeInterval : TimeLeft(deadline), waitError);
    if (ready == P_MAX_INDEX) {
      if (waitError == Interrupted) {
        // A socket was closed: the transport's, or one that EndConnect let go. Look again.
        interrupted = TRUE;
        continue;
      }
      if (waitError == NotOpen && interrupted)
        waitError = Interrupted;  // closed while this read waited
      lastReadCount = 0;
      return SetErrorValues(waitError, waitError == Timeout ? ETIMEDOUT : EBADF, LastReadError);
    }

    PSafePtr<PUDPSocket> from = snapshot[size_t(ready)];
    PIPSocket::Address senderIp;
    WORD senderPort = 0;
    if (!ReadDatagram(*from, buffer, senderIp, senderPort, interrupted) ||
        !AcceptSender(senderIp, senderPort))
      continue;
    PIPSocket::Address localIp;
    WORD localPort = 0;
    from->GetLocalAddress(localIp, localPort);
    if (localIp.IsAny())
      localIp = from->GetLastReceiveLocalAddress();
    arrivedAt = OpalTransportAddress(localIp, localPort, "udp");
    sender = OpalTransportAddress(senderIp, senderPort, "udp");
    const PINDEX count = from->GetLastReadCount();
    pdu.GetVector().assign(buffer.begin(), buffer.begin() + count);
    lastReadCount = count;
    return SetErrorValues(NoError, 0, LastReadError);
  }
}

BOOL OpalTransportUDP::TakePreRead(PBYTEArray& pdu, OpalTransportAddress& arrivedAt,
                                   OpalTransportAddress& sender) {
  PIPSocket::Address preReadIp, senderIp;
  WORD senderPort = 0;
  {
    // The address lock is never held while the channel pointer lock is taken.
    PWaitAndSignal lock(addressMutex);
    if (!hasPreRead)
      return FALSE;
    hasPreRead = FALSE;
    pdu = preReadDatagram;
    preReadDatagram.SetSize(0);
    preReadIp = preReadLocal;
    senderIp = remoteAddress;
    senderPort = remotePort;
  }
  WORD port = 0;
  PIPSocket::Address ip;
  {
    PReadWaitAndSignal chLock(channelPointerMutex);
    if (!sockets.empty())
      sockets[0]->GetLocalAddress(ip, port);
  }
  arrivedAt = OpalTransportAddress(preReadIp, port, "udp");
  sender = OpalTransportAddress(senderIp, senderPort, "udp");
  return TRUE;
}

BOOL OpalTransportUDP::ReadDatagram(PUDPSocket& from, std::vector<BYTE>& buffer,
                                    PIPSocket::Address& senderIp, WORD& senderPort,
                                    BOOL& interrupted) {
  from.SetReadTimeout(PTimeInterval(0));  // it is ready: only take what is there
  if (from.ReadFrom(buffer.data(), PINDEX(buffer.size()), senderIp, senderPort))
    return TRUE;
  PChannel::Errors code = from.GetErrorCode(LastReadError);
  // Timeout: another reader took the datagram; NotOpen or Interrupted: closed meanwhile. Else an
  // ICMP error of an earlier send, or a datagram too long: traced, and the read goes on.
  if (code != Timeout && code != NotOpen && code != Interrupted)
    PTRACE(3, "OpalUDP\tRead error on " << *this << ": " << from.GetErrorText(LastReadError));
  interrupted = interrupted || code == Interrupted || code == NotOpen;
  return FALSE;
}

BOOL OpalTransportUDP::AcceptSender(const PIPSocket::Address& senderIp, WORD senderPort) {
  PromisciousModes mode = promiscuousMode;
  PWaitAndSignal lock(addressMutex);
  if (mode == AcceptFromRemoteOnly && remotePort != 0 &&
      (senderIp != remoteAddress || senderPort != remotePort)) {
    PTRACE(2, "OpalUDP\tDropped datagram from " << senderIp << ':' << senderPort << ", expected "
                                                << remoteAddress << ':' << remotePort);
    return FALSE;
  }
  if (mode == AcceptFromAnyAutoSet) {
    remoteAddress = senderIp;
    remotePort = senderPort;
  }
  return TRUE;
}

BOOL OpalTransportUDP::Read(void* buf, PINDEX len) {
  PBYTEArray pdu;
  if (!ReadPDU(pdu))
    return FALSE;
  PINDEX count = std::min(len, pdu.GetSize());
  if (count > 0)
    std::memcpy(buf, pdu.GetPointer(), size_t(count));
  lastReadCount = count;
  return TRUE;
}

BOOL OpalTransportUDP::SendOn(const PSafePtr<PUDPSocket>& socket, const void* buf, PINDEX len,
                              const PIPSocket::Address& to, WORD toPort,
                              const PIPSocket::Address& from) {
  socket->SetWriteTimeout(GetWriteTimeout());
  BOOL ok = socket->WriteTo(buf, len, to, toPort, from);
  lastWriteCount = socket->GetLastWriteCount();
  SetErrorValues(socket->GetErrorCode(LastWriteError), socket->GetErrorNumber(LastWriteError),
                 LastWriteError);
  if (!ok)
    PTRACE(2, "OpalUDP\tWrite to " << to << ':' << toPort
                                   << " failed: " << socket->GetErrorText(LastWriteError));
  return ok;
}

BOOL OpalTransportUDP::Write(const void* buf, PINDEX len) {
  PIPSocket::Address to;
  WORD toPort;
  GetRemoteIpAndPort(to, toPort);
  return WriteTo(buf, len, OpalTransportAddress(to, toPort, "udp"));
}

BOOL OpalTransportUDP::WriteTo(const void* buf, PINDEX len, const OpalTransportAddress& remote,
                               const OpalTransportAddress& local) {
  lastWriteCount = 0;
  PIPSocket::Address to;
  WORD toPort = 0;
  // A name is never waited for where a message leaves (the timer thread retransmits, the engine's
  // command thread sends keys): whoever sends finds the address first.
  if (!remote.GetKnownIpAndPort(to, toPort) || !to.IsValid() || toPort == 0) {
    PTRACE(2, "OpalUDP\tCannot send to \"" << remote << "\" (no address known for it)");
    return SetErrorValues(BadParameter, EDESTADDRREQ, LastWriteError);
  }
  PSafePtr<PUDPSocket> socket;
  PIPSocket::Address from;
  {
    PReadWaitAndSignal lock(channelPointerMutex);
    if (!local.IsEmpty()) {
      PIPSocket::Address ip;
      WORD port = 0;
      BOOL viaAny = FALSE;
      PINDEX index = local.GetIpAndPort(ip, port) ? FindSocket(ip, port, viaAny) : P_MAX_INDEX;
      if (index == P_MAX_INDEX) {
        PTRACE(2, "OpalUDP\tNo socket for local address " << local);
        return SetErrorValues(BadParameter, EADDRNOTAVAIL, LastWriteError);
      }
      socket = sockets[size_t(index)];
      if (viaAny)
        from = ip;
    } else if (connectWriter == std::this_thread::get_id()) {
      // A message of WriteConnect's callback, made for its interface: should an answer on
      // another one have ended the connect meanwhile, it does not leave at all (from the kept
      // socket it would be a second request, with its Via naming the interface it was made for).
      if (std::find(sockets.begin(), sockets.end(), connectSocket) == sockets.end()) {
        PTRACE(3, "OpalUDP\tNot sent to " << remote << ": the connect ended on another interface");
        return SetErrorValues(NotOpen, EBADF, LastWriteError);
      }
      socket = connectSocket;
      PWaitAndSignal addrLock(addressMutex);
      from = sendFrom;
    } else if (current < PINDEX(sockets.size())) {
      socket = sockets[size_t(current)];
      PWaitAndSignal addrLock(addressMutex);
      from = sendFrom;
    }
  }
  if (socket.IsNULL())
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  return SendOn(socket, buf, len, to, toPort, from);
}

BOOL OpalTransportUDP::WriteConnect(WriteConnectCallback function, void* userData) {
  if (function == nullptr)
    return FALSE;
  PINDEX count = GetSocketCount();
  BOOL ok = FALSE;
  for (PINDEX i = 0; i < count; ++i) {
    {
      PWriteWaitAndSignal lock(channelPointerMutex);
      if (i >= PINDEX(sockets.size()))
        break;  // closed or connect ended meanwhile
      UseSocket(i);
      connectWriter = std::this_thread::get_id();
      connectSocket = sockets[size_t(i)];
    }
    {
      PWaitAndSignal lock(addressMutex);
      sendFrom = PIPSocket::Address();
    }
    SetInterface(GetLocalAddress());
    if (function(*this, userData))
      ok = TRUE;
  }
  PWriteWaitAndSignal lock(channelPointerMutex);
  connectWriter = std::thread::id();
  connectSocket = nullptr;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// OpalTransportTCP

namespace {

// A TCP socket that binds its local end before it connects.
class BoundTCPSocket : public PTCPSocket {
  PCLASSINFO(BoundTCPSocket, PTCPSocket);

public:
  explicit BoundTCPSocket(WORD remotePort) : PTCPSocket(remotePort) {}

  // Bound to iface:localPort (exclusively); FALSE with EADDRINUSE when the port is taken.
  BOOL Bind(const PIPSocket::Address& iface, WORD localPort) {
    WORD remote = port;
    BOOL ok = BindSocket(SOCK_STREAM, iface, localPort, AddressIsExclusive);
    port = remote;  // the port field stays the remote port for ConnectBound
    return ok;
  }

  // Connects the bound socket within the read time-out.
  BOOL ConnectBound(const PIPSocket::Address& addr) { return ConnectOpenSocket(addr); }
};

}  // namespace

OpalTransportTCP::OpalTransportTCP(OpalTransportManager& mgr, const PIPSocket::Address& binding,
                                   WORD port)
    : OpalTransportIP(mgr, binding, port) {}

OpalTransportTCP::OpalTransportTCP(OpalTransportManager& mgr, PTCPSocket* acceptedSocket)
    : OpalTransportIP(mgr, PIPSocket::Address::GetAny(), 0) {
  if (acceptedSocket == nullptr)
    return;
  PIPSocket::Address peer;
  WORD peerPort = 0;
  if (acceptedSocket->GetPeerAddress(peer, peerPort)) {
    PWaitAndSignal lock(addressMutex);
    remoteAddress = peer;
    remotePort = peerPort;
  }
  Open(acceptedSocket, TRUE);
}

OpalTransportTCP::~OpalTransportTCP() {
  Close();
}

BOOL OpalTransportTCP::Read(void* buf, PINDEX len) {
  if (PIndirectChannel::Read(buf, len))
    return TRUE;
  if (GetErrorCode(LastReadError) == NoError)
    SetErrorValues(NotOpen, 0, LastReadError);  // the peer ended the stream
  return FALSE;
}

OpalTransportAddress OpalTransportTCP::GetLocalAddress() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  PTCPSocket* socket = dynamic_cast<PTCPSocket*>(readChannel.GetObject());
  PIPSocket::Address ip;
  WORD port = 0;
  if (socket == nullptr || !socket->GetLocalAddress(ip, port))
    return OpalTransportAddress();
  return OpalTransportAddress(ip, port, "tcp");
}

BOOL OpalTransportTCP::SetLocalAddress(const OpalTransportAddress& address) {
  OpalTransportAddress local = GetLocalAddress();
  if (local.IsEmpty())
    return FALSE;
  PIPSocket::Address ip, want;
  WORD port = 0, wantPort = 0;
  if (!local.GetIpAndPort(ip, port) || !address.GetIpAndPort(want, wantPort))
    return FALSE;
  if (ip != want || (wantPort != 0 && wantPort != port))
    return FALSE;
  SetInterface(local);
  return TRUE;
}

BOOL OpalTransportTCP::Connect() {
  PIPSocket::Address remoteIp;
  WORD remotePortNow;
  GetRemoteIpAndPort(remoteIp, remotePortNow);
  if (!remoteIp.IsValid() || remotePortNow == 0) {
    PTRACE(1, "OpalTCP\tConnect without a remote address");
    return SetErrorValues(BadParameter, EDESTADDRREQ);
  }
  if (IsOpen())
    return TRUE;

  BoundTCPSocket* socket = new BoundTCPSocket(remotePortNow);
  PSafePtr<PTCPSocket> hold(socket);
  socket->safeAutoDelete = TRUE;
  socket->SetReadTimeout(GetReadTimeout() == PMaxTimeInterval ? PTimeInterval(10000)
                                                              : GetReadTimeout());

  WORD first = localBindPort != 0 ? localBindPort : manager.GetNextTCPPort();
  WORD port = first;
  for (;;) {
    if (socket->Bind(localBinding, port))
      break;
    if (socket->GetErrorNumber() != EADDRINUSE || localBindPort != 0) {
      SetErrorValues(socket->GetErrorCode(), socket->GetErrorNumber());
      PTRACE(1, "OpalTCP\tCould not bind to " << localBinding << ':' << port << " - "
                                              << socket->GetErrorText());
      return FALSE;
    }
    WORD next = manager.GetNextTCPPort();
    if (next == first) {
      PTRACE(1, "OpalTCP\tCould not bind to any port in range "
                    << manager.GetTCPPortBase() << " to " << manager.GetTCPPortMax());
      return SetErrorValues(socket->GetErrorCode(), socket->GetErrorNumber());
    }
    port = next;
  }
  if (!socket->ConnectBound(remoteIp)) {
    SetErrorValues(socket->GetErrorCode(), socket->GetErrorNumber());
    PTRACE(1, "OpalTCP\tCould not connect to " << remoteIp << ':' << remotePortNow << " - "
                                               << socket->GetErrorText());
    return FALSE;
  }
  socket->SetReadTimeout(PMaxTimeInterval);
  Open(socket, TRUE);
  return IsOpen();
}

BOOL OpalTransportTCP::ReadPDU(PBYTEArray& pdu, OpalTransportAddress& arrivedAt,
                               OpalTransportAddress& sender) {
  std::vector<BYTE> buffer(size_t(bufferSize.load()));
  if (!Read(buffer.data(), PINDEX(buffer.size())))
    return FALSE;
  pdu.GetVector().assign(buffer.begin(), buffer.begin() + GetLastReadCount());
  arrivedAt = GetLocalAddress();
  sender = GetRemoteAddress();
  return TRUE;
}

BOOL OpalTransportTCP::WriteTo(const void* buf, PINDEX len, const OpalTransportAddress& remote,
                               const OpalTransportAddress& local) {
  PIPSocket::Address ip, ownIp;
  WORD port = 0, ownPort = 0;
  GetRemoteIpAndPort(ownIp, ownPort);
  if (!remote.GetKnownIpAndPort(ip, port) || ip != ownIp || (port != 0 && port != ownPort)) {
    PTRACE(2, "OpalTCP\tCannot send to " << remote << " on a connection to " << GetRemoteAddress());
    lastWriteCount = 0;
    return SetErrorValues(BadParameter, EISCONN, LastWriteError);
  }
  if (!local.IsEmpty() && !SetLocalAddress(local)) {
    lastWriteCount = 0;
    return SetErrorValues(BadParameter, EADDRNOTAVAIL, LastWriteError);
  }
  return Write(buf, len);
}

// ---------------------------------------------------------------------------------------------
// OpalTransportAddress::CreateTransport

OpalTransport* OpalTransportAddress::CreateTransport(OpalTransportManager& manager,
                                                     BindOptions option) const {
  PString proto = GetProtoPrefix();
  PIPSocket::Address ip = PIPSocket::Address::GetAny();
  WORD port = 0;
  if (option != NoBinding) {
    if (!GetIpAndPort(ip, port)) {
      PTRACE(2, "OpalTransport\tCannot bind to \"" << *this << '"');
      return nullptr;
    }
    if (option == HostOnly)
      port = 0;
  }
  if (proto *= "udp$")
    return new OpalTransportUDP(manager, ip, port);
  if (proto *= "tcp$")
    return new OpalTransportTCP(manager, ip, port);
  PTRACE(2, "OpalTransport\tNo transport for \"" << *this << '"');
  return nullptr;
}
