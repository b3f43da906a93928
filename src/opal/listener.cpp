/*
 * Waits on a UDP or TCP socket with a thread of its own and passes each arrival to the accept
 * handler as a transport. Open goes through ListenOn, which binds the socket and starts the
 * thread; the thread runs the subclass's ListenForConnections loop, which calls HandOver for each
 * arrival. Close sets `closing` before it closes the socket, so that the loop can tell the end
 * from an ordinary error, and then waits for the thread. The concrete classes call Close in their
 * own destructors, since the loop uses their socket and their virtual methods.
 */
#include "opal/listener.h"

#include <cerrno>
#include <ostream>

#include "opal/transports.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

// Holds a plain reference, so the listener has to outlive Main. The thread does not delete itself;
// the listener lets go of it in StopThread.
class OpalListener::ListenerThread : public PThread {
  PCLASSINFO(ListenerThread, PThread);

public:
  explicit ListenerThread(OpalListener& listener)
      : PThread(65536, NoAutoDeleteThread, NormalPriority, "Opal Listener:%x"), listener(listener) {
  }
  void Main() override { listener.ListenForConnections(); }

private:
  OpalListener& listener;
};

namespace {

// Runs the accept handler for one TCP connection, then lets go of the transport.
class AnswerThread : public PThread {
  PCLASSINFO(AnswerThread, PThread);

public:
  // The safe pointers are taken here, on the listener's thread, so the transport is still held
  // when HandOver's own pointer goes. The thread deletes itself at its end, and nothing here waits
  // for it.
  AnswerThread(OpalListener& listener, const PNotifier& handler, OpalTransport* transport)
      : PThread(65536, AutoDeleteThread, NormalPriority, "Opal Answer:%x"), listener(&listener),
        handler(handler), transport(transport) {}
  void Main() override {
    if (!transport.IsNULL() && !listener.IsNULL())
      handler(*listener, INT(static_cast<OpalTransport*>(transport)));
  }

private:
  PSafePtr<OpalListener> listener;
  PNotifier handler;
  PSafePtr<OpalTransport> transport;
};

}  // namespace

OpalListener::OpalListener(OpalTransportManager& mgr, const PIPSocket::Address& binding, WORD port)
    : manager(mgr), localBinding(binding), listenerPort(port) {}

OpalListener::~OpalListener() {
  // Subclasses close in their own destructors; here only the thread object is left.
  StopThread();
}

void OpalListener::StopThread() {
  // The thread uses the listener itself: it is waited for however long it takes. On the thread
  // itself, the object goes when the thread returns.
  PThreadStop stop;
  stop.policy = PThreadStop::WaitOn;
  stop.what = "Listener thread";
  stop.Release(thread);
}

void OpalListener::PrintOn(std::ostream& strm) const {
  strm << GetLocalAddress();
}

BOOL OpalListener::StartThread(const PNotifier& handler) {
  // The handler and the flag are set before Resume, because the new thread reads both.
  acceptHandler = handler;
  closing = false;
  thread = new ListenerThread(*this);
  thread->Resume();
  return TRUE;
}

template <class Socket>
BOOL OpalListener::ListenOn(PSafePtr<Socket>& socket, unsigned queueSize,
                            PSocket::Reusability reuse, const PNotifier& handler) {
  Socket* made = new Socket;
  // On the early return below this pointer is the last one, so the socket that could not listen is
  // deleted with it. The caller's `socket` changes only after Listen has succeeded.
  PSafePtr<Socket> hold(made);
  made->safeAutoDelete = TRUE;
  if (!made->Listen(localBinding, queueSize, listenerPort, reuse)) {
    PTRACE(1, "Listen\tCannot listen on " << made->GetProtocolName() << '$' << localBinding << ':'
                                          << listenerPort << " - " << made->GetErrorText());
    return FALSE;
  }
  socket = hold;
  // The trace has to follow the assignment, as GetLocalAddress takes the port from the socket in
  // place.
  PTRACE(3, "Listen\tListening on " << GetLocalAddress());
  return StartThread(handler);
}

OpalTransportAddress OpalListener::ListeningAddress(WORD port, const char* proto) const {
  if (localBinding.IsAny())
    return OpalTransportAddress(PString("*"), port, proto);
  return OpalTransportAddress(localBinding, port, proto);
}

void OpalListener::Close() {
  closing = true;
  CloseSocket();
  // Closed from its own thread (an accept handler): the destructor lets go of the thread.
  if (thread != nullptr && thread != PThread::Current())
    StopThread();
}

void OpalListener::HandOver(OpalTransport* transport) {
  // Keeps the transport alive for this call. Without a handler it is deleted on return; a handler
  // called directly below runs while this pointer still holds it.
  PSafePtr<OpalTransport> hold(transport);
  transport->safeAutoDelete = TRUE;
  if (acceptHandler.IsNULL()) {
    PTRACE(2, "Listen\tNo handler for " << *transport);
    return;
  }
  if (transport->IsReliable()) {
    (new AnswerThread(*this, acceptHandler, transport))->Resume();
    return;
  }
  // Called on the listener's thread: the next datagram is not read until the handler returns.
  acceptHandler(*this, INT(transport));
}

// ---------------------------------------------------------------------------------------------

OpalListenerUDP::OpalListenerUDP(OpalTransportManager& mgr, const PIPSocket::Address& binding,
                                 WORD port)
    : OpalListener(mgr, binding, port) {}

OpalListenerUDP::~OpalListenerUDP() {
  Close();
}

BOOL OpalListenerUDP::Open(const PNotifier& handler) {
  // Opening twice counts as success, but the handler given the second time is not used.
  if (IsOpen())
    return TRUE;
  // UDP has no queue of waiting connections, hence the 0.
  return ListenOn(socket, 0, PSocket::AddressIsExclusive, handler);
}

BOOL OpalListenerUDP::IsOpen() const {
  return !socket.IsNULL() && socket->IsOpen();
}

OpalTransportAddress OpalListenerUDP::GetLocalAddress() const {
  // With listenerPort 0 the system picks the port, so the real number is known only from the bound
  // socket.
  return ListeningAddress(socket.IsNULL() ? listenerPort : socket->GetPort(), "udp");
}

void OpalListenerUDP::CloseSocket() {
  if (!socket.IsNULL())
    socket->Close();
}

void OpalListenerUDP::ListenForConnections() {
  PTRACE(3, "Listen\tUDP listener thread started on " << GetLocalAddress());
  // The length field of a UDP datagram has 16 bits, so this buffer holds the largest one uncut. It
  // is allocated once and used for each read.
  std::vector<BYTE> buffer(65536);
  unsigned errorsInARow = 0;
  while (!closing && socket->IsOpen()) {
    PIPSocket::Address sender;
    WORD senderPort = 0;
    if (!socket->ReadFrom(buffer.data(), PINDEX(buffer.size()), sender, senderPort)) {
      if (closing || !socket->IsOpen())
        break;
      // ICMP errors of earlier sends come back here; do not spin on a persistent one.
      PTRACE(3, "Listen\tRead error on " << GetLocalAddress() << ": "
                                         << socket->GetErrorText(PChannel::LastReadError));
      // The first ten errors in a row are retried at once; from the eleventh on, each waits 10 ms.
      // One good read resets the count.
      if (++errorsInARow > 10)
        PThread::Sleep(10);
      continue;
    }
    errorsInARow = 0;
    PBYTEArray datagram;
    // Copies only the bytes just read, so the transport has its own data and the next read can
    // overwrite the buffer.
    datagram.GetVector().assign(buffer.begin(), buffer.begin() + socket->GetLastReadCount());
    PIPSocket::Address arrivedAt = socket->GetLastReceiveLocalAddress();
    // A listener bound to one address reports that address; the socket's answer is used only when
    // it listens on every interface.
    if (!localBinding.IsAny())
      arrivedAt = localBinding;
    HandOver(new OpalTransportUDP(manager, *socket, datagram, arrivedAt, sender, senderPort));
  }
  PTRACE(3, "Listen\tUDP listener thread ended on " << GetLocalAddress());
}

// ---------------------------------------------------------------------------------------------

OpalListenerTCP::OpalListenerTCP(OpalTransportManager& mgr, const PIPSocket::Address& binding,
                                 WORD port)
    : OpalListener(mgr, binding, port) {}

OpalListenerTCP::~OpalListenerTCP() {
  Close();
}

BOOL OpalListenerTCP::Open(const PNotifier& handler) {
  if (IsOpen())
    return TRUE;
  // Up to 5 connections may wait for Accept. Address reuse lets the port be bound again while
  // connections of an earlier run are still in TIME_WAIT.
  return ListenOn(socket, 5, PSocket::CanReuseAddress, handler);
}

BOOL OpalListenerTCP::IsOpen() const {
  return !socket.IsNULL() && socket->IsOpen();
}

OpalTransportAddress OpalListenerTCP::GetLocalAddress() const {
  return ListeningAddress(socket.IsNULL() ? listenerPort : socket->GetPort(), "tcp");
}

void OpalListenerTCP::CloseSocket() {
  if (!socket.IsNULL())
    socket->Close();
}

void OpalListenerTCP::ListenForConnections() {
  PTRACE(3, "Listen\tTCP listener thread started on " << GetLocalAddress());
  while (!closing && socket->IsOpen()) {
    PTCPSocket* accepted = new PTCPSocket;
    // Gets rid of the unused socket when the loop leaves through `break` or `continue` below.
    PSafePtr<PTCPSocket> hold(accepted);
    accepted->safeAutoDelete = TRUE;
    if (!accepted->Accept(*socket)) {
      if (closing || !socket->IsOpen())
        break;
      PTRACE(3, "Listen\tAccept failed on " << GetLocalAddress() << ": "
                                            << accepted->GetErrorText(PChannel::LastReadError));
      // The pause keeps a lasting failure, such as having no file descriptors left, from turning
      // the loop into a busy one.
      PThread::Sleep(10);
      continue;
    }
    HandOver(new OpalTransportTCP(manager, accepted));
  }
  PTRACE(3, "Listen\tTCP listener thread ended on " << GetLocalAddress());
}

OpalListener* OpalCreateListener(OpalTransportManager& manager,
                                 const OpalTransportAddress& address) {
  PIPSocket::Address ip = PIPSocket::Address::GetAny();
  WORD port = address.GetPort();
  PString host = address.GetHost();
  // An empty host or "*" leaves `ip` at the any address. Only a named host has to resolve, and
  // failing that ends the call.
  if (!host.IsEmpty() && host != "*" && !address.GetIpAddress(ip)) {
    PTRACE(1, "Listen\tCannot resolve \"" << address << '"');
    return nullptr;
  }
  PString proto = address.GetProtoPrefix();
  // PString's `*=` compares without regard to case and changes nothing, so "UDP$" is accepted too.
  if (proto *= "udp$")
    return new OpalListenerUDP(manager, ip, port);
  if (proto *= "tcp$")
    return new OpalListenerTCP(manager, ip, port);
  PTRACE(1, "Listen\tNo listener for \"" << address << '"');
  return nullptr;
}
