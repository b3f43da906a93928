// STUN (RFC 3489) messages and client.
#include "ptlib/stun.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "ptlib/ptrace.h"
#include "ptlib/random.h"
#include "ptlib/resolver.h"

namespace {

// Writes two uppercase digits per byte, high nibble first, so the bytes 0x0A 0xF3 become "0AF3". A
// count of 0 gives an empty string.
PString HexBytes(const BYTE* data, PINDEX count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size_t(count) * 2);
  for (PINDEX i = 0; i < count; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0x0f];
  }
  return PString(text.c_str());
}

// Takes the raw 16-bit value, since a received message may carry a type outside the enum; such a
// type gets "UNKNOWN" here and its number is printed beside it by the caller.
const char* MessageTypeName(WORD type) {
  switch (type) {
    case PSTUNMessage::BindingRequest: return "BindingRequest";
    case PSTUNMessage::BindingResponse: return "BindingResponse";
    case PSTUNMessage::BindingError: return "BindingError";
    case PSTUNMessage::SharedSecretRequest: return "SharedSecretRequest";
    case PSTUNMessage::SharedSecretResponse: return "SharedSecretResponse";
    case PSTUNMessage::SharedSecretError: return "SharedSecretError";
    default: return "UNKNOWN";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Text forms

const char* PSTUNAttribute::GetTypeName(WORD type) {
  // Indexed by the attribute's code, so the order must follow the enum; code 0 has no enumerator
  // and takes the first "UNKNOWN". MaxValidCode is 12, one past REFLECTED_FROM. A code added to
  // the enum without a name here would leave a null pointer at the end of the table.
  static const char* const names[MaxValidCode] = {
      "UNKNOWN",           "MAPPED_ADDRESS",  "RESPONSE_ADDRESS",   "CHANGE_REQUEST",
      "SOURCE_ADDRESS",    "CHANGED_ADDRESS", "USERNAME",           "PASSWORD",
      "MESSAGE_INTEGRITY", "ERROR_CODE",      "UNKNOWN_ATTRIBUTES", "REFLECTED_FROM",
  };
  return type < MaxValidCode ? names[type] : "UNKNOWN";
}

// The caller guarantees that all Length bytes of the value lie within the message.
PString PSTUNAttribute::AsString() const {
  // Stays empty when an attribute's length does not fit its type, so a malformed attribute still
  // prints its name and code, with no value.
  PString value;
  WORD t = type;
  switch (t) {
    case MAPPED_ADDRESS:
    case RESPONSE_ADDRESS:
    case SOURCE_ADDRESS:
    case CHANGED_ADDRESS:
    case REFLECTED_FROM: {
      // The cast only changes the view. IsValidAddrAttr requires a length of 8 before the port and
      // IP bytes are read, so a shorter attribute is not read past its end. The cases below follow
      // the same order: check, then read.
      const auto* addr = static_cast<const PSTUNAddressAttribute*>(this);
      if (addr->IsValidAddrAttr(t))
        value = addr->GetIP().AsString() + psprintf(":%u", unsigned(addr->GetPort()));
      break;
    }
    case CHANGE_REQUEST: {
      const auto* change = static_cast<const PSTUNChangeRequest*>(this);
      if (change->IsValid())
        value = psprintf("Change Ip: %s, Change Port: %s", change->GetChangeIP() ? "YES" : "NO",
                         change->GetChangePort() ? "YES" : "NO");
      break;
    }
    case MESSAGE_INTEGRITY: {
      const auto* integrity = static_cast<const PSTUNMessageIntegrity*>(this);
      if (integrity->IsValid())
        value = HexBytes(integrity->hmac, 20);
      break;
    }
    case USERNAME:
    case ERROR_CODE:
    case UNKNOWN_ATTRIBUTES: value = HexBytes(GetValue(), WORD(length)); break;
    default:  // PASSWORD is never shown; other types have no text
      break;
  }
  return psprintf("Attribute: %s (0x%04X),\tValue: %s", GetTypeName(t), unsigned(t), value.c_str());
}

PString PSTUNMessageHeader::AsString() const {
  // The conversion to WORD turns the two big-endian bytes into a host number once, for both the
  // name and the hexadecimal form.
  WORD t = msgType;
  return psprintf("MessageType: %s (0x%04X), Transaction ID: %s", MessageTypeName(t), unsigned(t),
                  HexBytes(transactionId, 16).c_str());
}

std::ostream& operator<<(std::ostream& strm, const PSTUNMessageHeader& header) {
  return strm << header.AsString();
}

std::ostream& operator<<(std::ostream& strm, const PSTUNAttribute& attribute) {
  return strm << attribute.AsString();
}

// ---------------------------------------------------------------------------------------------
// PSTUNMessage

PSTUNMessage::PSTUNMessage() = default;

// Builds the 20 header bytes in place. The transaction ID set here is what PollFrom later compares
// with a reply's, so each request that needs its own answers must be constructed anew rather than
// reused.
PSTUNMessage::PSTUNMessage(MsgType type, const BYTE* transactionId)
    : PBYTEArray(PINDEX(HeaderSize)) {
  auto* header = reinterpret_cast<PSTUNMessageHeader*>(GetPointer());
  // Assigning through PSTUNUInt16b writes the high byte first: BindingResponse, 0x0101, and
  // BindingError, 0x0111, go out as 01 01 and 01 11 whatever the host's byte order.
  header->msgType = WORD(type);
  header->msgLength = 0;
  if (transactionId != nullptr)
    std::memcpy(header->transactionId, transactionId, 16);
  else {
    for (BYTE& b : header->transactionId)
      b = BYTE(PRandom::Number() & 0xff);
  }
}

// Nothing is checked here. Short or inconsistent bytes show up later, as FALSE from Validate or
// null from GetHeader and GetFirstAttribute.
PSTUNMessage::PSTUNMessage(const BYTE* data, PINDEX size) : PBYTEArray(data, size) {}

// The result points into this message's own bytes, so fetch it again after anything that resizes
// the message, such as AddAttribute or Read.
const PSTUNMessageHeader* PSTUNMessage::GetHeader() const {
  if (GetSize() < HeaderSize)
    return nullptr;
  return reinterpret_cast<const PSTUNMessageHeader*>(PBYTEArray::GetPointer());
}

WORD PSTUNMessage::GetType() const {
  const PSTUNMessageHeader* header = GetHeader();
  return header != nullptr ? WORD(header->msgType) : WORD(0);
}

WORD PSTUNMessage::GetLength() const {
  const PSTUNMessageHeader* header = GetHeader();
  return header != nullptr ? WORD(header->msgLength) : WORD(0);
}

// Appends at the end given by Message Length and then raises that length. For a fresh request and
// an 8-byte change request, the array grows from 20 to 28 bytes, the attribute lands at offset 20
// and Message Length becomes 8.
void PSTUNMessage::AddAttribute(const PSTUNAttribute& attribute) {
  if (GetSize() < HeaderSize)
    SetSize(HeaderSize);
  // The end of the chain comes from Message Length, not from the array's size, so bytes held
  // beyond the declared attributes are overwritten or cut off rather than kept in between.
  PINDEX oldLength = GetLength();
  PINDEX attrLength = attribute.GetTotalLength();
  PINDEX newLength = oldLength + attrLength;
  SetSize(HeaderSize + newLength);
  // Taken after SetSize, because growing the array may move its bytes.
  BYTE* data = GetPointer();
  // Copies the attribute header and the value that follows it in memory. The length field must
  // therefore match the real object: a PSTUNChangeRequest has length 4, total 8, which is its
  // size. A bare PSTUNAttribute with a non-zero length would be read past its end.
  std::memcpy(data + HeaderSize + oldLength, &attribute, size_t(attrLength));
  reinterpret_cast<PSTUNMessageHeader*>(data)->msgLength = WORD(newLength);
}

// An attribute of the same type that is already present stays as it is; its value is not replaced.
void PSTUNMessage::SetAttribute(const PSTUNAttribute& attribute) {
  if (FindAttribute(attribute.type) == nullptr)
    AddAttribute(attribute);
}

const PSTUNAttribute* PSTUNMessage::GetFirstAttribute() const {
  // No attribute is looked at unless a whole attribute header arrived and Message Length has
  // room for one.
  PINDEX size = GetSize();
  if (size < HeaderSize + 4)
    return nullptr;
  PINDEX remaining = GetLength();
  if (remaining < 4)
    return nullptr;

  const BYTE* data = PBYTEArray::GetPointer();
  const auto* first = reinterpret_cast<const PSTUNAttribute*>(data + HeaderSize);
  // A first attribute with a code of 12 or more rejects the whole message, while the codes of
  // later attributes are not checked. The length test here is only a coarse one; the walk below
  // does the exact check.
  if (PINDEX(WORD(first->length)) > size || WORD(first->type) >= PSTUNAttribute::MaxValidCode)
    return nullptr;

  PINDEX offset = HeaderSize;
  // Follows the chain by lengths alone. With 40 bytes held, Message Length 20 and attributes of 12
  // and 8 bytes, remaining goes 20, 8, 0 while offset goes 20, 32, 40, and the chain is accepted.
  // Each step takes at least 4 bytes, so the loop ends even for attributes with no value.
  while (remaining > 0) {
    // The four header bytes must be present before the length in them may be read.
    if (offset + 4 > size)
      break;
    const auto* attr = reinterpret_cast<const PSTUNAttribute*>(data + offset);
    PINDEX total = attr->GetTotalLength();
    // An attribute must fit both the bytes received and what is left of Message Length. If Message
    // Length says 8 and the attribute takes 12, the loop stops with 8 remaining and the result is
    // null.
    if (offset + total > size || remaining < total)
      break;
    remaining -= total;
    offset += total;
  }
  // Every early break leaves a remainder, so zero means the lengths added up exactly. Bytes
  // received after the end of the chain do not matter.
  return remaining == 0 ? first : nullptr;
}

const PSTUNAttribute* PSTUNMessage::FindAttribute(WORD type) const {
  // A first attribute means the whole chain lies within the bytes and adds up to Message Length.
  const PSTUNAttribute* attr = GetFirstAttribute();
  if (attr == nullptr)
    return nullptr;
  const BYTE* data = PBYTEArray::GetPointer();
  PINDEX end = HeaderSize + GetLength();
  PINDEX offset = HeaderSize;
  // No bounds checks are needed in this loop, because GetFirstAttribute has already walked the
  // same chain. Of several attributes of one type the first is returned, as a pointer into this
  // message's bytes.
  while (offset < end) {
    attr = reinterpret_cast<const PSTUNAttribute*>(data + offset);
    if (WORD(attr->type) == type)
      return attr;
    offset += attr->GetTotalLength();
  }
  return nullptr;
}

BOOL PSTUNMessage::Validate() const {
  if (GetSize() < HeaderSize)
    return FALSE;
  // A message without attributes is valid but needs its own case, since GetFirstAttribute returns
  // null for it just as it does for a broken chain.
  if (GetLength() == 0)
    return TRUE;
  return GetFirstAttribute() != nullptr;
}

BOOL PSTUNMessage::Read(PUDPSocket& socket) {
  BYTE buffer[MaxDatagram];
  if (!socket.Read(buffer, sizeof buffer)) {
    // Emptied so that a reply kept from an earlier read cannot pass for a new one.
    SetSize(0);
    return FALSE;
  }
  // The cap keeps the copy below within the buffer, whatever count the socket reports.
  PINDEX count = std::min<PINDEX>(socket.GetLastReadCount(), MaxDatagram);
  SetSize(count);
  // An empty datagram still counts as a successful read; the message is then empty and Validate
  // turns it down.
  if (count > 0)
    std::memcpy(GetPointer(), buffer, size_t(count));
  return TRUE;
}

// Sends the header and the attributes counted by Message Length. Bytes held beyond them are left
// out, and taking the smaller of the two counts keeps the write within the bytes held.
BOOL PSTUNMessage::Write(PUDPSocket& socket) const {
  PINDEX count = std::min<PINDEX>(GetSize(), HeaderSize + GetLength());
  return socket.Write(PBYTEArray::GetPointer(), count);
}

// Without a source check a reply of any type is taken once its ID matches, a Binding Error
// included. Callers therefore still have to look for the mapped address after TRUE.
BOOL PSTUNMessage::Poll(PUDPSocket& socket, const PSTUNMessage& request, int attempts) {
  return PollFrom(socket, request, attempts, nullptr, nullptr);
}

// Each attempt sends the request once and reads at most one datagram. A timeout, an invalid
// message, a foreign ID or a wrong source uses up the attempt, and the same request goes out
// again. The socket must already have its send address and read timeout, which OpenSocket sets;
// without a timeout a lost reply could hold the thread here.
BOOL PSTUNMessage::PollFrom(PUDPSocket& socket, const PSTUNMessage& request, int attempts,
                            SourceCheck acceptSource, const void* context) {
  const PSTUNMessageHeader* sent = request.GetHeader();
  if (sent == nullptr)
    return FALSE;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // A failed write ends the exchange at once instead of using the remaining attempts.
    // FindNatType tells this case from silence by the socket's last write error.
    if (!request.Write(socket))
      return FALSE;
    if (!Read(socket))
      continue;
    if (!Validate()) {
      PTRACE(4, "STUN\tInvalid reply of " << GetSize() << " bytes dropped");
      continue;
    }
    // Validate has passed, so GetHeader is not null here. All attempts share one ID, so a late
    // answer to the first sending still counts during the second, while a late answer to an
    // earlier test on the same socket is dropped.
    if (std::memcmp(GetHeader()->transactionId, sent->transactionId, 16) != 0) {
      PTRACE(4, "STUN\tReply with another transaction ID dropped");
      continue;
    }
    if (acceptSource == nullptr)
      return TRUE;
    // Must be asked before the next read, as it gives the sender of the last datagram received.
    PIPSocket::Address from;
    WORD fromPort = 0;
    socket.GetLastReceiveAddress(from, fromPort);
    if (GetType() == BindingResponse && acceptSource(from, fromPort, context))
      return TRUE;
    PTRACE(4, "STUN\tReply of type " << psprintf("0x%04X", unsigned(GetType())) << " from " << from
                                     << ':' << fromPort << " not counted");
  }
  // After a failure this message may still hold the last reply that was turned down, so its
  // contents are meaningful only when the result is TRUE.
  return FALSE;
}

void PSTUNMessage::PrintOn(std::ostream& strm) const {
  const PSTUNMessageHeader* header = GetHeader();
  if (header == nullptr) {
    strm << "<< EMPTY >>";
    return;
  }
  strm << "\tSTUN " << header->AsString() << '\n';

  // Only attributes that lie wholly within both Message Length and the bytes held.
  const BYTE* data = PBYTEArray::GetPointer();
  // Walks the bytes itself instead of using GetFirstAttribute, so a message with a broken chain
  // still shows the attributes before the break.
  PINDEX limit = std::min<PINDEX>(GetSize(), HeaderSize + GetLength());
  PINDEX offset = HeaderSize;
  bool first = true;
  while (offset + 4 <= limit) {
    const auto* attr = reinterpret_cast<const PSTUNAttribute*>(data + offset);
    PINDEX total = attr->GetTotalLength();
    // Keeps the promise AsString depends on: the whole value lies within the message.
    if (offset + total > limit)
      break;
    if (first)
      strm << "\tAttributes:\n";
    // The heading appears before the first printable attribute, and not at all when there is none.
    first = false;
    strm << "\t\t" << attr->AsString() << '\n';
    offset += total;
  }
}

// ---------------------------------------------------------------------------------------------
// PSTUNUDPSocket

PSTUNUDPSocket::PSTUNUDPSocket() = default;

BOOL PSTUNUDPSocket::GetLocalAddress(PIPSocket::Address& addr) {
  WORD p;
  return GetLocalAddress(addr, p);
}

BOOL PSTUNUDPSocket::GetLocalAddress(PIPSocket::Address& addr, WORD& localPort) {
  // An unset external address, the "any" address, means the socket has not been mapped yet and the
  // base class answers with the real binding.
  if (externalIP.IsAny())
    return PUDPSocket::GetLocalAddress(addr, localPort);
  addr = externalIP;
  // This is the port field, which CreateSocket and CreateSocketPair set to the mapped port; it
  // need not be the port the socket is bound to on this machine.
  localPort = port;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// PSTUNClient

namespace {

// One attempt of making a socket pair: the socket, its request and its reply.
class PSTUNRequestBundle : public PObject {
  PCLASSINFO(PSTUNRequestBundle, PObject);

public:
  // Takes ownership of the socket. Each bundle makes its own request, and so has its own random
  // transaction ID.
  explicit PSTUNRequestBundle(PSTUNUDPSocket* s)
      : socket(s), request(new PSTUNMessage(PSTUNMessage::BindingRequest)),
        response(new PSTUNMessage) {
    request->AddAttribute(PSTUNChangeRequest(false, false));
  }
  // The socket is null here when CreateSocketPair has handed it to its caller, and deleting null
  // does nothing.
  ~PSTUNRequestBundle() override {
    delete socket;
    delete request;
    delete response;
  }
  // A copy would delete the same three objects a second time.
  PSTUNRequestBundle(const PSTUNRequestBundle&) = delete;
  PSTUNRequestBundle& operator=(const PSTUNRequestBundle&) = delete;

  PSTUNUDPSocket* socket;
  PSTUNMessage* request;
  PSTUNMessage* response;
};

// Where the answers of the classification tests must come from (RFC 3489, 10.1): test II from
// the other address and port, test III from the same address and the other port.
struct ExpectedSource {
  PIPSocket::Address serverIP;
  WORD serverPort;
  bool changedKnown;
  PIPSocket::Address changedIP;
  WORD changedPort;
};

// Both parts must differ from the server asked. If A:3478 was asked, A:3479 and B:3478 are refused
// and B:3479 passes, provided that CHANGED_ADDRESS was absent or named exactly B:3479.
bool FromChangedAddressAndPort(const PIPSocket::Address& addr, WORD port, const void* context) {
  const auto* e = static_cast<const ExpectedSource*>(context);
  if (addr == e->serverIP || port == e->serverPort)
    return false;
  return !e->changedKnown || (addr == e->changedIP && port == e->changedPort);
}

// The address must be the one asked and the port another. After asking A:3478, A:3479 passes if
// the announced changed port is 3479 or unknown; the announced changed address plays no part.
bool FromChangedPort(const PIPSocket::Address& addr, WORD port, const void* context) {
  const auto* e = static_cast<const ExpectedSource*>(context);
  if (addr != e->serverIP || port == e->serverPort)
    return false;
  return !e->changedKnown || port == e->changedPort;
}

// Only the first attribute of the type is considered; if its length is not 8 the result is null,
// even when a good one follows. The pointer is good only as long as the message is unchanged.
const PSTUNAddressAttribute* FindAddress(const PSTUNMessage& message, WORD type) {
  const auto* attr = static_cast<const PSTUNAddressAttribute*>(message.FindAttribute(type));
  if (attr == nullptr || !attr->IsValidAddrAttr(type))
    return nullptr;
  return attr;
}

// When the interface table cannot be read the answer is false, so FindNatType goes on as if the
// mapped address belonged to a NAT.
bool IsOwnAddress(const PIPSocket::Address& addr) {
  if (addr.IsLoopback())
    return true;
  PIPSocket::InterfaceTable table;
  if (!PIPSocket::GetInterfaceTable(table, TRUE))
    return false;
  for (const PIPSocket::InterfaceEntry& entry : table)
    if (entry.GetAddress() == addr)
      return true;
  return false;
}

}  // namespace

// The default port must be in place before SetServer runs, since SetServer writes the port only
// when the text has a colon. Starting with UnknownNat makes the first GetNatType run the tests.
PSTUNClient::PSTUNClient(const PString& server, WORD portBase, WORD portMax, WORD portPairBase,
                         WORD portPairMax)
    : serverPort(DefaultPort), replyTimeout(1000), pollRetries(5), numSocketsForPairing(4),
      natType(UnknownNat), timeAddressObtained(0) {
  SetServer(server);
  SetPortRanges(portBase, portMax, portPairBase, portPairMax);
}

PSTUNClient::~PSTUNClient() {
  PTRACE(3, "PSTUNClient object deleted. this = " << static_cast<const void*>(this));
}

// Splits at the first colon: "host:3479" gives the name "host" and port 3479. An unusable host
// returns before anything is stored, so the previous server stays in force.
BOOL PSTUNClient::SetServer(const PString& server) {
  const PINDEX colon = server.Find(':');
  const PString host = colon == P_MAX_INDEX ? server : server.Left(colon);
  // An address written as one, or a kept answer, serves at once; a name's look-up begins here on
  // a look-up thread, and the first exchange takes its answer (or waits for it there).
  PIPSocket::Address address;
  bool usable = true;
  switch (PNameResolver::Instance().Find(host, address, nullptr)) {
    case PNameResolver::Unusable: return FALSE;
    case PNameResolver::Found: usable = address.IsValid(); break;
    case PNameResolver::Asked: address = PIPSocket::Address(); break;
  }
  {
    // Name and address change under one lock, so no reader pairs a new name with the old address.
    // After Asked the address is a blank one until FindServer fills it in.
    PWaitAndSignal lock(serverMutex);
    serverName = host.Trim();
    serverAddress = address;
  }
  // Without a colon the port stays as it was: DefaultPort after construction, otherwise the one
  // from an earlier call. The port is atomic and lies outside the lock.
  if (colon != P_MAX_INDEX)
    serverPort = PSocket::GetPortByService("udp", server.Mid(colon + 1));
  return usable && serverPort != 0;
}

PIPSocket::Address PSTUNClient::GetServerAddress() const {
  PWaitAndSignal lock(serverMutex);
  return serverAddress;
}

// Has to run before OpenSocket in each exchange, because OpenSocket sends to the address stored
// here.
BOOL PSTUNClient::FindServer(PIPSocket::Address& address) {
  PString name;
  {
    PWaitAndSignal lock(serverMutex);
    // Copied so that the lock is not held during Resolve, which may wait for a look-up; holding it
    // would stall SetServer and GetServerAddress for as long.
    name = serverName;
  }
  if (!PNameResolver::Instance().Resolve(name, address)) {
    PTRACE(2, "STUN\tThe name of the server " << name << " could not be found");
    return FALSE;
  }
  PWaitAndSignal lock(serverMutex);
  // SetServer may have named another server during the wait. The address found then goes to this
  // caller alone and does not overwrite the new server's.
  if (serverName == name)
    serverAddress = address;
  return TRUE;
}

BOOL PSTUNClient::OpenSocket(PUDPSocket& socket, PortInfo& portInfo,
                             const PIPSocket::Address& binding) {
  const PIPSocket::Address server = GetServerAddress();
  // Held through the whole search, so two threads opening sockets from one range do not try the
  // same candidate.
  PWaitAndSignal lock(portInfo.mutex);
  WORD start = portInfo.currentPort;
  // At most one pass over the 16-bit port space, also for a range whose sum wrapped.
  for (int tries = 0; tries <= 0xffff; ++tries) {
    // Tries ports in turn from where the last search stopped. For a range 5000 to 5003 with
    // currentPort 5002, the order is 5002, 5003, 5000, 5001; the next port is then 5002 again,
    // equal to start, and the search ends. With base, maximum and current all 0 there is one try,
    // in which the system picks the port.
    WORD candidate = portInfo.currentPort;
    // Computed as int so that 65535 + 1 compares greater than maxPort instead of wrapping to 0.
    int next = int(portInfo.currentPort) + 1;
    portInfo.currentPort = next > int(portInfo.maxPort) ? portInfo.basePort : WORD(next);
    if (socket.Listen(binding, 5, candidate, PSocket::AddressIsExclusive)) {
      // currentPort has already moved on, so the next socket starts from the following port. These
      // two settings serve the STUN exchange; CreateSocket and CreateSocketPair undo them before
      // handing a socket out.
      socket.SetSendAddress(server, serverPort);
      socket.SetReadTimeout(replyTimeout);
      return TRUE;
    }
    if (portInfo.currentPort == start)
      break;
  }
  PTRACE(1, "STUN\tFailed to bind to local UDP port in range " << portInfo.currentPort << "-"
                                                               << portInfo.maxPort);
  return FALSE;
}

PNatMethod::NatTypes PSTUNClient::GetRememberedNatType() const {
  std::lock_guard<std::mutex> lock(resultMutex);
  return natType;
}

void PSTUNClient::RememberNatType(NatTypes type) {
  std::lock_guard<std::mutex> lock(resultMutex);
  natType = type;
}

PNatMethod::NatTypes PSTUNClient::GetNatType(BOOL force) {
  if (!force) {
    NatTypes known = GetRememberedNatType();
    // UnknownNat counts as no answer, so the tests run again on the next call. Any other outcome,
    // BlockedNat included, is kept until a caller passes force.
    if (known != UnknownNat)
      return known;
  }
  // Runs without resultMutex, since the tests can take many seconds. Two threads may therefore
  // test at once, and the last to finish sets the remembered type.
  NatTypes found = FindNatType();
  return found;
}

// The tests of RFC 3489, 10.1, all from one socket. Each outcome is remembered, except where
// the retest at the other address gives no mapped address.
PNatMethod::NatTypes PSTUNClient::FindNatType() {
  auto remember = [this](NatTypes type) {
    RememberNatType(type);
    return type;
  };

  PIPSocket::Address server;
  // Nothing is remembered here, so a type learned earlier survives a failed look-up.
  if (!FindServer(server))
    return UnknownNat;  // asked again next time
  const WORD port = serverPort;
  PUDPSocket socket;
  if (!OpenSocket(socket, singlePortInfo, PIPSocket::Address::GetAny()))
    return remember(UnknownNat);

  // Test I: no change requested.
  PSTUNMessage requestI(PSTUNMessage::BindingRequest);
  requestI.AddAttribute(PSTUNChangeRequest(false, false));
  PSTUNMessage responseI;
  if (!responseI.Poll(socket, requestI, pollRetries)) {
    // Silence and a failed send look the same to Poll. A write error says nothing about the NAT
    // and gives UnknownNat, while requests that went out unanswered give BlockedNat.
    if (socket.GetErrorCode(PChannel::LastWriteError) != PChannel::NoError) {
      PTRACE(1, "STUN\tError writing to server " << server << ":" << port << " - "
                                                 << socket.GetErrorText(PChannel::LastWriteError));
      return remember(UnknownNat);
    }
    PTRACE(3, "STUN\tNo response to server " << server << ":" << port << " - "
                                             << socket.GetErrorText(PChannel::LastReadError));
    return remember(BlockedNat);
  }

  const PSTUNAddressAttribute* mappedI = FindAddress(responseI, PSTUNAttribute::MAPPED_ADDRESS);
  if (mappedI == nullptr) {
    PTRACE(2, "STUN\tExpected mapped address attribute from server " << server << ":" << port);
    return remember(UnknownNat);
  }
  PIPSocket::Address mappedAddress = mappedI->GetIP();
  WORD mappedPort = mappedI->GetPort();

  PIPSocket::Address localAddress;
  WORD localPort = 0;
  socket.GetLocalAddress(localAddress, localPort);
  // The socket is bound to the "any" address, so its local address cannot be compared with the
  // mapped one. The port is compared instead, and the mapped address is looked for among this
  // machine's interfaces.
  bool notNAT = mappedPort == localPort && IsOwnAddress(mappedAddress);

  const PSTUNAddressAttribute* changed = FindAddress(responseI, PSTUNAttribute::CHANGED_ADDRESS);
  ExpectedSource expected{server, port, changed != nullptr,
                          changed != nullptr ? changed->GetIP() : PIPSocket::Address(),
                          changed != nullptr ? changed->GetPort() : WORD(0)};

  // Test II: change IP and port. Only an answer from the other address and port counts: a
  // server that ignores the request would otherwise make any NAT look like a cone.
  PSTUNMessage requestII(PSTUNMessage::BindingRequest);
  requestII.AddAttribute(PSTUNChangeRequest(true, true));
  PSTUNMessage responseII;
  bool answeredII = responseII.PollFrom(socket, requestII, pollRetries, FromChangedAddressAndPort,
                                        &expected) != FALSE;

  // Without address translation, test II only tells whether unasked-for sources get through: an
  // answer means OpenNat, silence a SymmetricFirewall.
  if (notNAT)
    return remember(answeredII ? OpenNat : SymmetricFirewall);
  if (answeredII)
    return remember(ConeNat);

  // The retest needs a second destination. Without one, a symmetric NAT cannot be told from a
  // restricted one.
  if (!expected.changedKnown)
    return remember(UnknownNat);

  // Test I again, at the other address: does the mapping depend on the destination?
  socket.SetSendAddress(expected.changedIP, expected.changedPort);
  PSTUNMessage requestI2(PSTUNMessage::BindingRequest);
  requestI2.AddAttribute(PSTUNChangeRequest(false, false));
  PSTUNMessage responseI2;
  if (!responseI2.Poll(socket, requestI2, pollRetries)) {
    PTRACE(2, "STUN\tPoll of secondary server "
                  << expected.changedIP << ":" << expected.changedPort
                  << " failed, NAT partially blocked by firwall rules.");
    return remember(PartialBlockedNat);
  }
  const PSTUNAddressAttribute* mappedI2 = FindAddress(responseI2, PSTUNAttribute::MAPPED_ADDRESS);
  if (mappedI2 == nullptr) {
    PTRACE(2, "STUN\tExpected mapped address attribute from server " << server << ":" << port);
    return UnknownNat;
  }
  // Same socket, other destination: if the first server saw port 40000 and the second sees 40001,
  // the mapping depends on the destination and the NAT is symmetric. If both address and port
  // agree, only the filtering remains to be tested.
  if (mappedI2->GetPort() != mappedPort || mappedI2->GetIP() != mappedAddress)
    return remember(SymmetricNat);

  // Test III: change port only, to the first address again.
  socket.SetSendAddress(server, port);
  PSTUNMessage requestIII(PSTUNMessage::BindingRequest);
  requestIII.AddAttribute(PSTUNChangeRequest(false, true));
  PSTUNMessage responseIII;
  bool answeredIII =
      responseIII.PollFrom(socket, requestIII, pollRetries, FromChangedPort, &expected) != FALSE;
  // An answer from the other port means the NAT filters by address alone; silence means it filters
  // by port as well.
  return remember(answeredIII ? RestrictedNat : PortRestrictedNat);
}

BOOL PSTUNClient::GetExternalAddress(PIPSocket::Address& externalAddress,
                                     const PTimeInterval& maxAge) {
  {
    std::lock_guard<std::mutex> lock(resultMutex);
    // The age must be strictly below maxAge, so a maxAge of 0 does not accept an address of age 0.
    if (!cachedExternalAddress.IsAny() && PTime() - timeAddressObtained < maxAge) {
      externalAddress = cachedExternalAddress;
      return TRUE;
    }
  }

  // Cleared first, so on every failure below the caller gets a blank address, while the cached one
  // is left for GetKnownExternalAddress.
  externalAddress = PIPSocket::Address();
  PIPSocket::Address server;
  if (!FindServer(server))
    return FALSE;
  const WORD port = serverPort;
  PUDPSocket socket;
  if (!OpenSocket(socket, singlePortInfo, PIPSocket::Address::GetAny()))
    return FALSE;

  PSTUNMessage request(PSTUNMessage::BindingRequest);
  request.AddAttribute(PSTUNChangeRequest(false, false));
  PSTUNMessage response;
  if (!response.Poll(socket, request, pollRetries)) {
    PTRACE(1, "STUN\tServer " << server << ":" << port << " unexpectedly went offline.");
    return FALSE;
  }
  const PSTUNAddressAttribute* mapped = FindAddress(response, PSTUNAttribute::MAPPED_ADDRESS);
  if (mapped == nullptr) {
    PTRACE(2, "STUN\tExpected mapped address attribute from server " << server << ":" << port);
    return FALSE;
  }

  externalAddress = mapped->GetIP();
  // Locked only now, after the network exchange. Address and time are stored together so that a
  // reader's age belongs to the address it gets.
  std::lock_guard<std::mutex> lock(resultMutex);
  cachedExternalAddress = externalAddress;
  timeAddressObtained = PTime();
  return TRUE;
}

// On TRUE the caller owns the new socket; on FALSE the pointer is null. The first call can take
// long, because IsAvailable runs the NAT tests when no type is known.
BOOL PSTUNClient::CreateSocket(PUDPSocket*& socket, const PIPSocket::Address& binding,
                               WORD localPort) {
  socket = nullptr;
  if (!IsAvailable()) {
    PTRACE(1, "STUN\tCannot create socket using NAT type "
                  << GetNatTypeString(GetRememberedNatType()));
    return FALSE;
  }

  PIPSocket::Address server;
  if (!FindServer(server))
    return FALSE;
  const WORD port = serverPort;
  auto* stunSocket = new PSTUNUDPSocket;
  BOOL opened;
  if (localPort == 0)
    opened = OpenSocket(*stunSocket, singlePortInfo, binding);
  else {
    PortInfo exactPort;  // a one-port range of its own
    // With all three equal, OpenSocket's next port is again its start, so it tries this port once
    // and gives up if it is taken.
    exactPort.basePort = exactPort.maxPort = exactPort.currentPort = localPort;
    opened = OpenSocket(*stunSocket, exactPort, binding);
  }

  if (opened) {
    PSTUNMessage request(PSTUNMessage::BindingRequest);
    request.AddAttribute(PSTUNChangeRequest(false, false));
    PTRACE(3, "STUN\tSending request to server " << server << ":" << port << "\n" << request);
    PSTUNMessage response;
    if (response.Poll(*stunSocket, request, pollRetries)) {
      PTRACE(3, "STUN\tReceived response from server " << server << ":" << port << "\n"
                                                       << response);
      const PSTUNAddressAttribute* mapped = FindAddress(response, PSTUNAttribute::MAPPED_ADDRESS);
      if (mapped != nullptr) {
        // From here on GetLocalAddress reports the external address, and with SetPort below the
        // mapped port, instead of the local binding.
        stunSocket->SetExternalAddress(mapped->GetIP());
        if (GetRememberedNatType() != SymmetricNat)
          stunSocket->SetPort(mapped->GetPort());
        // Undoes what OpenSocket set for the exchange: the socket no longer points at the STUN
        // server, and reads no longer end after replyTimeout.
        stunSocket->SetSendAddress(PIPSocket::Address(), 0);
        stunSocket->SetReadTimeout(PMaxTimeInterval);
        socket = stunSocket;
        return TRUE;
      }
      PTRACE(2, "STUN\tExpected mapped address attribute from server " << server << ":" << port);
    } else
      PTRACE(1, "STUN\tServer " << server << ":" << port << " unexpectedly went offline.");
  }

  // Reached when opening, polling or finding the mapped address failed; the socket has not been
  // handed out, so it is still owned here.
  delete stunSocket;
  return FALSE;
}

BOOL PSTUNClient::CreateSocketPair(PUDPSocket*& socket1, PUDPSocket*& socket2,
                                   const PIPSocket::Address& binding) {
  socket1 = nullptr;
  socket2 = nullptr;
  if (!IsAvailable()) {
    PTRACE(1, "STUN\tCannot create socket pair using NAT type "
                  << GetNatTypeString(GetRememberedNatType()));
    return FALSE;
  }

  PIPSocket::Address server;
  if (!FindServer(server))
    return FALSE;
  const WORD port = serverPort;
  // All sockets are bound before the first request goes out.
  std::vector<std::unique_ptr<PSTUNRequestBundle>> bundles;
  // Opens more sockets than the two needed, four by default, because the ports a NAT assigns need
  // not be adjacent; more candidates give a better chance of a fitting pair.
  for (int i = 0; i < numSocketsForPairing; ++i) {
    auto* stunSocket = new PSTUNUDPSocket;
    if (!OpenSocket(*stunSocket, pairedPortInfo, binding)) {
      PTRACE(1, "STUN\tUnable to open socket to server " << server);
      // No bundle owns this socket yet, so it is deleted by hand; the earlier ones go with the
      // vector.
      delete stunSocket;
      return FALSE;
    }
    bundles.push_back(std::make_unique<PSTUNRequestBundle>(stunSocket));
  }

  for (auto& bundle : bundles) {
    PTRACE(3, "STUN\tSending request to server " << server << ":" << port << "\n"
                                                 << *bundle->request);
    // One unanswered request fails the whole call, and the bundles then free all sockets.
    if (!bundle->response->Poll(*bundle->socket, *bundle->request, pollRetries)) {
      PTRACE(1, "STUN\tServer " << server << ":" << port << " unexpectedly went offline.");
      return FALSE;
    }
    PTRACE(3, "STUN\tReceived response from server " << server << ":" << port << "\n"
                                                     << *bundle->response);
  }

  // Read once, so all sockets are treated alike even if another thread stores a new type
  // meanwhile.
  bool symmetric = GetRememberedNatType() == SymmetricNat;
  for (auto& bundle : bundles) {
    const PSTUNAddressAttribute* mapped =
        FindAddress(*bundle->response, PSTUNAttribute::MAPPED_ADDRESS);
    if (mapped == nullptr) {
      PTRACE(2, "STUN\tExpected mapped address attribute from server " << server << ":" << port);
      return FALSE;
    }
    if (!symmetric)
      bundle->socket->SetPort(mapped->GetPort());
    bundle->socket->SetExternalAddress(mapped->GetIP());
  }

  // An even port for RTP and the next one for RTCP.
  size_t first = bundles.size(), second = bundles.size();
  // The value bundles.size() stands for "not found" and also ends the outer loop once a pair is
  // set. For mapped ports 40001, 40002, 40005, 40003, index 0 is odd and skipped, index 1 is even
  // and finds 40003 at index 3, so first is 1 and second is 3.
  for (size_t a = 0; a < bundles.size() && first == bundles.size(); ++a) {
    WORD portA = bundles[a]->socket->GetPort();
    if ((portA & 1) != 0)
      continue;
    for (size_t b = 0; b < bundles.size(); ++b) {
      if (int(bundles[b]->socket->GetPort()) == int(portA) + 1) {
        first = a;
        second = b;
        break;
      }
    }
  }

  // Without an adjacent pair the first two sockets are used as they are, so a caller must ask each
  // socket for its port and not assume the second is the first plus one.
  if (first == bundles.size()) {
    if (bundles.size() < 2) {
      PTRACE(2, "STUN\tCould not get a pair of adjacent port numbers from NAT");
      return FALSE;
    }
    PTRACE(2, "STUN\tCould not get good pair of adjacent port numbers from NAT. Trying to use "
              "what we get");
    first = 0;
    second = 1;
  }

  for (size_t i : {first, second}) {
    PSTUNUDPSocket* s = bundles[i]->socket;
    s->SetSendAddress(PIPSocket::Address(), 0);
    s->SetReadTimeout(PMaxTimeInterval);
  }
  socket1 = bundles[first]->socket;
  socket2 = bundles[second]->socket;
  // Ownership passes to the caller. Clearing the pointers keeps the bundles' destructors from
  // deleting these two; the unused sockets are closed when the vector goes. The two indexes always
  // differ, being an even and an odd port or 0 and 1.
  bundles[first]->socket = nullptr;
  bundles[second]->socket = nullptr;
  return TRUE;
}

namespace {

// A NAT through which the mapped address and port reach this side: the ones STUN can work with.
BOOL Usable(PNatMethod::NatTypes type) {
  // Types not listed give FALSE, and that includes OpenNat, where there is no NAT to work around,
  // as well as SymmetricNat and BlockedNat.
  switch (type) {
    case PNatMethod::ConeNat:
    case PNatMethod::RestrictedNat:
    case PNatMethod::PortRestrictedNat: return TRUE;
    default: return FALSE;
  }
}

}  // namespace

// May block for the full set of tests when no type is known yet; IsKnownAvailable is the variant
// that does not touch the network.
BOOL PSTUNClient::IsAvailable() {
  return Usable(GetNatType(FALSE));
}

// Gives FALSE until some call of GetNatType has stored a usable type, so FALSE can also mean "not
// tested yet".
BOOL PSTUNClient::IsKnownAvailable() {
  return Usable(GetRememberedNatType());
}

// Applies no age limit; the caller judges the age it gets. On FALSE both outputs are left
// untouched.
BOOL PSTUNClient::GetKnownExternalAddress(PIPSocket::Address& address, PTimeInterval& age) {
  std::lock_guard<std::mutex> lock(resultMutex);
  if (cachedExternalAddress.IsAny())
    return FALSE;
  address = cachedExternalAddress;
  age = PTime() - timeAddressObtained;
  return TRUE;
}
