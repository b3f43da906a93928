// Reading SIP messages from a transport and writing them to one (RFC 3261 section 18).
#include <cctype>
#include <string>

#include "opal/transports.h"
#include "ptlib/ptrace.h"
#include "sip/sippdu.h"

namespace {

// An empty array also gives true, since the loop finds nothing to reject, so Read skips a datagram
// without content just as it skips a keep-alive.
bool OnlyLineEnds(const PBYTEArray& data) {
  for (BYTE b : data)
    if (b != '\r' && b != '\n')
      return false;
  return true;
}

// The Content-Length of a header block ("Content-Length" or its compact form "l"); -1 when there
// is none, -2 when it is not a number.
long ContentLength(const std::string& header) {
  size_t pos = 0;
  // Lines are cut at '\n' and may keep a trailing '\r'. The first matching header decides; later
  // ones are not looked at.
  while (pos < header.size()) {
    size_t end = header.find('\n', pos);
    if (end == std::string::npos)
      end = header.size();
    std::string line = header.substr(pos, end - pos);
    pos = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string name = line.substr(0, colon);
    // Blanks before the colon are dropped, so "Content-Length : 5" matches. A request line has a
    // colon too, but "INVITE sip:bob@host" yields the name "invite sip" and is passed over.
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
      name.pop_back();
    for (char& c : name)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length" && name != "l")
      continue;
    size_t i = colon + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    long value = 0;
    size_t digits = 0;
    for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i, ++digits) {
      value = value * 10 + (line[i] - '0');
      // Tested after each digit, so a long run of digits is given up once it passes the limit
      // instead of growing until the long overflows. Too large therefore gives the same -2 as not
      // a number.
      if (value > long(SIP_PDU::MaxMessageSize))
        return -2;
    }
    // Digits stop at the first other character: "42\r" gives 42, while a value without a leading
    // digit gives -2.
    return digits > 0 ? value : -2;
  }
  return -1;
}

}  // namespace

BOOL SIP_PDU::Read(OpalTransport& transport) {
  PBYTEArray data;
  OpalTransportAddress arrivedAt, sender;

  if (!transport.IsReliable()) {
    for (;;) {
      // Here one datagram is one message, so no framing is needed; the loop only waits for one
      // with more in it than line ends.
      if (!transport.ReadPDU(data, arrivedAt, sender))
        return FALSE;
      if (!OnlyLineEnds(data))
        break;
      PTRACE(5, "SIP\tKeep-alive from " << sender << " ignored");
    }
  } else {
    // A stream: the header ends at the first empty line (leading line ends are keep-alives), the
    // body is Content-Length bytes.
    std::string header;
    for (;;) {
      int c = transport.ReadChar();
      if (c < 0)
        return FALSE;
      // Skipped only while nothing has been collected. Once the first real character is in, line
      // ends count, because they form the empty line that ends the header.
      if (header.empty() && (c == '\r' || c == '\n'))
        continue;
      header += char(c);
      size_t n = header.size();
      // Tested after every character, so reading stops exactly behind the empty line and no byte
      // of the body is taken into the header.
      if ((n >= 4 && header.compare(n - 4, 4, "\r\n\r\n") == 0) ||
          (n >= 2 && header.compare(n - 2, 2, "\n\n") == 0))
        break;
      if (n > MaxMessageSize) {
        PTRACE(1, "SIP\tHeader longer than " << MaxMessageSize << " bytes on " << transport);
        transport.SetErrorValues(PChannel::ProtocolFailure, 0, PChannel::LastReadError);
        return FALSE;
      }
    }
    long length = ContentLength(header);
    // A missing Content-Length (-1) counts as no body, so the next byte on the stream belongs to
    // the next message. The sum is checked before the body buffer is allocated, which bounds what
    // a peer can make this side reserve.
    if (length == -2 || header.size() + size_t(length > 0 ? length : 0) > MaxMessageSize) {
      // The stream cannot be framed any more: it is as good as broken.
      PTRACE(1, "SIP\tUnusable Content-Length on " << transport);
      transport.SetErrorValues(PChannel::ProtocolFailure, 0, PChannel::LastReadError);
      return FALSE;
    }
    std::string body(size_t(length > 0 ? length : 0), '\0');
    if (!body.empty() && !transport.ReadBlock(body.data(), PINDEX(body.size()))) {
      // A failed read may leave no error code. It must not stay NoError, because that is how a
      // malformed but completely read message is reported below.
      if (transport.GetErrorCode(PChannel::LastReadError) == PChannel::NoError)
        transport.SetErrorValues(PChannel::NotOpen, 0, PChannel::LastReadError);
      return FALSE;
    }
    header += body;
    data.GetVector().assign(header.begin(), header.end());
    arrivedAt = transport.GetLocalAddress();
    sender = transport.GetRemoteAddress();
  }

  // Parse starts from an empty message; where it came from is recorded afterwards, also for a
  // malformed one (its 400 answer leaves from the same interface).
  const BOOL parsed = Parse(data.GetPointer(), size_t(data.GetSize()));
  receivedLocalAddress = arrivedAt;
  receivedFromAddress = sender;
  if (!parsed) {
    PTRACE(2,
           "SIP\tMalformed PDU from " << sender << " on " << transport << ": " << GetParseError());
    // FALSE together with NoError tells the caller that only this message was bad: it was read to
    // its end, so the transport can go on being used.
    transport.SetErrorValues(PChannel::NoError, 0, PChannel::LastReadError);
    return FALSE;
  }
  PTRACE(4, "SIP\tPDU received from " << sender << " at " << arrivedAt << ": " << *this);
  return TRUE;
}

BOOL SIP_PDU::Write(OpalTransport& transport, const OpalTransportAddress& localAddress) {
  PIPSocket::Address ip;
  WORD port = 0;
  // The transport is rebound only for an address that yields a valid IP; an empty or unresolvable
  // one leaves the binding as it is. A failed rebind stops the send, so the message does not leave
  // from another interface.
  if (!localAddress.IsEmpty() && localAddress.GetIpAndPort(ip, port) && ip.IsValid() &&
      !transport.SetLocalAddress(localAddress)) {
    PTRACE(1, "SIP\tPDU Write failed: Cannot set local address '" << localAddress << "'");
    return FALSE;
  }
  std::string out;
  Build(out);
  PTRACE(4, "SIP\tSending PDU on " << transport << ": " << *this);
  if (!transport.Write(out.data(), PINDEX(out.size()))) {
    PTRACE(1, "SIP\tPDU Write failed: " << transport.GetErrorText(PChannel::LastWriteError));
    return FALSE;
  }
  return TRUE;
}

// Unlike Write, this passes both addresses along with the single send and does not call
// SetLocalAddress on the transport.
BOOL SIP_PDU::WriteTo(OpalTransport& transport, const OpalTransportAddress& remoteAddress,
                      const OpalTransportAddress& localAddress) {
  std::string out;
  Build(out);
  PTRACE(4, "SIP\tSending PDU to " << remoteAddress << " on " << transport << ": " << *this);
  if (!transport.WriteTo(out.data(), PINDEX(out.size()), remoteAddress, localAddress)) {
    PTRACE(1, "SIP\tPDU Write to " << remoteAddress << " failed: "
                                   << transport.GetErrorText(PChannel::LastWriteError));
    return FALSE;
  }
  return TRUE;
}
