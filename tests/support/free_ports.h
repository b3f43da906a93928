// Ports of 127.0.0.1 for tests that need particular ones (ranges, pairs): other test programs
// run at the same time on this machine, so each process starts its search elsewhere.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "ptlib/object.h"

namespace talvox::test {

// A port of 127.0.0.1 that the system gave out as free a moment ago (bound and released).
WORD FreeUdpPort();

// A port p with p .. p+count-1 all free a moment ago, p even when asked; 0 when none was found.
WORD FreeUdpRange(unsigned count, bool even = false);

// Binds a socket of the caller's to a port of `host` (127.0.0.1 unless given) that the system
// picks: that port, or 0 when it could not be bound. Header-only, for benches too.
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
