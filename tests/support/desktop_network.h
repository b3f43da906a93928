// A desktop's network, built inside the test's own network (support/own_network.h, entered with
// its netns folder): the host has three addresses, and the routing table knows which one reaches
// the far end.
//
//   lan0     10.77.0.1/24  the LAN card; its other end is the far end's namespace (10.77.0.2)
//   docker0  172.17.0.1/16 an idle container bridge (up, no port), with Docker's masquerading
//                          rule: a datagram from its address to the far end leaves lan0 with the
//                          LAN address as its source, as on a desktop with Docker installed
//   vpn0     10.8.0.2/24   a VPN's link, its other end also in the far end's namespace (10.8.0.1);
//                          it carries nothing to the far end until RouteFarEndThroughVpn
//
// There is no default route: an address outside these networks (192.0.2.1) has no route.
// Peers run in the far end's namespace (InFarEnd, RunInFarEnd); the test's program runs on the
// host. Everything goes with the object.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace talvox::test {

class DesktopNetwork {
public:
  static constexpr const char* kLan = "10.77.0.1";
  static constexpr const char* kFarEnd = "10.77.0.2";
  static constexpr const char* kBridge = "172.17.0.1";
  static constexpr const char* kVpn = "10.8.0.2";
  static constexpr const char* kVpnFarEnd = "10.8.0.1";
  // An address of TEST-NET-1, to which the host has no route.
  static constexpr const char* kNoRoute = "192.0.2.1";

  DesktopNetwork();
  ~DesktopNetwork();
  DesktopNetwork(const DesktopNetwork&) = delete;
  DesktopNetwork& operator=(const DesktopNetwork&) = delete;

  // Empty when the network was built, else the step that failed and what it said.
  const std::string& Error() const { return error_; }

  // The command prefix that starts a program in the far end's namespace.
  std::vector<std::string> InFarEnd() const { return {"ip", "netns", "exec", farEnd_}; }
  const std::string& FarEndNamespace() const { return farEnd_; }

  // Runs f on a thread of its own inside the far end's namespace: every socket f opens lives
  // there (and keeps working from any thread afterwards). False when the namespace could not
  // be entered.
  template <typename F>
  bool RunInFarEnd(F f) const {
    bool entered = false;
    std::thread([&] {
      const int fd = ::open(("/run/netns/" + farEnd_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered)
        f();
    }).join();
    return entered;
  }

  // From now on the routing table sends to the far end through the VPN (a host route via
  // 10.8.0.1), as when a VPN comes up and carries the way to a provider; and the VPN's far side
  // takes no datagram from another source than the VPN's address (a strict reverse-path filter,
  // as a VPN server takes only its tunnel's addresses). Empty on success, else what failed.
  std::string RouteFarEndThroughVpn();

  // Runs a shell command on the host; its output, and false in `ok` when it failed.
  static std::string Shell(const std::string& command, bool* ok = nullptr);

private:
  std::string farEnd_;
  std::string error_;
};

}  // namespace talvox::test
