#include "support/desktop_network.h"

#include <atomic>

#include "support/run_program.h"

namespace talvox::test {

namespace {
std::atomic<int> counter{0};
}  // namespace

std::string DesktopNetwork::Shell(const std::string& command, bool* ok) {
  const ProgramResult result = RunProgram({"sh", "-c", command + " 2>&1"});
  if (ok != nullptr)
    *ok = result.started && !result.timedOut && result.exitCode == 0;
  return result.output;
}

DesktopNetwork::DesktopNetwork() : farEnd_("far" + std::to_string(counter++)) {
  const std::string ns = "ip -n " + farEnd_ + " ";
  // Docker's rule (iptables -t nat -A POSTROUTING -s 172.17.0.0/16 ! -o docker0 -j MASQUERADE),
  // in a table of the test's own.
  const std::string masquerade =
      "printf 'table ip talvox_docker {\\n chain post {\\n  type nat hook postrouting priority "
      "srcnat;\\n  ip saddr 172.17.0.0/16 oifname != \"docker0\" masquerade\\n }\\n}\\n' | "
      "nft -f -";
  const std::string bridge = "ip link add docker0 type bridge && ip addr add 172.17.0.1/16 dev "
                             "docker0 && ip link set docker0 up";
  const std::string steps[] = {
      "ip netns add " + farEnd_,
      "ip link add lan0 type veth peer name far0 netns " + farEnd_,
      "ip link add vpn0 type veth peer name vpnfar0 netns " + farEnd_,
      "ip addr add 10.77.0.1/24 dev lan0 && ip link set lan0 up",
      "ip addr add 10.8.0.2/24 dev vpn0 && ip link set vpn0 up",
      ns + "addr add 10.77.0.2/24 dev far0 && " + ns + "link set far0 up",
      ns + "addr add 10.8.0.1/24 dev vpnfar0 && " + ns + "link set vpnfar0 up",
      ns + "link set lo up",
      bridge,
      masquerade,
  };
  for (const std::string& step : steps) {
    bool ok = false;
    const std::string output = Shell(step, &ok);
    if (!ok) {
      error_ = step + ": " + output;
      return;
    }
  }
}

DesktopNetwork::~DesktopNetwork() {
  // The namespace takes the far ends of both veth pairs with it, and with them the near ends.
  Shell("ip netns del " + farEnd_);
  Shell("ip link del docker0");
  Shell("nft delete table ip talvox_docker");
}

std::string DesktopNetwork::RouteFarEndThroughVpn() {
  const std::string steps[] = {
      "ip netns exec " + farEnd_ + " sysctl -qw net.ipv4.conf.all.rp_filter=1",
      "ip netns exec " + farEnd_ + " sysctl -qw net.ipv4.conf.vpnfar0.rp_filter=1",
      "ip route add 10.77.0.2/32 via 10.8.0.1 dev vpn0",
  };
  for (const std::string& step : steps) {
    bool ok = false;
    const std::string output = Shell(step, &ok);
    if (!ok)
      return step + ": " + output;
  }
  return std::string();
}

}  // namespace talvox::test
