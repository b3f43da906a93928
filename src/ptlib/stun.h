// STUN (RFC 3489): the messages, the exchange of one request and its reply, and the client that
// classifies the NAT, learns the external address and makes mapped UDP sockets.
#pragma once

#include <atomic>
#include <iosfwd>
#include <mutex>

#include "ptlib/contain.h"
#include "ptlib/natmethod.h"
#include "ptlib/pstring.h"
#include "ptlib/ptime.h"
#include "ptlib/socket.h"

// A big-endian 16-bit field of a message on the wire.
struct PSTUNUInt16b {
  BYTE bytes[2];
  operator WORD() const { return WORD((bytes[0] << 8) | bytes[1]); }
  PSTUNUInt16b& operator=(WORD v) {
    bytes[0] = BYTE(v >> 8);
    bytes[1] = BYTE(v);
    return *this;
  }
};

// The views below lie over the bytes of a message: no virtual operations, no padding. A view is
// only handed out when all of its bytes lie within the bytes received.

struct PSTUNAttribute {
  enum Types : WORD {  // any 16-bit type an attribute may carry
    MAPPED_ADDRESS = 0x0001,
    RESPONSE_ADDRESS = 0x0002,
    CHANGE_REQUEST = 0x0003,
    SOURCE_ADDRESS = 0x0004,
    CHANGED_ADDRESS = 0x0005,
    USERNAME = 0x0006,
    PASSWORD = 0x0007,
    MESSAGE_INTEGRITY = 0x0008,
    ERROR_CODE = 0x0009,
    UNKNOWN_ATTRIBUTES = 0x000a,
    REFLECTED_FROM = 0x000b,
    MaxValidCode
  };

  PSTUNUInt16b type;
  PSTUNUInt16b length;  // bytes of value, not counting these 4

  const BYTE* GetValue() const { return reinterpret_cast<const BYTE*>(this) + 4; }
  // The attribute right after this one (no padding). Only meaningful within a checked walk.
  const PSTUNAttribute* GetNext() const {
    return reinterpret_cast<const PSTUNAttribute*>(GetValue() + WORD(length));
  }
  PINDEX GetTotalLength() const { return 4 + WORD(length); }

  static const char* GetTypeName(WORD type);
  PString AsString() const;
};

struct PSTUNAddressAttribute : PSTUNAttribute {
  BYTE pad;
  BYTE family;  // 1: IPv4
  PSTUNUInt16b port;
  BYTE ip[4];

  WORD GetPort() const { return port; }
  PIPSocket::Address GetIP() const { return PIPSocket::Address(ip[0], ip[1], ip[2], ip[3]); }
  BOOL IsValidAddrAttr(WORD checkType) const { return type == checkType && length == 8; }
};

struct PSTUNChangeRequest : PSTUNAttribute {
  enum { ChangeIPFlag = 0x04, ChangePortFlag = 0x02 };
  BYTE flags[4];

  PSTUNChangeRequest() { Initialise(); }
  PSTUNChangeRequest(bool changeIP, bool changePort) {
    Initialise();
    SetChangeIP(changeIP);
    SetChangePort(changePort);
  }
  void Initialise() {
    type = CHANGE_REQUEST;
    length = 4;
    flags[0] = flags[1] = flags[2] = flags[3] = 0;
  }
  bool GetChangeIP() const { return (flags[3] & ChangeIPFlag) != 0; }
  void SetChangeIP(bool on) {
    flags[3] = BYTE(on ? flags[3] | ChangeIPFlag : flags[3] & ~ChangeIPFlag);
  }
  bool GetChangePort() const { return (flags[3] & ChangePortFlag) != 0; }
  void SetChangePort(bool on) {
    flags[3] = BYTE(on ? flags[3] | ChangePortFlag : flags[3] & ~ChangePortFlag);
  }
  BOOL IsValid() const { return type == CHANGE_REQUEST && length == 4; }
};

struct PSTUNMessageIntegrity : PSTUNAttribute {
  BYTE hmac[20];
  BOOL IsValid() const { return type == MESSAGE_INTEGRITY && length == 20; }
};

struct PSTUNMessageHeader {
  PSTUNUInt16b msgType;
  PSTUNUInt16b msgLength;  // bytes of attributes after the header
  BYTE transactionId[16];

  PString AsString() const;
};

static_assert(sizeof(PSTUNAttribute) == 4 && sizeof(PSTUNAddressAttribute) == 12 &&
                  sizeof(PSTUNChangeRequest) == 8 && sizeof(PSTUNMessageIntegrity) == 24 &&
                  sizeof(PSTUNMessageHeader) == 20,
              "STUN views must have no padding");

std::ostream& operator<<(std::ostream& strm, const PSTUNMessageHeader& header);
std::ostream& operator<<(std::ostream& strm, const PSTUNAttribute& attribute);

class PSTUNMessage : public PBYTEArray {
  PCLASSINFO(PSTUNMessage, PBYTEArray);

public:
  enum MsgType : WORD {  // any 16-bit type a message may carry
    BindingRequest = 0x0001,
    BindingResponse = 0x0101,
    BindingError = 0x0111,
    SharedSecretRequest = 0x0002,
    SharedSecretResponse = 0x0102,
    SharedSecretError = 0x0112,
  };
  enum { HeaderSize = 20, MaxDatagram = 1000 };

  // An empty message (for replies).
  PSTUNMessage();
  // A header of the type with no attributes; without an ID, 16 random bytes.
  explicit PSTUNMessage(MsgType type, const BYTE* transactionId = nullptr);
  // The received bytes as they are.
  PSTUNMessage(const BYTE* data, PINDEX size);

  // Null when fewer than 20 bytes are held.
  const PSTUNMessageHeader* GetHeader() const;
  WORD GetType() const;    // 0 without a header
  WORD GetLength() const;  // Message Length; 0 without a header

  void AddAttribute(const PSTUNAttribute& attribute);
  void SetAttribute(const PSTUNAttribute& attribute);
  // The first attribute, when the attributes form a chain that lies within the bytes held and
  // adds up to Message Length; otherwise null.
  const PSTUNAttribute* GetFirstAttribute() const;
  const PSTUNAttribute* FindAttribute(WORD type) const;
  // A whole header whose attribute lengths add up to Message Length.
  BOOL Validate() const;

  BOOL Read(PUDPSocket& socket);
  BOOL Write(PUDPSocket& socket) const;
  // Sends the request and takes the first valid reply with its transaction ID, trying up to
  // `attempts` times; this message receives the reply.
  BOOL Poll(PUDPSocket& socket, const PSTUNMessage& request, int attempts);

  // As Poll, but counts only a Binding Response whose source passes `acceptSource`.
  typedef bool (*SourceCheck)(const PIPSocket::Address& addr, WORD port, const void* context);
  BOOL PollFrom(PUDPSocket& socket, const PSTUNMessage& request, int attempts,
                SourceCheck acceptSource, const void* context);

  void PrintOn(std::ostream& strm) const override;
};

// ---------------------------------------------------------------------------------------------

class PSTUNUDPSocket : public PUDPSocket {
  PCLASSINFO(PSTUNUDPSocket, PUDPSocket);

public:
  PSTUNUDPSocket();

  // The external address and the port field once the external address is set; else the real
  // local address.
  BOOL GetLocalAddress(PIPSocket::Address& addr) override;
  BOOL GetLocalAddress(PIPSocket::Address& addr, WORD& port) override;

  void SetExternalAddress(const PIPSocket::Address& addr) { externalIP = addr; }
  const PIPSocket::Address& GetExternalAddress() const { return externalIP; }

protected:
  PIPSocket::Address externalIP;
};

// The server may be given by name: the name goes to the process's resolver (ptlib/resolver.h)
// when the server is set, and each exchange with the server takes the address found for it,
// waiting on its own thread for the look-up when the answer is not kept (nothing here looks a
// name up while the server is only being set). The exchanges wait for the server's replies, up to
// pollRetries times replyTimeout each: they run only where a request waits for their answer,
// never where nothing may wait on the network; the Known functions answer from what was learned.
class PSTUNClient : public PNatMethod {
  PCLASSINFO(PSTUNClient, PNatMethod);

public:
  enum { DefaultPort = 3478 };

  PSTUNClient(const PString& server, WORD portBase = 0, WORD portMax = 0, WORD portPairBase = 0,
              WORD portPairMax = 0);
  ~PSTUNClient() override;

  // "host" or "host:port" (a port number or a udp service name). FALSE for an unusable text (no
  // host, port 0); a name is looked up later (its look-up begins now), and TRUE.
  BOOL SetServer(const PString& server);

  NatTypes GetNatType(BOOL force = FALSE) override;
  BOOL GetExternalAddress(PIPSocket::Address& externalAddress,
                          const PTimeInterval& maxAge = PTimeInterval(1000)) override;
  BOOL CreateSocket(PUDPSocket*& socket,
                    const PIPSocket::Address& binding = PIPSocket::Address::GetAny(),
                    WORD localPort = 0) override;
  BOOL CreateSocketPair(PUDPSocket*& socket1, PUDPSocket*& socket2,
                        const PIPSocket::Address& binding = PIPSocket::Address::GetAny()) override;
  BOOL IsAvailable() override;
  BOOL IsKnownAvailable() override;
  BOOL GetKnownExternalAddress(PIPSocket::Address& address, PTimeInterval& age) override;
  PString GetName() const override { return "STUN"; }

protected:
  // A socket of the range, its replies awaited replyTimeout, sending to the server's address as
  // last found.
  BOOL OpenSocket(PUDPSocket& socket, PortInfo& portInfo, const PIPSocket::Address& binding);
  // The server's address for an exchange: its name looked up, or the kept answer (this thread
  // waits for a look-up under way). FALSE, with a trace line, when the name is not found.
  BOOL FindServer(PIPSocket::Address& address);
  PIPSocket::Address GetServerAddress() const;
  NatTypes FindNatType();
  NatTypes GetRememberedNatType() const;
  void RememberNatType(NatTypes type);

  std::atomic<WORD> serverPort;
  PTimeInterval replyTimeout;
  int pollRetries;
  int numSocketsForPairing;

private:
  mutable PCriticalSection serverMutex;  // guards the server's name and address
  PString serverName;                    // as given; an address written as one needs no look-up
  PIPSocket::Address serverAddress;

  mutable std::mutex resultMutex;  // guards the three results below
  NatTypes natType;
  PIPSocket::Address cachedExternalAddress;
  PTime timeAddressObtained;
};
