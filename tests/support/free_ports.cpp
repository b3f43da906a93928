#include "support/free_ports.h"

#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace talvox::test {

namespace {

// Below it lie the ports that the program and the peers take by themselves (SIP from 5060 up,
// the program's RTP range 5000-5999, X displays from 6000, linphone's 7078 and 9078).
constexpr unsigned kLowest = 20000;
constexpr unsigned kHighest = 65535;
// Ports are held in blocks, one lock each.
constexpr unsigned kBlock = 16;
// With fewer blocks outside the ephemeral range the machine's range leaves no room for tests:
// then ports are taken inside it, and that is said once.
constexpr size_t kFewestBlocks = 64;

bool Bindable(int type, unsigned port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);  // taken on any address is taken here too
  addr.sin_port = htons(uint16_t(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

bool Free(unsigned port) {
  return Bindable(SOCK_DGRAM, port) && Bindable(SOCK_STREAM, port);
}

// The lock of the block that starts at `first`: its descriptor, -1 when another process holds
// it. Closed on exec, so that a peer started from the test never keeps it after the test.
int LockBlock(unsigned first) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string key = "talvox-test-ports-" + std::to_string(first);  // after the NUL: abstract
  std::memcpy(addr.sun_path + 1, key.data(), key.size());
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + key.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Pool {
public:
  Pool() {
    const PortSpan ephemeral = EphemeralPorts();
    auto add = [&](bool outsideOnly) {
      for (unsigned first = kLowest; first + kBlock - 1 <= kHighest; first += kBlock)
        if (!outsideOnly || (first + kBlock - 1 < ephemeral.first || first > ephemeral.last))
          blocks.push_back(first);
    };
    add(true);
    if (blocks.size() < kFewestBlocks) {
      std::fprintf(stderr,
                   "The ephemeral port range %u-%u leaves too few ports above %u for the "
                   "tests: they take ports inside it, which another program may take first.\n",
                   ephemeral.first, ephemeral.last, kLowest);
      blocks.clear();
      add(false);
    }
    // Processes starting together begin their search at different blocks.
    cursor = size_t(::getpid()) * 7919 % blocks.size();
  }

  // A run of `count` free ports, the first even when asked; 0 when none was found.
  WORD Take(unsigned count, bool even) {
    if (count == 0 || count > kBlock * 8)
      return 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (owner != ::getpid()) {
      // A child forked from the process that claimed the ports left: the rest of them are the
      // parent's to hand out. The child claims blocks of its own.
      owner = ::getpid();
      next = end = 0;
    }
    for (size_t claims = 0; claims <= blocks.size(); ++claims) {
      unsigned p = Aligned(next, even);
      while (p + count <= end) {
        unsigned i = 0;
        while (i < count && Free(p + i))
          ++i;
        if (i == count) {
          next = p + count;
          return WORD(p);
        }
        p = Aligned(p + i + 1, even);  // past the taken port
      }
      if (!Claim((count + (even ? 1 : 0) + kBlock - 1) / kBlock))
        return 0;
    }
    return 0;
  }

private:
  static unsigned Aligned(unsigned port, bool even) { return even ? port + (port & 1) : port; }

  // Locks `n` blocks in a row, the next ones that no process holds, and makes them the ports
  // to hand out; false when there are none.
  bool Claim(size_t n) {
    for (size_t tried = 0; tried < blocks.size(); ++tried) {
      const size_t at = cursor;
      cursor = (cursor + 1) % blocks.size();
      if (at + n > blocks.size() || blocks[at + n - 1] != blocks[at] + (n - 1) * kBlock)
        continue;  // not n blocks in a row
      std::vector<int> locks;
      for (size_t k = 0; k < n; ++k) {
        const int fd = LockBlock(blocks[at + k]);
        if (fd < 0)
          break;
        locks.push_back(fd);
      }
      if (locks.size() < n) {
        for (int fd : locks)
          ::close(fd);
        continue;
      }
      held.insert(held.end(), locks.begin(), locks.end());  // for the life of the process
      next = blocks[at];
      end = blocks[at] + unsigned(n) * kBlock;
      cursor = (at + n) % blocks.size();
      return true;
    }
    return false;
  }

  std::mutex mutex;
  pid_t owner = ::getpid();      // the process the claimed ports are handed out by
  std::vector<unsigned> blocks;  // the first port of each block that may be held
  size_t cursor = 0;             // the next block to try
  std::vector<int> held;         // the locks of the blocks held
  unsigned next = 0, end = 0;    // the ports of the last claim not handed out yet
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: its locks go with the process
  return *pool;
}

}  // namespace

bool UdpPortTaken(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

PortSpan EphemeralPorts() {
  PortSpan span{32768, 60999};
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0, last = 0;
  if (file >> first >> last && first <= last)
    span = {first, last};
  return span;
}

WORD FreeUdpRange(unsigned count, bool even) {
  return ThePool().Take(count, even);
}

WORD FreeUdpPort() {
  return ThePool().Take(1, false);
}

WORD FreeTcpPort() {
  return ThePool().Take(1, false);
}

}  // namespace talvox::test
