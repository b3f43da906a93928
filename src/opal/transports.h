// Signalling transports: a UDP or TCP channel to one remote address, made for an
// OpalTransportManager (the endpoint) that gives it its local ports and NAT method.
//
// A transport is a safe object (an indirect channel over its socket). Several threads share it:
// one read thread (attached with AttachThread, owned and ended by the transport) and any number of
// writers. The remote and local addresses are guarded by the transport's address lock, so a
// reader of GetRemoteAddress never sees half an update; WriteTo sends one message to a given
// address without touching the remote address that other writers rely on.
#pragma once

#include <atomic>
#include <vector>

#include "opal/transportaddr.h"
#include "opal/transportmgr.h"
#include "ptlib/contain.h"
#include "ptlib/indchan.h"
#include "ptlib/mutex.h"
#include "ptlib/socket.h"

class PThread;

class OpalTransport : public PIndirectChannel {
  PCLASSINFO(OpalTransport, PIndirectChannel);

public:
  ~OpalTransport() override;

  // "<remote address> if=<local address>".
  void PrintOn(std::ostream& strm) const override;

  virtual BOOL IsReliable() const = 0;
  // True while a read thread is attached and has not ended.
  BOOL IsRunning() const;

  // The address the transport sends from now.
  virtual OpalTransportAddress GetLocalAddress() const = 0;
  // Makes `address` the one to send from (UDP: its socket's own address, or an interface of the
  // host when the socket is bound to every interface). FALSE when the socket is not bound there.
  virtual BOOL SetLocalAddress(const OpalTransportAddress& address) = 0;
  // The interface address last chosen with SetLocalAddress or by WriteConnect (empty before).
  OpalTransportAddress GetInterface() const;

  virtual OpalTransportAddress GetRemoteAddress() const = 0;
  // FALSE for an address of another protocol or a host that does not resolve.
  virtual BOOL SetRemoteAddress(const OpalTransportAddress& address) = 0;

  // Binds the local socket and (TCP) connects to the remote address.
  virtual BOOL Connect() = 0;
  // TRUE after a Connect that failed because the host has no route to the remote address (the
  // error number is then ENETUNREACH, whatever the routing table's own answer was).
  BOOL HasNoRoute() const;
  // TRUE once the routing table picks another interface for the remote address than the one the
  // transport was connected on (a VPN came up, the network changed), or none at all: a new attempt
  // then makes a transport of its own. FALSE where the interface was not the routing table's
  // choice (a bound local address, a NAT method's socket, a listener's socket, TCP).
  virtual BOOL IsRouteChanged() const;

  // Which senders a UDP transport takes datagrams from.
  enum PromisciousModes {
    AcceptFromRemoteOnly,  // only the remote address (any sender while it is not set)
    AcceptFromAnyAutoSet,  // any sender, who becomes the remote address
    AcceptFromAny,         // any sender; the remote address stays
    NumPromisciousModes
  };
  virtual void SetPromiscuous(PromisciousModes mode);
  PromisciousModes GetPromiscuous() const { return promiscuousMode; }

  // One whole message: UDP one datagram (at most the buffer size), TCP whatever one read gives.
  // The overload also tells the local address it arrived at and who sent it.
  BOOL ReadPDU(PBYTEArray& pdu);
  virtual BOOL ReadPDU(PBYTEArray& pdu, OpalTransportAddress& arrivedAt,
                       OpalTransportAddress& sender) = 0;
  // One message to `remote`, from `local` when given (else from the current local address). The
  // transport's remote and local addresses do not change. TCP refuses any remote but its own.
  // A remote host that is a name is never looked up here: without a kept answer for it
  // (ptlib/resolver.h) nothing is sent (BadParameter), its look-up begun for a later message.
  virtual BOOL WriteTo(const void* buf, PINDEX len, const OpalTransportAddress& remote,
                       const OpalTransportAddress& local = OpalTransportAddress()) = 0;

  // Calls `function` once, with the local address recorded as the interface: the request it
  // writes leaves once, from the one socket the connect made. Its result.
  typedef BOOL (*WriteConnectCallback)(OpalTransport& transport, void* userData);
  virtual BOOL WriteConnect(WriteConnectCallback function, void* userData);

  // Largest message read (UDP datagram buffer); 65535 unless changed.
  void SetBufferSize(PINDEX size);
  PINDEX GetBufferSize() const { return bufferSize; }

  // Hands over the read thread: the transport owns it. A thread attached before is waited for
  // (it should have ended) and deleted.
  void AttachThread(PThread* thread);
  // Closes the transport and waits for its read thread to end (not when called on that thread),
  // then deletes the thread.
  void CloseWait();

  OpalTransportManager& GetManager() const { return manager; }

protected:
  explicit OpalTransport(OpalTransportManager& manager);
  void SetInterface(const OpalTransportAddress& address);

  OpalTransportManager& manager;
  std::atomic<PromisciousModes> promiscuousMode{AcceptFromRemoteOnly};
  std::atomic<PINDEX> bufferSize{65535};

  mutable PCriticalSection addressMutex;  // guards the addresses of this class and its subclasses
  OpalTransportAddress interfaceAddress;

private:
  mutable PCriticalSection threadMutex;
  PThread* thread = nullptr;
};

// A transport over IP: the remote host and port.
class OpalTransportIP : public OpalTransport {
  PCLASSINFO(OpalTransportIP, OpalTransport);

public:
  OpalTransportAddress GetRemoteAddress() const override;
  BOOL SetRemoteAddress(const OpalTransportAddress& address) override;
  void GetRemoteIpAndPort(PIPSocket::Address& ip, WORD& port) const;

protected:
  OpalTransportIP(OpalTransportManager& manager, const PIPSocket::Address& binding, WORD port);
  virtual const char* GetProtoPrefix() const = 0;  // "udp", "tcp"

  PIPSocket::Address localBinding;  // as constructed; fixed
  WORD localBindPort;
  PIPSocket::Address remoteAddress;  // under addressMutex
  WORD remotePort = 0;
};

class OpalTransportUDP : public OpalTransportIP {
  PCLASSINFO(OpalTransportUDP, OpalTransportIP);

public:
  // Not yet bound: Connect binds one socket on `binding` (the any address: the interface that
  // the routing table picks for the remote address) and `port` (0: ports of the manager's UDP
  // range).
  OpalTransportUDP(OpalTransportManager& manager,
                   const PIPSocket::Address& binding = PIPSocket::Address::GetAny(), WORD port = 0);
  // Over a socket that a listener owns and reads, with one datagram it has read already.
  OpalTransportUDP(OpalTransportManager& manager, PUDPSocket& listenerSocket,
                   const PBYTEArray& datagram, const PIPSocket::Address& arrivedAt,
                   const PIPSocket::Address& sender, WORD senderPort);
  ~OpalTransportUDP() override;

  BOOL IsReliable() const override { return FALSE; }
  BOOL IsOpen() const override;
  PString GetName() const override;
  BOOL Close() override;
  BOOL Read(void* buf, PINDEX len) override;
  // Sends one datagram to the remote address.
  BOOL Write(const void* buf, PINDEX len) override;

  OpalTransportAddress GetLocalAddress() const override;
  BOOL SetLocalAddress(const OpalTransportAddress& address) override;
  // Without a NAT method for the remote address and without a local address given, the socket is
  // bound on the interface that the routing table picks for the remote address; where the host
  // has no route there, nothing is bound and Connect fails at once (HasNoRoute). Connected
  // again, the transport binds anew and puts the new socket in the old one's place (a read
  // waiting then goes on with it); a connect that fails leaves the transport closed.
  BOOL Connect() override;
  BOOL IsRouteChanged() const override;
  using OpalTransport::ReadPDU;
  BOOL ReadPDU(PBYTEArray& pdu, OpalTransportAddress& arrivedAt,
               OpalTransportAddress& sender) override;
  BOOL WriteTo(const void* buf, PINDEX len, const OpalTransportAddress& remote,
               const OpalTransportAddress& local = OpalTransportAddress()) override;

  // The number of sockets: 1 once connected (or made over a listener's socket), else 0.
  PINDEX GetSocketCount() const;
  // The NAT method whose socket the transport uses, null when none.
  PSafePtr<PNatMethod> GetNatMethod() const;

protected:
  const char* GetProtoPrefix() const override { return "udp"; }

private:
  BOOL BindOnRange(PUDPSocket& socket, const PIPSocket::Address& iface);
  // The steps of ReadPDU. The datagram the listener read for this transport, when it is still
  // there; one datagram of a socket that is ready (FALSE: none, interrupted set when the socket
  // was closed); whether the promiscuous mode takes a datagram of that sender.
  BOOL TakePreRead(PBYTEArray& pdu, OpalTransportAddress& arrivedAt, OpalTransportAddress& sender);
  BOOL ReadDatagram(PUDPSocket& from, std::vector<BYTE>& buffer, PIPSocket::Address& senderIp,
                    WORD& senderPort, BOOL& interrupted);
  BOOL AcceptSender(const PIPSocket::Address& senderIp, WORD senderPort);
  void UseSocket(const PSafePtr<PUDPSocket>& made);  // under the channel pointer write lock
  // Whether the socket sends from a local address: its own (ip, and port unless 0), or ip of the
  // host's interfaces when the socket is bound to every interface (viaAnyBinding).
  static BOOL SendsFrom(PUDPSocket& socket, const PIPSocket::Address& ip, WORD port,
                        BOOL& viaAnyBinding);
  BOOL SendOn(const PSafePtr<PUDPSocket>& socket, const void* buf, PINDEX len,
              const PIPSocket::Address& to, WORD toPort, const PIPSocket::Address& from);
  static OpalTransportAddress SocketAddress(PUDPSocket& socket,
                                            const PIPSocket::Address& anyReplacement);

  // Guarded by channelPointerMutex (read: use, write: change); it is also the indirect channel's
  // read and write channel.
  PSafePtr<PUDPSocket> socket;
  BOOL ownSockets = TRUE;
  // Bound on the interface that the routing table picked at Connect (not on a given address, not
  // a NAT method's or a listener's socket). Under channelPointerMutex.
  BOOL routed = FALSE;
  // Guarded by addressMutex.
  PIPSocket::Address sendFrom;  // interface to send from when the current socket is bound to any
  PBYTEArray preReadDatagram;
  BOOL hasPreRead = FALSE;
  PIPSocket::Address preReadLocal;
  PSafePtr<PSafeObject>
      natMethod;  // the PNatMethod that made the socket; under channelPointerMutex
};

class OpalTransportTCP : public OpalTransportIP {
  PCLASSINFO(OpalTransportTCP, OpalTransportIP);

public:
  OpalTransportTCP(OpalTransportManager& manager,
                   const PIPSocket::Address& binding = PIPSocket::Address::GetAny(), WORD port = 0);
  // Over a connection accepted by a listener (the transport owns the socket).
  OpalTransportTCP(OpalTransportManager& manager, PTCPSocket* acceptedSocket);
  ~OpalTransportTCP() override;

  BOOL IsReliable() const override { return TRUE; }
  // An end of stream is reported as a read error (NotOpen), so a reader can tell it from a message
  // that did not parse.
  BOOL Read(void* buf, PINDEX len) override;

  OpalTransportAddress GetLocalAddress() const override;
  BOOL SetLocalAddress(const OpalTransportAddress& address) override;
  BOOL Connect() override;
  using OpalTransport::ReadPDU;
  BOOL ReadPDU(PBYTEArray& pdu, OpalTransportAddress& arrivedAt,
               OpalTransportAddress& sender) override;
  BOOL WriteTo(const void* buf, PINDEX len, const OpalTransportAddress& remote,
               const OpalTransportAddress& local = OpalTransportAddress()) override;

protected:
  const char* GetProtoPrefix() const override { return "tcp"; }
};
