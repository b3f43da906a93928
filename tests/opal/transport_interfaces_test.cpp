// A UDP transport on a desktop with several addresses (support/desktop_network.h: a LAN card
// whose far end is another namespace, an idle container bridge with Docker's masquerading rule,
// a VPN's link): it binds one socket, on the interface the routing table picks for the remote
// address, and a request leaves once, from there; where the host has no route to the remote
// address, the connect fails at once. The program runs in a network of its own, so it needs no
// root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "support/desktop_network.h"
#include "support/own_network.h"

namespace {

using talvox::test::DesktopNetwork;

// Entered at the start, while the program runs no thread but its main one: a process with
// threads cannot enter a user namespace.
::testing::Environment* const ownNetwork =
    ::testing::AddGlobalTestEnvironment(new talvox::test::NetworkOfItsOwn(/*netnsFolder=*/true));

class PlainEndPoint : public OpalEndPoint {
public:
  explicit PlainEndPoint(OpalManager& manager) : OpalEndPoint(manager, "t", 0) {}
  BOOL MakeConnection(OpalCall&, const PString&, void*) override { return FALSE; }
};

class TransportInterfaces : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(network.Error(), ""); }

  // A peer socket at `address`, opened in the far end's namespace or on the host.
  std::unique_ptr<PUDPSocket> Peer(const char* address, bool atFarEnd) {
    auto peer = std::make_unique<PUDPSocket>();
    bool listening = false;
    auto listen = [&] { listening = peer->Listen(PIPSocket::Address(address), 0, 0) != FALSE; };
    if (atFarEnd)
      EXPECT_TRUE(network.RunInFarEnd(listen));
    else
      listen();
    EXPECT_TRUE(listening) << address;
    peer->SetReadTimeout(PTimeInterval(2000));
    return peer;
  }
  static OpalTransportAddress AddressOf(const char* ip, PUDPSocket& peer) {
    return OpalTransportAddress(PIPSocket::Address(ip), peer.GetPort(), "udp");
  }
  // The sender of the next datagram at the peer, "" when none comes within its time-out.
  static std::string NextSource(PUDPSocket& peer) {
    char buf[64];
    PIPSocket::Address from;
    WORD port = 0;
    if (!peer.ReadFrom(buf, sizeof buf, from, port))
      return std::string();
    return from.AsString().str();
  }

  DesktopNetwork network;
  OpalManager manager;
  PlainEndPoint* endpoint = new PlainEndPoint(manager);  // the manager's
};

TEST_F(TransportInterfaces, OneSocketOnTheInterfaceTheRoutingTablePicks) {
  const struct Row {
    const char* name;
    const char* peer;  // where the peer listens
    bool atFarEnd;
    const char* binding;  // the transport's local binding, "" for none
    const char* local;    // the one local address expected
  } rows[] = {
      {"far end on the LAN", DesktopNetwork::kFarEnd, true, "", DesktopNetwork::kLan},
      {"loopback", "127.0.0.1", false, "", "127.0.0.1"},
      {"far end on the VPN's link", DesktopNetwork::kVpnFarEnd, true, "", DesktopNetwork::kVpn},
      // A local address given is kept, whatever the routing table would pick.
      {"bound to the VPN's address", DesktopNetwork::kFarEnd, true, DesktopNetwork::kVpn,
       DesktopNetwork::kVpn},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<PUDPSocket> peer = Peer(row.peer, row.atFarEnd);
    const PIPSocket::Address binding =
        *row.binding == '\0' ? PIPSocket::Address::GetAny() : PIPSocket::Address(row.binding);
    OpalTransportUDP transport(*endpoint, binding);
    ASSERT_TRUE(transport.SetRemoteAddress(AddressOf(row.peer, *peer)));
    ASSERT_TRUE(transport.Connect()) << transport.GetErrorText();
    EXPECT_EQ(transport.GetSocketCount(), 1);
    EXPECT_EQ(transport.GetLocalAddress().GetHost().str(), row.local);
    EXPECT_FALSE(transport.IsRouteChanged());

    // The request of a connect leaves once, from that interface.
    struct Walk {
      int calls = 0;
      OpalTransportAddress interface;
    } walk;
    auto send = [](OpalTransport& t, void* data) -> BOOL {
      auto& w = *static_cast<Walk*>(data);
      ++w.calls;
      w.interface = t.GetInterface();
      return t.Write("x", 1);
    };
    ASSERT_TRUE(transport.WriteConnect(send, &walk));
    EXPECT_EQ(walk.calls, 1);
    EXPECT_EQ(walk.interface, transport.GetLocalAddress());
    EXPECT_EQ(NextSource(*peer), row.local);
    peer->SetReadTimeout(PTimeInterval(300));  // long enough for a copy sent at once
    EXPECT_EQ(NextSource(*peer), "") << "a second copy arrived";
  }
}

TEST_F(TransportInterfaces, NoRouteFailsTheConnectAtOnce) {
  const struct Row {
    const char* name;
    const char* route;  // made before the connect, "" for none
    const char* remote;
  } rows[] = {
      {"no route at all", "", DesktopNetwork::kNoRoute},
      {"an unreachable route", "ip route add unreachable 198.51.100.0/25", "198.51.100.1"},
      {"a prohibit route", "ip route add prohibit 198.51.100.128/26", "198.51.100.129"},
      {"a blackhole route", "ip route add blackhole 198.51.100.192/26", "198.51.100.193"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (*row.route != '\0') {
      bool ok = false;
      const std::string output = DesktopNetwork::Shell(row.route, &ok);
      ASSERT_TRUE(ok) << output;
    }
    OpalTransportUDP transport(*endpoint);
    ASSERT_TRUE(transport.SetRemoteAddress(
        OpalTransportAddress(PIPSocket::Address(row.remote), 5060, "udp")));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(transport.Connect());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(transport.GetErrorNumber(), ENETUNREACH) << transport.GetErrorText();
    EXPECT_TRUE(transport.HasNoRoute());
    EXPECT_EQ(transport.GetSocketCount(), 0);
    EXPECT_FALSE(transport.IsOpen());
  }
}

// The routing table comes to pick another interface (a VPN came up): the transport says so, and
// connected again it sends from the interface routed now. A refresh over the old one would no
// longer arrive: the VPN's far side drops datagrams of other sources.
TEST_F(TransportInterfaces, ConnectedAgainItMovesToTheInterfaceRoutedNow) {
  std::unique_ptr<PUDPSocket> peer = Peer(DesktopNetwork::kFarEnd, true);
  OpalTransportUDP transport(*endpoint);
  ASSERT_TRUE(transport.SetRemoteAddress(AddressOf(DesktopNetwork::kFarEnd, *peer)));
  ASSERT_TRUE(transport.Connect());
  ASSERT_EQ(transport.GetLocalAddress().GetHost().str(), DesktopNetwork::kLan);

  ASSERT_EQ(network.RouteFarEndThroughVpn(), "");
  EXPECT_TRUE(transport.IsRouteChanged());
  ASSERT_TRUE(transport.Write("old", 3));
  peer->SetReadTimeout(PTimeInterval(300));
  EXPECT_EQ(NextSource(*peer), "") << "the old interface still reaches the far end";

  ASSERT_TRUE(transport.Connect());
  EXPECT_EQ(transport.GetSocketCount(), 1);
  EXPECT_EQ(transport.GetLocalAddress().GetHost().str(), DesktopNetwork::kVpn);
  EXPECT_FALSE(transport.IsRouteChanged());
  ASSERT_TRUE(transport.Write("new", 3));
  peer->SetReadTimeout(PTimeInterval(2000));
  EXPECT_EQ(NextSource(*peer), DesktopNetwork::kVpn);
}

}  // namespace
