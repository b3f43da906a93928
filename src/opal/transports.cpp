/*
 * Carries messages over UDP or TCP behind one transport interface. CreateTransport picks the class
 * from the address prefix; SetRemoteAddress then names the far end, Connect makes and binds the
 * socket, and ReadPDU and WriteTo move the data. A UDP transport can instead borrow a listener's
 * socket to hand on one received datagram and answer it. In UDP, channelPointerMutex guards the
 * socket and addressMutex the remote and source addresses; where both are needed the channel lock
 * comes first. Sockets are held by counted references, so waiting, sending and closing happen
 * outside the locks. CloseWait closes the channel before it waits for the read thread.
 */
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
  // Loopback addresses pass without a look at the interface table; other addresses must belong to
  // a listed interface. A table that cannot be read counts as no match.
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
  // The cast cuts to whole milliseconds, so 2.7 ms left become 2, and a deadline already past
  // gives 0, which polls once instead of waiting.
  return PTimeInterval(std::max<PInt64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               deadline - std::chrono::steady_clock::now())
                                               .count()));
}

// Whether a datagram waits on the socket within the time left; else why not (Timeout,
// Interrupted when it was closed meanwhile, NotOpen when there is none or it is closed).
BOOL WaitUntilReadable(const PSafePtr<PUDPSocket>& socket, const PTimeInterval& left,
                       PChannel::Errors& error) {
  // A null socket leaves the list empty, and the wait then fails with NotOpen. ReadPDU relies on
  // this to notice that Close has taken the socket away.
  std::vector<PChannel*> channels;
  if (!socket.IsNULL())
    channels.push_back(static_cast<PUDPSocket*>(socket));
  return PChannel::WaitReadable(channels, left, error) != P_MAX_INDEX;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OpalTransport

OpalTransport::OpalTransport(OpalTransportManager& mgr) : manager(mgr) {}

OpalTransport::~OpalTransport() {
  PThread* t;
  {
    // The pointer is taken out under the lock, so the thread is released by whoever finds it here
    // and by no one else. After CloseWait it is already null.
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
  // Both getters take locks of their own, and the UDP one takes channelPointerMutex. Printing a
  // transport while holding addressMutex would therefore break the lock order.
  strm << GetRemoteAddress() << " if=" << GetLocalAddress();
}

BOOL OpalTransport::IsRunning() const {
  PWaitAndSignal lock(threadMutex);
  // The thread object stays attached after its function has returned, so a pointer that is not
  // null does not prove a running thread.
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

BOOL OpalTransport::HasNoRoute() const {
  // Connect of a UDP transport stores ENETUNREACH when the kernel knows no route to the remote
  // address. A later Connect that succeeds sets the error back to 0 and so clears this answer.
  return GetErrorNumber(LastGeneralError) == ENETUNREACH;
}

BOOL OpalTransport::IsRouteChanged() const {
  // The base class knows of no route to watch; OpalTransportUDP overrides this with a real
  // comparison.
  return FALSE;
}

void OpalTransport::SetPromiscuous(PromisciousModes mode) {
  // A value outside the enumeration is ignored and the mode in force stays.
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
  // Recorded before the call, so GetInterface already answers with the local address while the
  // function runs. The function is called once, and its result becomes the result of WriteConnect.
  SetInterface(GetLocalAddress());
  return function(*this, userData);
}

void OpalTransport::SetBufferSize(PINDEX size) {
  // Sizes of 0 or less are ignored, so the read buffers are not made empty. ReadPDU loads the size
  // at its start, so a change counts from the next read on.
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
  // The assertion reports a thread still running after the 10 seconds; that thread then keeps its
  // object until it returns.
  if (stop.Release(t) == PThreadStop::LeftRunning)
    PAssertAlways("Transport read thread did not terminate");
}
}  // namespace

// Replaces the read thread and ends the former one; attaching the same thread again changes
// nothing. The channel is not closed here, so a former thread that is still blocked in a read can
// use up the whole 10 seconds.
void OpalTransport::AttachThread(PThread* newThread) {
  PThread* old;
  {
    // Only the swap is done under the lock. Waiting inside it would block IsRunning for as long as
    // the old thread takes to end.
    PWaitAndSignal lock(threadMutex);
    old = thread;
    thread = newThread;
  }
  if (old != newThread)
    EndReadThread(old);
}

void OpalTransport::CloseWait() {
  PTRACE(4, "OpalTransport\tCloseWait " << *this);
  // Closing comes first because it wakes a read thread blocked on the socket; in the other order
  // the wait would run until its time limit.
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
  // Address and port are copied under one lock, so a caller does not get the address of one peer
  // with the port of another.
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
  // A host name is looked up here and may wait for its answer, so this runs before addressMutex is
  // taken. On failure the earlier remote address stays in force.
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
  // Only the remote address is listened to by default. As long as no remote port is set,
  // AcceptSender lets other senders through too.
  promiscuousMode = AcceptFromRemoteOnly;
}

// Made for one datagram that a listener has read: it borrows the listener's socket, treats the
// sender as the remote address and keeps the datagram for the first ReadPDU.
OpalTransportUDP::OpalTransportUDP(OpalTransportManager& mgr, PUDPSocket& listenerSocket,
                                   const PBYTEArray& datagram, const PIPSocket::Address& arrivedAt,
                                   const PIPSocket::Address& sender, WORD senderPort)
    : OpalTransportIP(mgr, PIPSocket::Address::GetAny(), 0) {
  // With ownSockets off, Close lets go of the socket without closing it, Connect binds nothing,
  // and ReadPDU delivers just the stored datagram.
  ownSockets = FALSE;
  promiscuousMode = AcceptFromRemoteOnly;
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    UseSocket(PSafePtr<PUDPSocket>(&listenerSocket));
  }
  PWaitAndSignal lock(addressMutex);
  remoteAddress = sender;
  remotePort = senderPort;
  // Answers leave from the address the request reached. With a listener bound to the any address
  // the kernel might otherwise pick another source, one the peer does not expect.
  sendFrom = arrivedAt;
  preReadDatagram = datagram;
  preReadLocal = arrivedAt;
  hasPreRead = TRUE;
}

OpalTransportUDP::~OpalTransportUDP() {
  // Called here because a virtual call from the base destructor would no longer reach this class,
  // and an owned socket has to be closed.
  Close();
}

// Puts a socket, or none, in place for the transport and its channel pointers together. The caller
// holds channelPointerMutex for writing, so readers do not see the three disagree.
void OpalTransportUDP::UseSocket(const PSafePtr<PUDPSocket>& made) {
  socket = made;
  PChannel* channel = made.IsNULL() ? nullptr : static_cast<PUDPSocket*>(made);
  readChannel = channel;
  writeChannel = channel;
  // The counted reference in `socket` governs the lifetime; deleting through the channel pointers
  // as well would free the socket twice.
  readAutoDelete = FALSE;
  writeAutoDelete = FALSE;
}

BOOL OpalTransportUDP::IsOpen() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  return !socket.IsNULL() && socket->IsOpen();
}

PString OpalTransportUDP::GetName() const {
  return GetRemoteAddress();
}

// Detaches the socket first and closes it afterwards. A read waiting on it wakes as Interrupted,
// looks again, finds no socket and ends. Closing a second time finds nothing to do and gives TRUE.
BOOL OpalTransportUDP::Close() {
  PSafePtr<PUDPSocket> old;
  PSafePtr<PSafeObject> oldNat;
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    // The locals carry the references out of the locked block, so closing and deleting do not
    // happen under the lock.
    old = socket;
    UseSocket(nullptr);
    routed = FALSE;
    oldNat = natMethod;
    natMethod = nullptr;
  }
  BOOL ok = TRUE;
  // A listener's socket is left open, since others still use it. If closing fails the result is
  // FALSE, but the transport has let go of the socket all the same.
  if (ownSockets && !old.IsNULL() && old->IsOpen() && !old->Close())
    ok = FALSE;
  // The reference goes here: an owned socket (marked for deletion when made) is deleted.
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
  // The copied reference keeps the socket alive after the lock is released, even if Close or
  // Connect takes it out of the transport meanwhile.
  PSafePtr<PUDPSocket> now;
  {
    PReadWaitAndSignal lock(channelPointerMutex);
    now = socket;
  }
  if (now.IsNULL())
    return OpalTransportAddress();
  PIPSocket::Address from;
  {
    PWaitAndSignal lock(addressMutex);
    from = sendFrom;
  }
  return SocketAddress(*now, from);
}

// Tells whether datagrams from `socket` can carry ip as their source; port 0 matches whatever port
// is bound. viaAnyBinding is set when the socket is bound to the any address and ip belongs to
// this host, in which case the source has to be given with each datagram.
BOOL OpalTransportUDP::SendsFrom(PUDPSocket& socket, const PIPSocket::Address& ip, WORD port,
                                 BOOL& viaAnyBinding) {
  viaAnyBinding = FALSE;
  PIPSocket::Address localIp;
  WORD localPort = 0;
  if (!socket.GetLocalAddress(localIp, localPort) || (port != 0 && port != localPort))
    return FALSE;
  if (localIp == ip)
    return TRUE;
  viaAnyBinding = localIp.IsAny() && IsHostAddress(ip);
  return viaAnyBinding;
}

BOOL OpalTransportUDP::SetLocalAddress(const OpalTransportAddress& address) {
  PIPSocket::Address ip;
  WORD port = 0;
  // The address may be a name that has to be looked up, so it is resolved before the channel lock
  // is taken.
  if (!address.GetIpAndPort(ip, port) || !ip.IsValid())
    return FALSE;
  BOOL viaAny = FALSE;
  {
    PReadWaitAndSignal lock(channelPointerMutex);
    if (socket.IsNULL() || !SendsFrom(*socket, ip, port, viaAny)) {
      PTRACE(3, "OpalUDP\tNo socket for local address " << address);
      return FALSE;
    }
  }
  {
    PWaitAndSignal lock(addressMutex);
    // A socket bound to exactly this address needs no source of its own, so the field is cleared.
    // The address is remembered only when the binding is the any address.
    sendFrom = viaAny ? ip : PIPSocket::Address();
  }
  SetInterface(GetLocalAddress());
  return TRUE;
}

BOOL OpalTransportUDP::BindOnRange(PUDPSocket& socket, const PIPSocket::Address& iface) {
  if (localBindPort != 0) {
    // A fixed port gets one attempt and no other port is tried in its place, because the caller
    // asked for this one.
    if (socket.Listen(iface, 0, localBindPort, PSocket::CanReuseAddress))
      return TRUE;
    PTRACE(1, "OpalUDP\tCould not bind to " << iface << ':' << localBindPort << " - "
                                            << socket.GetErrorText());
    return FALSE;
  }
  // The manager hands out ports in turn, so meeting the first one again means the range is used
  // up. With range 5000 to 5002 and a start at 5001 the tries are 5001, 5002 and 5000. Without a
  // range both calls give 0: the system picks the port, and a failure ends after one try.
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

// Makes a new socket and puts it in the place of an earlier one. A NAT method is tried first, then
// a local binding. A failure while making the socket closes the earlier one too, so the transport
// is then left without a socket.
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

  // The socket of an earlier connect stays until the new one is in its place (a read waiting on
  // it then goes on with the new one), or until this connect has failed.
  PSafePtr<PUDPSocket> made;
  // A NAT method is asked about the remote address in question, as the manager may answer that
  // none is needed for it.
  PSafePtr<PNatMethod> nat = manager.GetNatMethod(remoteIp);
  if (!nat.IsNULL()) {
    PUDPSocket* natSocket = nullptr;
    if (nat->CreateSocket(natSocket, localBinding, localBindPort) && natSocket != nullptr) {
      made = PSafePtr<PUDPSocket>(natSocket);
      // Marks the socket for deletion with its last reference, which may be held by a read or a
      // send that is still under way.
      natSocket->safeAutoDelete = TRUE;
      PTRACE(3, "OpalUDP\tSocket from NAT method "
                    << nat->GetName() << ": " << SocketAddress(*natSocket, PIPSocket::Address()));
    } else {
      PTRACE(2, "OpalUDP\tNAT method " << nat->GetName()
                                       << " could not make a socket, binding locally");
      // Forgotten here so that GetNatMethod does not name a method that had no part in making the
      // socket.
      nat = nullptr;
    }
  }

  // Stays FALSE for a NAT socket and for a fixed local binding. Only an address picked from the
  // routing table can become outdated, and IsRouteChanged looks at this flag.
  BOOL routedNow = FALSE;
  if (made.IsNULL()) {
    // One socket, on the interface the kernel itself would send from: with a socket per
    // interface every request left once from each, and a far end answered copies that nothing
    // ended (a container bridge, a VPN or a second card beside the way out).
    PIPSocket::Address iface = localBinding;
    // A given local address is used as it stands; the route is asked for only when the choice was
    // left open.
    if (localBinding.IsAny()) {
      const int error = PIPSocket::GetRouteSource(remoteIp, remotePortNow, iface);
      if (error != 0) {
        PTRACE(1, "OpalUDP\tNo route from this host to " << remoteIp << ':' << remotePortNow
                                                         << " - " << std::strerror(error));
        Close();
        // ENETUNREACH is the number HasNoRoute looks for, so the caller can tell a missing route
        // from other failures.
        return SetErrorValues(NotFound, ENETUNREACH);
      }
      routedNow = iface.IsValid();
    }
    PUDPSocket* bound = new PUDPSocket;
    made = PSafePtr<PUDPSocket>(bound);
    bound->safeAutoDelete = TRUE;
    if (!BindOnRange(*bound, iface)) {
      Close();
      // `made` still holds the new socket after Close, so its error can be read here; the socket
      // goes when this function returns.
      return SetErrorValues(bound->GetErrorCode(), bound->GetErrorNumber());
    }
  }

  PSafePtr<PUDPSocket> old;
  PSafePtr<PSafeObject> oldNat;
  {
    // Socket, route flag and NAT method change in one step, so a reader does not pair the new
    // socket with the old method.
    PWriteWaitAndSignal lock(channelPointerMutex);
    old = socket;
    oldNat = natMethod;
    UseSocket(made);
    routed = routedNow;
    natMethod = static_cast<PNatMethod*>(nat);
  }
  {
    PWaitAndSignal lock(addressMutex);
    // A source address chosen for the former socket need not suit the new one, so sending starts
    // again with the address the socket is bound to.
    sendFrom = PIPSocket::Address();
  }
  // Closed only now that the new socket is in place: the read this wakes looks again and goes on
  // with the new one. Closed earlier, it would find no socket and end.
  if (!old.IsNULL() && old->IsOpen())
    old->Close();
  PTRACE(3, "OpalUDP\tConnected " << GetLocalAddress() << " to " << GetRemoteAddress());
  return SetErrorValues(NoError, 0);
}

BOOL OpalTransportUDP::IsRouteChanged() const {
  PIPSocket::Address bound;
  WORD port = 0;
  {
    PReadWaitAndSignal lock(channelPointerMutex);
    // Nothing can have changed when there is no socket or its address was not taken from the
    // routing table.
    if (!routed || socket.IsNULL() || !socket->GetLocalAddress(bound, port))
      return FALSE;
  }
  PIPSocket::Address remoteIp, picked;
  WORD remotePortNow = 0;
  GetRemoteIpAndPort(remoteIp, remotePortNow);
  const int error = PIPSocket::GetRouteSource(remoteIp, remotePortNow, picked);
  if (error == 0 && picked == bound)
    return FALSE;
  if (error == 0)
    PTRACE(3, "OpalUDP\tThe routing table sends to " << remoteIp << " from " << picked
                                                     << " now, no longer from " << bound);
  else
    PTRACE(3,
           "OpalUDP\tNo route from this host to " << remoteIp << " now - " << std::strerror(error));
  return TRUE;
}

PINDEX OpalTransportUDP::GetSocketCount() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  return socket.IsNULL() ? 0 : 1;
}

PSafePtr<PNatMethod> OpalTransportUDP::GetNatMethod() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  // The method is stored as a plain PSafeObject, so it is cast back here; without one the result
  // is a null pointer.
  return PSafePtr<PNatMethod>(dynamic_cast<PNatMethod*>(natMethod.GetObject()));
}

// Delivers one datagram from an accepted sender, or fails with Timeout, NotOpen or Interrupted. A
// stored datagram goes first. Otherwise each turn of the loop takes the current socket, waits for
// what is left of the time, reads, and checks the sender.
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
  // ever.
  const PTimeInterval timeout = GetReadTimeout();
  // With no time limit, PMaxTimeInterval itself is handed to the wait and the deadline is not
  // looked at.
  const bool forever = timeout >= PMaxTimeInterval;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout.GetMilliSeconds());
  std::vector<BYTE> buffer(size_t(bufferSize.load()));
  BOOL interrupted = FALSE;
  for (;;) {
    PSafePtr<PUDPSocket> from;
    {
      PReadWaitAndSignal lock(channelPointerMutex);
      // Fetched anew on each turn, because Close or Connect may have changed it. The lock is
      // released before the wait; otherwise neither of them could get in to end it.
      from = socket;
    }
    PChannel::Errors waitError = NoError;
    if (!WaitUntilReadable(from, forever ? PMaxTimeInterval : TimeLeft(deadline), waitError)) {
      if (waitError == Interrupted) {
        // The socket was closed: by Close (the next look finds none), or by a connect that put
        // another in its place (the next look waits on that one).
        interrupted = TRUE;
        continue;
      }
      // Without this, a Close during the read would look the same as a read started on a transport
      // that was closed already.
      if (waitError == NotOpen && interrupted)
        waitError = Interrupted;  // closed while this read waited
      lastReadCount = 0;
      return SetErrorValues(waitError, waitError == Timeout ? ETIMEDOUT : EBADF, LastReadError);
    }

    PIPSocket::Address senderIp;
    WORD senderPort = 0;
    // Either failure drops this datagram only and goes back to waiting, with the same deadline.
    if (!ReadDatagram(*from, buffer, senderIp, senderPort, interrupted) ||
        !AcceptSender(senderIp, senderPort))
      continue;
    PIPSocket::Address localIp;
    WORD localPort = 0;
    from->GetLocalAddress(localIp, localPort);
    // A socket bound to the any address cannot tell by its binding where a datagram was sent, so
    // the address noted at the last receive is used.
    if (localIp.IsAny())
      localIp = from->GetLastReceiveLocalAddress();
    arrivedAt = OpalTransportAddress(localIp, localPort, "udp");
    sender = OpalTransportAddress(senderIp, senderPort, "udp");
    const PINDEX count = from->GetLastReadCount();
    // Only the bytes received are copied, not the whole buffer: 300 bytes in a larger buffer give
    // a PDU of 300.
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
    // Cleared under the same lock as the check, so of two readers only one gets the datagram.
    hasPreRead = FALSE;
    pdu = preReadDatagram;
    preReadDatagram.SetSize(0);
    preReadIp = preReadLocal;
    // The sender reported is the current remote address, which the constructor set from the
    // datagram.
    senderIp = remoteAddress;
    senderPort = remotePort;
  }
  WORD port = 0;
  PIPSocket::Address ip;
  {
    PReadWaitAndSignal chLock(channelPointerMutex);
    if (!socket.IsNULL())
      socket->GetLocalAddress(ip, port);
  }
  arrivedAt = OpalTransportAddress(preReadIp, port, "udp");
  sender = OpalTransportAddress(senderIp, senderPort, "udp");
  return TRUE;
}

// Takes the waiting datagram from a ready socket. FALSE tells ReadPDU to look again, not that the
// whole read has failed.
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
  // Once set, the flag stays set: ReadPDU needs it on a later turn to report Interrupted when it
  // finds the socket gone.
  interrupted = interrupted || code == Interrupted || code == NotOpen;
  return FALSE;
}

// Decides whether a datagram counts, and in one mode follows its sender. Modes other than the two
// handled here accept it and leave the remote address as it is.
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
    // Later writes go to whoever was heard last, since Write takes its destination from these
    // fields.
    remoteAddress = senderIp;
    remotePort = senderPort;
  }
  return TRUE;
}

BOOL OpalTransportUDP::Read(void* buf, PINDEX len) {
  PBYTEArray pdu;
  if (!ReadPDU(pdu))
    return FALSE;
  // What does not fit is lost, as ReadPDU has already taken the datagram off the socket: a 1500
  // byte datagram read with len 500 gives 500 bytes, and the next read starts with the next
  // datagram.
  PINDEX count = std::min(len, pdu.GetSize());
  if (count > 0)
    std::memcpy(buf, pdu.GetPointer(), size_t(count));
  lastReadCount = count;
  return TRUE;
}

// Sends one datagram and copies count and error from the socket to the transport, where callers
// ask for them. It is called without locks, so a slow write does not hold up Close or Connect.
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
  // The address is numeric, so WriteTo has no name to look up. If no remote has been set the port
  // is 0, and WriteTo refuses with EDESTADDRREQ.
  return WriteTo(buf, len, OpalTransportAddress(to, toPort, "udp"));
}

BOOL OpalTransportUDP::WriteTo(const void* buf, PINDEX len, const OpalTransportAddress& remote,
                               const OpalTransportAddress& local) {
  // Set before the checks, so that a refused write does not report the count of an earlier one.
  lastWriteCount = 0;
  PIPSocket::Address to;
  WORD toPort = 0;
  // A name is never waited for where a message leaves (the timer thread retransmits, the engine's
  // command thread sends keys): whoever sends finds the address first.
  if (!remote.GetKnownIpAndPort(to, toPort) || !to.IsValid() || toPort == 0) {
    PTRACE(2, "OpalUDP\tCannot send to \"" << remote << "\" (no address known for it)");
    return SetErrorValues(BadParameter, EDESTADDRREQ, LastWriteError);
  }
  PSafePtr<PUDPSocket> now;
  PIPSocket::Address from;
  {
    PReadWaitAndSignal lock(channelPointerMutex);
    now = socket;
    // A local address given by the caller must be one the socket can send from; it counts for this
    // datagram alone and leaves sendFrom unchanged.
    if (!now.IsNULL() && !local.IsEmpty()) {
      PIPSocket::Address ip;
      WORD port = 0;
      BOOL viaAny = FALSE;
      if (!local.GetIpAndPort(ip, port) || !SendsFrom(*now, ip, port, viaAny)) {
        PTRACE(2, "OpalUDP\tNo socket for local address " << local);
        return SetErrorValues(BadParameter, EADDRNOTAVAIL, LastWriteError);
      }
      // Left unset when the socket is bound to exactly this address, since the binding already
      // decides the source.
      if (viaAny)
        from = ip;
    } else if (!now.IsNULL()) {
      // Taken inside the channel lock, which is the permitted order, so that socket and source
      // address belong together.
      PWaitAndSignal addrLock(addressMutex);
      from = sendFrom;
    }
  }
  if (now.IsNULL())
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  return SendOn(now, buf, len, to, toPort, from);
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
  // Without a socket the transport is left closed and without a remote address.
  if (acceptedSocket == nullptr)
    return;
  PIPSocket::Address peer;
  WORD peerPort = 0;
  if (acceptedSocket->GetPeerAddress(peer, peerPort)) {
    // The peer is noted before the channel opens, since WriteTo compares destinations with it. The
    // lock ends with this block and is not held during Open.
    PWaitAndSignal lock(addressMutex);
    remoteAddress = peer;
    remotePort = peerPort;
  }
  Open(acceptedSocket, TRUE);
}

OpalTransportTCP::~OpalTransportTCP() {
  // As with UDP, this has to run while the object is still of this class.
  Close();
}

BOOL OpalTransportTCP::Read(void* buf, PINDEX len) {
  if (PIndirectChannel::Read(buf, len))
    return TRUE;
  // A read that fails without an error code marks the orderly end of the stream. Giving it NotOpen
  // lets a read loop tell it from a time-out and stop.
  if (GetErrorCode(LastReadError) == NoError)
    SetErrorValues(NotOpen, 0, LastReadError);  // the peer ended the stream
  return FALSE;
}

OpalTransportAddress OpalTransportTCP::GetLocalAddress() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  // The result is null when the transport has no channel or the channel is not a TCP socket; the
  // address is then empty.
  PTCPSocket* socket = dynamic_cast<PTCPSocket*>(readChannel.GetObject());
  PIPSocket::Address ip;
  WORD port = 0;
  if (socket == nullptr || !socket->GetLocalAddress(ip, port))
    return OpalTransportAddress();
  return OpalTransportAddress(ip, port, "tcp");
}

// Moves nothing: a connection keeps its local end, so this only confirms that the address is the
// one in use and records it as the interface. Port 0 in the request matches whatever port the
// connection has.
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
  // An open connection is kept, unlike in UDP, where Connect replaces the socket.
  if (IsOpen())
    return TRUE;

  BoundTCPSocket* socket = new BoundTCPSocket(remotePortNow);
  // Holds the socket while it is bound and connected, so that it is deleted on the early returns
  // below, after its error values have been copied.
  PSafePtr<PTCPSocket> hold(socket);
  socket->safeAutoDelete = TRUE;
  // ConnectBound waits as long as the socket's read time-out. A transport without a limit gets 10
  // seconds here, so that a silent peer cannot block the caller for ever.
  socket->SetReadTimeout(GetReadTimeout() == PMaxTimeInterval ? PTimeInterval(10000)
                                                              : GetReadTimeout());

  WORD first = localBindPort != 0 ? localBindPort : manager.GetNextTCPPort();
  WORD port = first;
  for (;;) {
    if (socket->Bind(localBinding, port))
      break;
    // Only a port in use is worth another try; a different error, such as an address this host
    // lacks, would come back with the next port too. A fixed port is not exchanged for another.
    if (socket->GetErrorNumber() != EADDRINUSE || localBindPort != 0) {
      SetErrorValues(socket->GetErrorCode(), socket->GetErrorNumber());
      PTRACE(1, "OpalTCP\tCould not bind to " << localBinding << ':' << port << " - "
                                              << socket->GetErrorText());
      return FALSE;
    }
    WORD next = manager.GetNextTCPPort();
    // Back at the first port, the range has been tried through. With no range both calls give 0,
    // so one failed attempt ends it.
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
  // The limit was meant for connecting only; left in place, it would end reads on a quiet
  // connection.
  socket->SetReadTimeout(PMaxTimeInterval);
  Open(socket, TRUE);
  return IsOpen();
}

// Hands over what one Read returns, at most the buffer size. TCP keeps no message boundaries, so
// the bytes may be part of a message or several together, and the caller has to find where each
// one ends.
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
  // A connection reaches one peer, so another destination is refused with EISCONN instead of being
  // sent to the wrong host. Port 0 accepts the connected port, and a name counts only if its
  // address is known without waiting.
  if (!remote.GetKnownIpAndPort(ip, port) || ip != ownIp || (port != 0 && port != ownPort)) {
    PTRACE(2, "OpalTCP\tCannot send to " << remote << " on a connection to " << GetRemoteAddress());
    lastWriteCount = 0;
    return SetErrorValues(BadParameter, EISCONN, LastWriteError);
  }
  // Checks the wanted source against the connection and, when it matches, also records it as the
  // interface.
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
    // May wait while a host name is looked up. "*" is accepted and binds to the any address.
    if (!GetIpAndPort(ip, port)) {
      PTRACE(2, "OpalTransport\tCannot bind to \"" << *this << '"');
      return nullptr;
    }
    // Port 0 makes Connect take ports from the manager's range instead of insisting on the one in
    // the address.
    if (option == HostOnly)
      port = 0;
  }
  // The new transport only remembers its binding; the socket is made in Connect, so a port already
  // taken shows up there and not here.
  if (proto *= "udp$")
    return new OpalTransportUDP(manager, ip, port);
  if (proto *= "tcp$")
    return new OpalTransportTCP(manager, ip, port);
  PTRACE(2, "OpalTransport\tNo transport for \"" << *this << '"');
  return nullptr;
}
