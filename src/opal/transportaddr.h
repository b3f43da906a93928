// Transport address in text form: "<proto>$<host>:<port>", e.g. "udp$192.0.2.1:5060".
// IPv6 hosts keep their brackets ("udp$[2001:db8::1]:5060"). An address without a "$"
// counts as "tcp$" for the protocol prefix.
#pragma once

#include "ptlib/pstring.h"

class OpalTransportAddress : public PString {
  PCLASSINFO(OpalTransportAddress, PString);

 public:
  OpalTransportAddress() = default;
  // With proto given and no "$" in address, "<proto>$" goes in front; with port not 0 and no port
  // in address, ":<port>" goes behind.
  OpalTransportAddress(const char* address, WORD port = 0, const char* proto = nullptr);
  OpalTransportAddress(const PString& address, WORD port = 0, const char* proto = nullptr)
      : OpalTransportAddress(address.c_str(), port, proto) {}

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
};
