// What a transport is made for: it asks this interface for its local port ranges, the next port
// to bind and the NAT method to use towards a remote address. Every endpoint is one (it answers
// from its manager's settings); a transport keeps the interface for its whole life, so the object
// behind it must outlive the transports made for it.
#pragma once

#include "ptlib/safecoll.h"
#include "ptlib/socket.h"

class PNatMethod;

class OpalTransportManager {
public:
  virtual WORD GetDefaultSignalPort() const = 0;
  virtual WORD GetTCPPortBase() const = 0;
  virtual WORD GetTCPPortMax() const = 0;
  // The next port of the range, back to the base after the maximum (0 when there is no range).
  virtual WORD GetNextTCPPort() = 0;
  virtual WORD GetUDPPortBase() const = 0;
  virtual WORD GetUDPPortMax() const = 0;
  virtual WORD GetNextUDPPort() = 0;
  // The NAT method for sockets that talk to `remote`; null when none is needed or known to be
  // available. Asks no one: what needs the method asks the methods before (OpalManager).
  virtual PSafePtr<PNatMethod> GetNatMethod(const PIPSocket::Address& remote) = 0;

protected:
  ~OpalTransportManager() = default;  // not deleted through the interface
};
