/*
 * Takes a transport address apart and puts it together, working on the string itself: nothing
 * parsed is stored, so the getters split the text anew at each call. AfterPrefix drops the
 * protocol part and SplitHostPort divides the rest. The overloads that yield a binary address
 * build on the text getters and hand names to PNameResolver. GetIpAddress may wait for that
 * answer, while GetKnownIpAndPort takes just what the resolver already holds.
 */
#include "opal/transportaddr.h"

#include <string_view>

#include "ptlib/resolver.h"

namespace {

// Splits "host[:port]" (after the "$"): returns host and the port text.
void SplitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  // Cleared first, since several branches return without a port. "[::1]:5060" gives host "[::1]"
  // and port "5060"; a "[" without "]" makes the whole text the host.
  port = {};
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) {
      host = s;
      return;
    }
    host = s.substr(0, close + 1);
    if (close + 1 < s.size() && s[close + 1] == ':')
      port = s.substr(close + 2);
    return;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    host = s;  // no port, or a bare IPv6 literal
    return;
  }
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
}

std::string_view AfterPrefix(const std::string& s) {
  size_t dollar = s.find('$');
  return dollar == std::string::npos ? std::string_view(s) : std::string_view(s).substr(dollar + 1);
}

}  // namespace

OpalTransportAddress::OpalTransportAddress(const char* address, WORD port, const char* proto)
    : PString(address) {
  // Empty text stays empty, so a missing address does not turn into "udp$:5060".
  if (str_.empty())
    return;
  if (proto != nullptr && *proto != '\0' && str_.find('$') == std::string::npos)
    str_ = std::string(proto) + '$' + str_;
  if (port != 0) {
    // These are views into str_, so they are used up before str_ changes. "::1" with proto "udp"
    // and port 5060 becomes "udp$::1", then "udp$[::1]", then "udp$[::1]:5060".
    std::string_view host, portText;
    SplitHostPort(AfterPrefix(str_), host, portText);
    if (portText.empty()) {
      std::string_view rest = AfterPrefix(str_);
      // A bare IPv6 literal gets brackets so that the port can follow it.
      if (host.find(':') != std::string_view::npos && host.front() != '[')
        str_ = str_.substr(0, str_.size() - rest.size()) + '[' + std::string(rest) + ']';
      str_ += ':' + std::to_string(port);
    }
  }
}

OpalTransportAddress::OpalTransportAddress(const PIPSocket::Address& ip, WORD port,
                                           const char* proto)
    : OpalTransportAddress(ip.AsString(), port,
                           proto != nullptr && *proto != '\0' ? proto : "tcp") {}

PString OpalTransportAddress::GetProtoPrefix() const {
  size_t dollar = str_.find('$');
  return dollar == std::string::npos ? PString("tcp$") : PString(str_.substr(0, dollar + 1));
}

PString OpalTransportAddress::GetHost() const {
  std::string_view host, port;
  SplitHostPort(AfterPrefix(str_), host, port);
  return PString(host);
}

WORD OpalTransportAddress::GetPort() const {
  std::string_view host, port;
  SplitHostPort(AfterPrefix(str_), host, port);
  // Five digits at most keep the value below 100000, so the sum cannot overflow; "70000" passes
  // here and is turned to 0 by the range check at the end.
  if (port.empty() || port.size() > 5)
    return 0;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9')
      return 0;
    value = value * 10 + unsigned(c - '0');
  }
  return value > 65535 ? 0 : WORD(value);
}

BOOL OpalTransportAddress::GetIpAndPort(PString& ip, WORD& port) const {
  std::string_view host, portText;
  SplitHostPort(AfterPrefix(str_), host, portText);
  if (!host.empty() && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "*")
    return FALSE;
  ip = PString(host);
  port = GetPort();
  return TRUE;
}

BOOL OpalTransportAddress::IsEquivalent(const OpalTransportAddress& other) const {
  // An unwritten prefix counts as "tcp$" and an unwritten port as 0, so "Host:5060" equals
  // "tcp$host:5060", but "host" does not.
  return (GetProtoPrefix() *= other.GetProtoPrefix()) && (GetHost() *= other.GetHost()) &&
         GetPort() == other.GetPort();
}

BOOL OpalTransportAddress::GetIpAddress(PIPSocket::Address& ip) const {
  PString host;
  WORD port;
  if (!GetIpAndPort(host, port)) {
    // GetIpAndPort refuses both an empty host and "*"; just the latter stands for the any address.
    if (GetHost() != "*")
      return FALSE;
    ip = PIPSocket::Address::GetAny();
    return TRUE;
  }
  PIPSocket::Address addr;
  if (!PNameResolver::Instance().Resolve(host, addr))
    return FALSE;
  ip = addr;
  return TRUE;
}

BOOL OpalTransportAddress::GetIpAndPort(PIPSocket::Address& ip, WORD& port) const {
  PIPSocket::Address addr;
  if (!GetIpAddress(addr))
    return FALSE;
  ip = addr;
  port = GetPort();
  return TRUE;
}

BOOL OpalTransportAddress::GetKnownIpAndPort(PIPSocket::Address& ip, WORD& port) const {
  PString host;
  WORD hostPort = 0;
  // Unlike GetIpAddress, this gives FALSE for "*", which names no destination to send to.
  if (!GetIpAndPort(host, hostPort))
    return FALSE;
  PIPSocket::Address addr;
  if (PNameResolver::Instance().Find(host, addr, nullptr) != PNameResolver::Found)
    return FALSE;
  ip = addr;
  port = hostPort;
  return TRUE;
}
