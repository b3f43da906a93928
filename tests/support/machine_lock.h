// A lock shared by every process of the machine (of its network namespace), for tests that use
// something no other test run may use meanwhile, such as the SIP port range an engine listens
// in: two build trees testing at once take turns. It is an abstract Unix socket bound under the
// lock's name, so the kernel lets it go however the process ends and no file is left behind.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "support/wait.h"

namespace talvox::test {

class MachineLock {
public:
  // Waits up to `limit` for the lock; Held() tells whether it came.
  explicit MachineLock(const std::string& name,
                       std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string key = "talvox-test-lock-" + name;  // after the leading NUL: abstract
    std::memcpy(addr.sun_path + 1, key.data(), std::min(key.size(), sizeof addr.sun_path - 2));
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 +
                                       std::min(key.size(), sizeof addr.sun_path - 2));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    held_ = fd_ >= 0 &&
            WaitUntil([&] { return ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0; },
                      limit, std::chrono::milliseconds(20));
  }
  ~MachineLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  bool Held() const { return held_; }

private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace talvox::test
