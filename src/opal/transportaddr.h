// Transport address in text form: "<proto>$<host>:<port>", e.g. "udp$192.0.2.1:5060".
// IPv6 hosts keep their brackets ("udp$[2001:db8::1]:5060"). An address without a "$"
// counts as "tcp$" for the protocol prefix.
#pragma once

#include "ptlib/pstring.h"
#include "ptlib/socket.h"

class OpalTransport;
class OpalTransportManager;

class OpalTransportAddress : public PString {
  PCLASSINFO(OpalTransportAddress, PString);

public:
  OpalTransportAddress() = default;
  // With proto given and no "$" in address, "<proto>$" goes in front; with port not 0 and no port
  // in address, ":<port>" goes behind.
  OpalTransportAddress(const char* address, WORD port = 0, const char* proto = nullptr);
  OpalTransportAddress(const PString& address, WORD port = 0, const char* proto = nullptr)
      : OpalTransportAddress(address.c_str(), port, proto) {}
  // "<proto>$<dotted ip>:<port>" (no port part when port is 0); proto without the "$".
  OpalTransportAddress(const PIPSocket::Address& ip, WORD port, const char* proto = "tcp");

  PObject* Clone() const override { return new OpalTransportAddress(*this); }

  // "udp$", "tcp$", ...; "tcp$" when the text has no "$".
  PString GetProtoPrefix() const;
  // The host part (between "$" and the port), IPv6 brackets kept.
  PString GetHost() const;
  // The port, 0 when none is written.
  WORD GetPort() const;
  // The IP text without IPv6 brackets and the port; FALSE when there is no host or the host is "*".
  BOOL GetIpAndPort(PString& ip, WORD& port) const;
  // Same protocol prefix, same host (ignoring letter case) and same port.
  BOOL IsEquivalent(const OpalTransportAddress& other) const;

  // The host as an IPv4 address: dotted text, "*" (the any address) or a name looked up (the
  // answer kept from an earlier look-up, else waiting for one: ptlib/resolver.h). FALSE (address
  // and port untouched) when there is no host or it does not resolve.
  BOOL GetIpAddress(PIPSocket::Address& ip) const;
  BOOL GetIpAndPort(PIPSocket::Address& ip, WORD& port) const;
  // The same without ever waiting: dotted text or a name whose answer the resolver keeps. A name
  // without one gives FALSE, its look-up begun on a look-up thread for a later use.
  BOOL GetKnownIpAndPort(PIPSocket::Address& ip, WORD& port) const;

  // How CreateTransport binds the new transport's socket: NoBinding on any interface and port,
  // HostOnly on this address's host with a port from the manager's range (chosen at Connect),
  // FullTCPIP on this address's host and port.
  enum BindOptions { NoBinding, HostOnly, FullTCPIP };
  // A new transport of this address's protocol ("udp$" or "tcp$"), made for `manager`, bound as
  // the option says; NULL for another protocol or a host that does not resolve. The caller owns
  // it (or hands it to the reference count with safeAutoDelete).
  OpalTransport* CreateTransport(OpalTransportManager& manager, BindOptions option) const;
};
