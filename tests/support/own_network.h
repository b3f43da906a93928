// A network of the test's own: the calling process becomes root of a new user, network and mount
// namespace, with its loopback device up and an empty /run/netns of its own. There `ip addr`,
// `ip netns`, `sysctl net.*` and `nft` work for an ordinary user, and nothing they make outlives
// the process. Where user namespaces are forbidden, root gets network and mount namespaces only.
//
// Only a single-threaded process may enter a user namespace: call it in a forked child, or before
// the test program starts any thread (a global test environment's SetUp).
#pragma once

#include <string>

namespace talvox::test {

// Empty when the process is in its own network, else what failed.
std::string EnterNetworkOfItsOwn();

}  // namespace talvox::test
