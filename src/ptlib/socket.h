// Sockets (IPv4 only): the socket base, IP addresses and the host's interfaces, UDP and TCP.
#pragma once

#include <mutex>
#include <vector>

#include "ptlib/channel.h"

class PSocket : public PChannel {
  PCLASSINFO(PSocket, PChannel);

public:
  // CanReuseAddress sets SO_REUSEADDR before binding; AddressIsExclusive sets nothing, so a
  // second socket on the same address and port fails.
  enum Reusability { CanReuseAddress, AddressIsExclusive };

  ~PSocket() override;

  // Opens the socket bound to every interface on `port` (0: a free port the system picks).
  virtual BOOL Listen(unsigned queueSize = 5, WORD port = 0,
                      Reusability reuse = AddressIsExclusive) = 0;

  // The port field: the bound port after Listen (a subclass may report another).
  WORD GetPort() const { return port; }
  void SetPort(WORD newPort) { port = newPort; }

  BOOL Shutdown(ShutdownValue option) override;
  // Socket options; without a level, of the socket level (SOL_SOCKET).
  BOOL SetOption(int option, int value);
  BOOL SetOption(int option, int value, int level);
  BOOL GetOption(int option, int& value);
  BOOL GetOption(int option, int& value, int level);

  // A port number given as digits, or the system's port of a service name for the protocol
  // ("udp", "tcp"); 0 when the name is unknown.
  static WORD GetPortByService(const char* protocol, const PString& service);
  WORD GetPortByService(const PString& service) const;
  virtual const char* GetProtocolName() const = 0;

  // Waits until one of two sockets has something to read (or an error to report), within the
  // time-out: NoError with the flags telling which; Timeout; NotOpen, or Interrupted when either
  // is closed meanwhile or `alsoWake`, a descriptor the caller owns, becomes readable.
  static Errors Select(PSocket& first, PSocket& second, BOOL& firstReady, BOOL& secondReady,
                       const PTimeInterval& timeout = PMaxTimeInterval, int alsoWake = -1);

protected:
  PSocket() = default;
  // Makes the descriptor (non-blocking, closed on exec) and takes it as the channel's handle.
  BOOL OpenSocket(int type);
  // Takes the next connection waiting on `listener` (within its read time-out) as this socket.
  BOOL AcceptFrom(PSocket& listener);

  WORD port = 0;
};

class PIPSocket : public PSocket {
  PCLASSINFO(PIPSocket, PSocket);

public:
  // An IPv4 address. The unset address is 0.0.0.0.
  class Address : public PObject {
    PCLASSINFO(Address, PObject);

  public:
    Address() = default;
    Address(BYTE b1, BYTE b2, BYTE b3, BYTE b4);
    // Dotted text "a.b.c.d" (also within brackets); anything else gives 0.0.0.0.
    Address(const PString& dotted);
    // From the four bytes of an address in network order (as in struct in_addr).
    static Address FromNetworkOrder(DWORD networkOrder);
    DWORD GetNetworkOrder() const { return addr_; }

    static Address GetAny() { return Address(); }
    static Address GetLoopback() { return Address(127, 0, 0, 1); }
    static Address GetBroadcast() { return Address(255, 255, 255, 255); }

    PString AsString() const;
    BOOL FromString(const PString& dotted);
    // Set, and neither 0.0.0.0 nor 255.255.255.255.
    BOOL IsValid() const;
    BOOL IsAny() const { return addr_ == 0; }
    BOOL IsLoopback() const { return (*this)[0] == 127; }
    BOOL IsBroadcast() const { return addr_ == 0xffffffffu; }
    // 10/8, 172.16/12 and 192.168/16.
    BOOL IsRFC1918() const;
    BYTE operator[](PINDEX i) const;  // 0 is the first byte of the dotted form

    Comparison Compare(const PObject& obj) const override;
    PObject* Clone() const override { return new Address(*this); }
    void PrintOn(std::ostream& strm) const override;
    bool operator==(const Address& a) const { return addr_ == a.addr_; }
    bool operator!=(const Address& a) const { return addr_ != a.addr_; }

  private:
    DWORD addr_ = 0;  // network order
  };

  // One interface of the host.
  class InterfaceEntry : public PObject {
    PCLASSINFO(InterfaceEntry, PObject);

  public:
    InterfaceEntry() = default;
    InterfaceEntry(const PString& name, const Address& address, const Address& netmask)
        : name_(name), address_(address), netmask_(netmask) {}
    const PString& GetName() const { return name_; }
    const Address& GetAddress() const { return address_; }
    const Address& GetNetMask() const { return netmask_; }
    void PrintOn(std::ostream& strm) const override;  // "address <name>"

  private:
    PString name_;
    Address address_, netmask_;
  };

  class InterfaceTable : public PObject {
    PCLASSINFO(InterfaceTable, PObject);

  public:
    PINDEX GetSize() const { return PINDEX(entries_.size()); }
    BOOL IsEmpty() const { return entries_.empty(); }
    const InterfaceEntry& operator[](PINDEX i) const { return entries_[size_t(i)]; }
    void Append(const InterfaceEntry& e) { entries_.push_back(e); }
    void RemoveAll() { entries_.clear(); }
    std::vector<InterfaceEntry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<InterfaceEntry>::const_iterator end() const { return entries_.end(); }

  private:
    std::vector<InterfaceEntry> entries_;
  };

  ~PIPSocket() override;

  PString GetName() const override;  // "local address:port", or "" while closed

  BOOL Listen(unsigned queueSize = 5, WORD port = 0,
              Reusability reuse = AddressIsExclusive) override;
  // Binds to one interface (or every one for 0.0.0.0).
  virtual BOOL Listen(const Address& bind, unsigned queueSize = 5, WORD port = 0,
                      Reusability reuse = AddressIsExclusive) = 0;

  // The address and port that the socket is bound to.
  virtual BOOL GetLocalAddress(Address& addr);
  virtual BOOL GetLocalAddress(Address& addr, WORD& port);
  BOOL GetPeerAddress(Address& addr);
  BOOL GetPeerAddress(Address& addr, WORD& port);

  // The host's name, and its own address: the address its name resolves to unless that is a
  // loopback address, else the first interface that is up and not loopback, else 127.0.0.1.
  static PString GetHostName();
  static BOOL GetHostAddress(Address& addr);
  // A dotted address (brackets allowed) or a name looked up for an IPv4 address.
  static BOOL GetHostAddress(const PString& hostname, Address& addr);
  // The interfaces with an IPv4 address (only those that are up unless includeDown).
  static BOOL GetInterfaceTable(InterfaceTable& table, BOOL includeDown = FALSE);
  // True when the name or address is this host: a loopback address, one of the interfaces'
  // addresses or the host's own name.
  static BOOL IsLocalHost(const PString& hostname);
  // The local address that the routing table picks for datagrams to destination:port, as
  // `ip route get` names it (src), asked of the kernel without sending anything (a UDP socket
  // connected there and read back). 0, or the system's error number where the host has no route
  // there: ENETUNREACH (no route at all), EHOSTUNREACH, EACCES or EINVAL (a route of type
  // unreachable, prohibit or blackhole).
  static int GetRouteSource(const Address& destination, WORD port, Address& source);

protected:
  PIPSocket() = default;
  BOOL BindSocket(int type, const Address& bind, WORD port, Reusability reuse);
};

class PUDPSocket : public PIPSocket {
  PCLASSINFO(PUDPSocket, PIPSocket);

public:
  // The socket is never connected: it takes datagrams from any sender and sends to the send
  // address (or to the address given to WriteTo).
  explicit PUDPSocket(WORD port = 0);
  ~PUDPSocket() override;

  const char* GetProtocolName() const override { return "udp"; }
  BOOL Listen(const Address& bind, unsigned queueSize = 5, WORD port = 0,
              Reusability reuse = AddressIsExclusive) override;
  using PIPSocket::Listen;

  // One datagram; a datagram longer than len is cut (BufferTooSmall in the read group).
  BOOL ReadFrom(void* buf, PINDEX len, Address& addr, WORD& port);
  // What is queued now, up to `count` datagrams in one system call, never waiting (for a reader
  // that waits on the socket itself: a burst costs one call, not one per datagram and one more
  // to learn the queue is empty). Each slot gets its datagram's size, sender and whether it was
  // cut to the slot's buffer. Returns how many slots were filled: 0 when nothing was queued
  // (Timeout in the read group) or on an error (in the read group). The sender of the last one
  // is remembered; the local address at which they arrived is not asked for. With SO_TIMESTAMPNS
  // set on the socket, each slot also gets the time the datagram reached it.
  struct Datagram {
    BYTE* buffer = nullptr;
    PINDEX capacity = 0;
    PINDEX size = 0;
    Address from;
    WORD port = 0;
    bool truncated = false;
    PInt64 arrivalNs = 0;  // system (wall) clock, nanoseconds since 1970; 0 when not known
  };
  PINDEX ReadQueued(Datagram* slots, PINDEX count);
  // Waits until a datagram is queued: NoError, else Timeout, NotOpen, Interrupted (the socket
  // closed, or `alsoWake`, a descriptor the caller owns, became readable) or the system's error.
  // The result is this wait's own: other threads may take from the socket meanwhile, and the
  // socket's last read error is left to them.
  Errors WaitQueued(PInt64 timeoutMs, int alsoWake = -1);
  using PIPSocket::ReadFrom;  // the stream form of PObject
  // Sends one datagram; a valid `from` sends it from that local address (the socket being bound
  // to every interface).
  BOOL WriteTo(const void* buf, PINDEX len, const Address& addr, WORD port,
               const Address& from = Address());

  BOOL Read(void* buf, PINDEX len) override;         // ReadFrom, remembering the sender
  BOOL Write(const void* buf, PINDEX len) override;  // WriteTo the send address

  void SetSendAddress(const Address& addr, WORD port);
  void GetSendAddress(Address& addr, WORD& port) const;
  // The sender of the last datagram read.
  void GetLastReceiveAddress(Address& addr, WORD& port) const;
  // The local address at which the last datagram arrived.
  Address GetLastReceiveLocalAddress() const;
  // The local address that Write sends from (unset: the system chooses).
  void SetSendFromAddress(const Address& from);

protected:
  mutable std::mutex addressMutex;  // guards the addresses below
  Address sendAddress;
  WORD sendPort = 0;
  Address sendFrom;
  Address lastReceiveAddress;
  WORD lastReceivePort = 0;
  Address lastReceiveLocalAddress;
};

class PTCPSocket : public PIPSocket {
  PCLASSINFO(PTCPSocket, PIPSocket);

public:
  explicit PTCPSocket(WORD port = 0);
  ~PTCPSocket() override;

  const char* GetProtocolName() const override { return "tcp"; }
  BOOL Listen(const Address& bind, unsigned queueSize = 5, WORD port = 0,
              Reusability reuse = AddressIsExclusive) override;
  using PIPSocket::Listen;

  // Connects to the address (or name) at the port field, within the read time-out.
  BOOL Connect(const PString& host);
  BOOL Connect(const Address& addr);
  BOOL Connect(const Address& iface, const Address& addr);
  // Takes the next connection of a listening socket, within the listener's read time-out.
  BOOL Accept(PSocket& listener);

  BOOL Write(const void* buf, PINDEX len) override;  // sends without SIGPIPE

protected:
  // Connects the socket, already open (and bound, if it is to be), to addr at the port field
  // within the read time-out; closes it when that fails.
  BOOL ConnectOpenSocket(const Address& addr);
};
