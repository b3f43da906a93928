// Listeners: wait for signalling from anywhere on a local address and hand each arrival to the
// accept handler as a transport.
//
// The handler is a notifier called with the listener and the transport (an OpalTransport* in the
// INT). The transport is marked for deletion when its last safe pointer goes: a handler that
// keeps it takes a safe pointer of its own.
//  - UDP: every datagram becomes a one-message transport over the listener's socket (its remote
//    address is the sender, its local address the one the datagram arrived at); the handler runs
//    on the listener's thread.
//  - TCP: every accepted connection becomes a transport of its own; the handler runs on a thread
//    per connection ("Opal Answer:%x"), so one long connection does not hold up the others.
#pragma once

#include <atomic>

#include "opal/transportaddr.h"
#include "opal/transportmgr.h"
#include "ptlib/notifier.h"
#include "ptlib/safecoll.h"
#include "ptlib/socket.h"

class PThread;
class OpalTransport;

class OpalListener : public PSafeObject {
  PCLASSINFO(OpalListener, PSafeObject);

public:
  ~OpalListener() override;  // closes

  // "<local address>".
  void PrintOn(std::ostream& strm) const override;

  // Binds and starts the listener thread ("Opal Listener:%x"). FALSE when the address cannot be
  // bound (a port taken by another program, for one).
  virtual BOOL Open(const PNotifier& acceptHandler) = 0;
  virtual BOOL IsOpen() const = 0;
  // Closes the socket and waits for the listener thread to end (not when called on it).
  virtual void Close();

  // The bound address; "*" stands for every interface.
  virtual OpalTransportAddress GetLocalAddress() const = 0;
  OpalTransportManager& GetManager() const { return manager; }

protected:
  OpalListener(OpalTransportManager& manager, const PIPSocket::Address& binding, WORD port);
  BOOL StartThread(const PNotifier& acceptHandler);
  // Lets go of the listener thread, which the socket's closing has told to end.
  void StopThread();
  // Makes a socket of the kind, listens with it on the binding and starts the thread (the socket
  // is in place before the thread runs). FALSE when it cannot listen.
  template <class Socket>
  BOOL ListenOn(PSafePtr<Socket>& socket, unsigned queueSize, PSocket::Reusability reuse,
                const PNotifier& acceptHandler);
  // The binding ("*" for every interface) at the port.
  OpalTransportAddress ListeningAddress(WORD port, const char* proto) const;
  virtual void ListenForConnections() = 0;
  virtual void CloseSocket() = 0;
  void HandOver(OpalTransport* transport);

  OpalTransportManager& manager;
  PIPSocket::Address localBinding;
  WORD listenerPort;
  PNotifier acceptHandler;
  std::atomic<bool> closing{false};

private:
  class ListenerThread;
  PThread* thread = nullptr;
};

class OpalListenerUDP : public OpalListener {
  PCLASSINFO(OpalListenerUDP, OpalListener);

public:
  OpalListenerUDP(OpalTransportManager& manager,
                  const PIPSocket::Address& binding = PIPSocket::Address::GetAny(), WORD port = 0);
  ~OpalListenerUDP() override;

  BOOL Open(const PNotifier& acceptHandler) override;
  BOOL IsOpen() const override;
  OpalTransportAddress GetLocalAddress() const override;

protected:
  void ListenForConnections() override;
  void CloseSocket() override;

  PSafePtr<PUDPSocket> socket;  // set by Open, fixed afterwards
};

class OpalListenerTCP : public OpalListener {
  PCLASSINFO(OpalListenerTCP, OpalListener);

public:
  OpalListenerTCP(OpalTransportManager& manager,
                  const PIPSocket::Address& binding = PIPSocket::Address::GetAny(), WORD port = 0);
  ~OpalListenerTCP() override;

  BOOL Open(const PNotifier& acceptHandler) override;
  BOOL IsOpen() const override;
  OpalTransportAddress GetLocalAddress() const override;

protected:
  void ListenForConnections() override;
  void CloseSocket() override;

  PSafePtr<PTCPSocket> socket;
};

// A listener for `address` ("udp$..." or "tcp$..."; "*" or no host listens on every interface);
// NULL for another protocol or a host that does not resolve. Not yet open.
OpalListener* OpalCreateListener(OpalTransportManager& manager,
                                 const OpalTransportAddress& address);
