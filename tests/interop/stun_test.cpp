// The STUN client against Debian's RFC 3489 server (stund), with the verdict checked against
// Debian's own STUN client: first on loopback (no NAT), then behind Linux NATs built from
// network namespaces and nftables masquerading. The whole program runs in a network of its own
// (user, network and mount namespaces), so the namespaces it builds need no root and vanish with
// it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>

#include "interop/support/peer_process.h"
#include "ptlib/stun.h"
#include "support/free_ports.h"
#include "support/own_network.h"
#include "support/temp_dir.h"

namespace {

::testing::Environment* const ownNetwork =
    ::testing::AddGlobalTestEnvironment(new talvox::test::NetworkOfItsOwn(/*netnsFolder=*/true));

// Runs a shell command; its output (stdout and stderr) and exit status.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr)
      *status = -1;
    return output;
  }
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
    output.append(buf, n);
  int rc = pclose(pipe);
  if (status != nullptr)
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

// The verdict line of Debian's stun client, "Primary: ...".
std::string StunClientVerdict(const std::string& output) {
  size_t at = output.find("Primary: ");
  if (at == std::string::npos)
    return std::string();
  size_t end = output.find_first_of("\t\r\n", at);
  return output.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
}

// What the stun client says for the NAT types this test can build.
std::string ExpectedStunClientVerdict(PNatMethod::NatTypes type) {
  switch (type) {
    case PNatMethod::OpenNat: return "Open";
    case PNatMethod::PortRestrictedNat: return "Independent Mapping, Port Dependent Filter";
    case PNatMethod::SymmetricNat: return "Dependent Mapping";
    default: return "?";
  }
}

std::string BindingRequestProbe() {
  std::string probe("\x00\x01\x00\x00", 4);
  probe += "talvox-stun-test";
  return probe;
}

TEST(StunInterop, LoopbackStundIsOpenAndAgreesWithStunClient) {
  talvox::test::TempDir dir{"stund"};
  interop::PeerProcess stund;
  unsigned port = 0;
  std::string error;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    unsigned p = talvox::test::FreeUdpPort(), o = talvox::test::FreeUdpPort();
    if (p == o)
      continue;
    if (stund.Start({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(p), "-o",
                     std::to_string(o)},
                    dir.File("stund.log"), error) &&
        interop::WaitForUdpPeer(p, BindingRequestProbe(), std::chrono::seconds(5)))
      port = p;
    else
      stund.Stop();
  }
  ASSERT_NE(port, 0u) << "stund did not start: " << error << stund.ReadLog();

  PString server = psprintf("127.0.0.1:%u", port);
  PSTUNClient client(server);
  PNatMethod::NatTypes type = client.GetNatType();
  EXPECT_EQ(type, PNatMethod::OpenNat) << PNatMethod::GetNatTypeString(type);
  EXPECT_EQ(std::string(client.GetNatTypeName().c_str()), "Open NAT");
  EXPECT_FALSE(client.IsAvailable());  // nothing to translate

  PIPSocket::Address external;
  ASSERT_TRUE(client.GetExternalAddress(external));
  EXPECT_EQ(external, PIPSocket::Address::GetLoopback());

  int status = 0;
  std::string output =
      Shell("timeout 60 stun " + std::string(server.c_str()) + " -i 127.0.0.1 -v", &status);
  EXPECT_EQ(StunClientVerdict(output), ExpectedStunClientVerdict(type)) << output;
}

// Three namespaces: the client, a router that masquerades and takes no new connections from
// outside, and the server with two addresses.
//   client 10.201.1.2 -- 10.201.1.1 router 10.201.2.1 -- 10.201.2.10 + .11 server (stund)
class NamespaceNat {
public:
  explicit NamespaceNat(const std::string& masqueradeOptions) {
    std::string p = "tvs" + std::to_string(getpid() % 100000) + std::to_string(counter_++);
    client_ = p + "c";
    router_ = p + "r";
    server_ = p + "s";
    const std::string steps[] = {
        "ip netns add " + client_,
        "ip netns add " + router_,
        "ip netns add " + server_,
        "ip link add " + p + "c0 netns " + client_ + " type veth peer name " + p + "r0 netns " +
            router_,
        "ip link add " + p + "r1 netns " + router_ + " type veth peer name " + p + "s0 netns " +
            server_,
        "ip -n " + client_ + " addr add 10.201.1.2/24 dev " + p + "c0",
        "ip -n " + client_ + " link set " + p + "c0 up",
        "ip -n " + client_ + " link set lo up",
        "ip -n " + client_ + " route add default via 10.201.1.1",
        "ip -n " + router_ + " addr add 10.201.1.1/24 dev " + p + "r0",
        "ip -n " + router_ + " addr add 10.201.2.1/24 dev " + p + "r1",
        "ip -n " + router_ + " link set " + p + "r0 up",
        "ip -n " + router_ + " link set " + p + "r1 up",
        "ip netns exec " + router_ + " sysctl -qw net.ipv4.ip_forward=1",
        "ip -n " + server_ + " addr add 10.201.2.10/24 dev " + p + "s0",
        "ip -n " + server_ + " addr add 10.201.2.11/24 dev " + p + "s0",
        "ip -n " + server_ + " link set " + p + "s0 up",
        "ip -n " + server_ + " link set lo up",
        // A home router: masquerading out, and no new connections in. Without the inbound drop,
        // an unsolicited answer (test II) leaves a conntrack entry for its addresses, and the
        // next packet of the client to that server address gets a new mapping.
        "printf 'table ip nat {\\n chain post {\\n  type nat hook postrouting priority srcnat;\\n"
        "  oifname \"" +
            p + "r1\" masquerade " + masqueradeOptions +
            "\\n }\\n"
            " chain pre {\\n  type filter hook prerouting priority filter;\\n"
            "  iifname \"" +
            p + "r1\" ct state new drop\\n }\\n}\\n' | ip netns exec " + router_ + " nft -f -",
    };
    for (const std::string& step : steps) {
      int status = 0;
      std::string output = Shell(step, &status);
      if (status != 0) {
        error_ = step + ": " + output;
        return;
      }
    }
    ok_ = true;
  }
  ~NamespaceNat() {
    stund_.Stop();
    for (const std::string& ns : {client_, router_, server_})
      Shell("ip netns del " + ns);  // takes its end of the veth pairs with it
  }

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::string& Client() const { return client_; }

  bool StartStund(const std::string& logFile, std::string& error) {
    return stund_.Start({"ip", "netns", "exec", server_, "stund", "-h", "10.201.2.10", "-a",
                         "10.201.2.11", "-p", "3478", "-o", "3479"},
                        logFile, error);
  }
  std::string StundLog() const { return stund_.ReadLog(); }

  // Runs f on a thread that lives in the client's namespace: every socket it opens is there.
  template <typename F>
  bool RunInClient(F f) {
    bool entered = false;
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered)
        f();
    });
    t.join();
    return entered;
  }

private:
  static inline std::atomic<int> counter_{0};
  std::string client_, router_, server_;
  bool ok_ = false;
  std::string error_;
  interop::PeerProcess stund_;
};

struct NatCase {
  const char* name;
  const char* masquerade;
  PNatMethod::NatTypes expected;
};

void PrintTo(const NatCase& c, std::ostream* os) {
  *os << c.name;
}

class StunBehindNat : public ::testing::TestWithParam<NatCase> {};

TEST_P(StunBehindNat, ClassifiesTheNatAsStunClientDoes) {
  const NatCase& c = GetParam();
  NamespaceNat nat(c.masquerade);
  ASSERT_TRUE(nat.Ok()) << nat.Error();
  talvox::test::TempDir dir{"stund"};
  std::string error;
  ASSERT_TRUE(nat.StartStund(dir.File("stund.log"), error)) << error;

  PNatMethod::NatTypes type = PNatMethod::NumNatTypes;
  bool serverUp = false;
  PIPSocket::Address external;
  bool gotExternal = false;
  PUDPSocket *rtp = nullptr, *rtcp = nullptr;
  ASSERT_TRUE(nat.RunInClient([&] {
    PSTUNClient client("10.201.2.10:3478", 0, 0, 41000, 41099);
    // Wait for stund to answer before the classification starts.
    for (int i = 0; i < 50 && !serverUp; ++i) {
      PUDPSocket probe;
      if (!probe.Listen(PIPSocket::Address::GetAny(), 5, 0))
        break;
      probe.SetSendAddress(PIPSocket::Address("10.201.2.10"), 3478);
      probe.SetReadTimeout(PTimeInterval(100));
      PSTUNMessage request(PSTUNMessage::BindingRequest), reply;
      serverUp = reply.Poll(probe, request, 1) != FALSE;
    }
    if (!serverUp)
      return;
    type = client.GetNatType();
    gotExternal = client.GetExternalAddress(external) != FALSE;
    if (client.IsAvailable())
      client.CreateSocketPair(rtp, rtcp);
  }));
  ASSERT_TRUE(serverUp) << "stund in the server namespace does not answer: " << nat.StundLog();

  EXPECT_EQ(type, c.expected) << c.name << ": " << PNatMethod::GetNatTypeString(type);
  ASSERT_TRUE(gotExternal);
  EXPECT_EQ(std::string(external.AsString().c_str()), "10.201.2.1");  // the router's outer side

  if (c.expected == PNatMethod::PortRestrictedNat) {
    // Masquerading keeps the source ports: the even/odd local pair maps to an even/odd pair.
    ASSERT_NE(rtp, nullptr);
    ASSERT_NE(rtcp, nullptr);
    PIPSocket::Address a1, a2;
    WORD p1 = 0, p2 = 0;
    rtp->GetLocalAddress(a1, p1);
    rtcp->GetLocalAddress(a2, p2);
    EXPECT_EQ(std::string(a1.AsString().c_str()), "10.201.2.1");
    EXPECT_EQ(p1 % 2, 0);
    EXPECT_EQ(p2, p1 + 1);
  } else {
    EXPECT_EQ(rtp, nullptr);  // a symmetric NAT is not used for media
  }
  delete rtp;
  delete rtcp;

  int status = 0;
  std::string output =
      Shell("timeout 60 ip netns exec " + nat.Client() + " stun 10.201.2.10:3478 -v", &status);
  std::string verdict = StunClientVerdict(output);
  EXPECT_EQ(verdict.rfind(ExpectedStunClientVerdict(type), 0), 0u) << verdict << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Masquerade, StunBehindNat,
                         ::testing::Values(NatCase{"masquerade keeping ports", "",
                                                   PNatMethod::PortRestrictedNat},
                                           NatCase{"masquerade with random ports", "fully-random",
                                                   PNatMethod::SymmetricNat}),
                         [](const ::testing::TestParamInfo<NatCase>& info) {
                           return std::string(info.param.expected == PNatMethod::PortRestrictedNat
                                                  ? "PortRestricted"
                                                  : "Symmetric");
                         });

}  // namespace
