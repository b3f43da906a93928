// A network of the test's own: the calling process becomes root of a new user, network and mount
// namespace, with its loopback device up. There `ip addr`, `sysctl net.*`, `nft` and netlink
// messages between processes work for an ordinary user, and nothing they make outlives the
// process. Where user namespaces are forbidden, root gets network and mount namespaces only.
//
// Only a single-threaded process may enter a user namespace: call it in a forked child, or before
// the test program starts any thread (a global test environment's SetUp).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace talvox::test {

// Empty when the process is in its own network, else what failed.
std::string EnterNetworkOfItsOwn();

// After EnterNetworkOfItsOwn: an empty /run/netns seen by this process only, for `ip netns`.
// Where the host has no /run/netns (an ordinary user cannot make it), the whole of /run is
// replaced by an empty one in this process's view. Empty on success, else what failed.
std::string PrivateNetnsFolder();

// Moves the whole test program into a network of its own before its first test, while it is
// still single-threaded; with netnsFolder, also gives it PrivateNetnsFolder. A failure fails
// the program. Register one with ::testing::AddGlobalTestEnvironment(new NetworkOfItsOwn(...)).
class NetworkOfItsOwn : public ::testing::Environment {
public:
  explicit NetworkOfItsOwn(bool netnsFolder = false) : netnsFolder_(netnsFolder) {}
  void SetUp() override {
    std::string error = EnterNetworkOfItsOwn();
    ASSERT_TRUE(error.empty()) << "no network of its own: " << error;
    if (netnsFolder_) {
      error = PrivateNetnsFolder();
      ASSERT_TRUE(error.empty()) << "no folder for ip netns: " << error;
    }
  }

private:
  bool netnsFolder_;
};

}  // namespace talvox::test
