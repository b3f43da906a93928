// Ports of 127.0.0.1 that a test hands to a program or a peer before they bind them (a SIP port,
// an RTP range, a control port). Two things could take such a port between the choice and its
// use, and neither may:
// - any program's outgoing socket, a name look-up's included, which the kernel gives a port of
//   its ephemeral range (/proc/sys/net/ipv4/ip_local_port_range) at any moment: the ports handed
//   out here lie outside that range (20000 and up, the ephemeral range left out, as the kernel
//   reads it when the process first asks);
// - another test, of this build tree or another, choosing the same one: each port is held for
//   the process by a lock of the machine's (an abstract Unix socket per block of ports, which
//   the kernel lets go however the process ends), so no other process hands it out while this
//   one lives, and this process hands out each port once. A port stays held after its program
//   ended: a peer started again on the same port finds it as it left it.
// Each port is also free (bound by nobody, UDP and TCP) when handed out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "ptlib/object.h"

namespace talvox::test {

// A free port, held for this process as above; 0 when none was found.
WORD FreeUdpPort();
// The same, for a program that listens on TCP there (the ports are one pool).
WORD FreeTcpPort();

// A port p with p .. p+count-1 all free and held as above, p even when asked; 0 when none was
// found.
WORD FreeUdpRange(unsigned count, bool even = false);

// The kernel's ephemeral range, from which it gives ports to sockets bound to port 0 and to
// outgoing ones: {first, last}, as /proc/sys/net/ipv4/ip_local_port_range says now (Linux's
// default, 32768-60999, when it cannot be read).
struct PortSpan {
  unsigned first = 0, last = 0;
  bool Holds(unsigned port) const { return port >= first && port <= last; }
};
PortSpan EphemeralPorts();

// Whether a UDP socket holds the port on 127.0.0.1 (or on every address) now: a peer's port
// bound, or still held by a peer that is ending.
bool UdpPortTaken(unsigned port);

// Binds a socket of the caller's to a port of `host` (127.0.0.1 unless given) that the system
// picks: that port, or 0 when it could not be bound. The socket holds the port from then on, so
// nothing can take it before its owner uses it. Header-only, for benches too.
inline WORD BindLoopback(int fd, in_addr_t host = htonl(INADDR_LOOPBACK)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = host;
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

}  // namespace talvox::test
