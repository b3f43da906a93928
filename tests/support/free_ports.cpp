#include "support/free_ports.h"

#include <unistd.h>

#include "ptlib/socket.h"

namespace talvox::test {

WORD FreeUdpRange(unsigned count, bool even) {
  for (unsigned base = 41000 + unsigned(::getpid() % 97) * 64; base + count < 65000; base += 62) {
    bool free = true;
    for (unsigned i = 0; i < count && free; ++i) {
      PUDPSocket probe;
      free = probe.Listen(PIPSocket::Address::GetLoopback(), 0, WORD(base + i));
    }
    if (free)
      return WORD(base);
    if (!even)
      ++base;  // odd bases too
  }
  return 0;
}

WORD FreeUdpPort() {
  PUDPSocket probe;
  if (!probe.Listen(PIPSocket::Address::GetLoopback(), 0, 0))
    return 0;
  return probe.GetPort();
}

}  // namespace talvox::test
