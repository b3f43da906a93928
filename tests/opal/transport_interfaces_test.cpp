// A UDP transport on a host with two interfaces: one socket per interface while it connects,
// WriteConnect sends from each, EndConnect keeps the one that was answered. The host is a
// network of the test's own (a user and network namespace, two addresses on its loopback
// device), so it needs no root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "support/own_network.h"

namespace {

// Entered at the start, while the program runs no thread but its main one: a process with
// threads cannot enter a user namespace, and under the thread sanitizer the child of a fork runs
// one of the sanitizer's.
::testing::Environment* const ownNetwork =
    ::testing::AddGlobalTestEnvironment(new talvox::test::NetworkOfItsOwn());

class PlainEndPoint : public OpalEndPoint {
public:
  explicit PlainEndPoint(OpalManager& manager) : OpalEndPoint(manager, "t", 0) {}
  BOOL MakeConnection(OpalCall&, const PString&, void*) override { return FALSE; }
};

// The host's two interfaces, added once for all the tests.
bool AddTwoInterfaces() {
  static const bool added =
      std::system("ip link set lo up && ip addr add 10.1.0.1/24 dev lo && ip addr add 10.2.0.1/24 "
                  "dev lo") == 0;
  return added;
}

// A transport of the host's that connects to a peer on its first interface.
struct Connecting {
  OpalManager manager;
  PlainEndPoint* endpoint = new PlainEndPoint(manager);  // the manager's
  PUDPSocket peer;
  OpalTransportUDP transport{*endpoint};
  OpalTransportAddress remote;

  // 0 once it has connected with a socket on each interface, else the failed check.
  int Start(unsigned peerReadTimeoutMs) {
    if (!AddTwoInterfaces())
      return 2;
    if (!peer.Listen(PIPSocket::Address("10.1.0.1"), 0, 0))
      return 3;
    peer.SetReadTimeout(PTimeInterval(peerReadTimeoutMs));
    remote = OpalTransportAddress(PIPSocket::Address("10.1.0.1"), peer.GetPort(), "udp");
    if (!transport.SetRemoteAddress(remote))
      return 4;
    if (!transport.Connect() || transport.GetSocketCount() != 2)
      return 5;
    return 0;
  }
};

// Inside the test's own network. 0 when every check held, else the failed check.
int CheckTwoInterfaces() {
  Connecting c;
  if (const int failed = c.Start(2000))
    return failed;
  PUDPSocket& peer = c.peer;
  OpalTransportUDP& transport = c.transport;

  // One message from each interface.
  struct Walk {
    std::set<std::string> interfaces;
  } walk;
  auto send = [](OpalTransport& t, void* data) -> BOOL {
    static_cast<Walk*>(data)->interfaces.insert(t.GetInterface().GetHost().str());
    return t.Write("x", 1);
  };
  if (!transport.WriteConnect(send, &walk) ||
      walk.interfaces != std::set<std::string>{"10.1.0.1", "10.2.0.1"})
    return 6;
  std::set<std::string> sources;
  for (int i = 0; i < 2; ++i) {
    char buf[16];
    PIPSocket::Address from;
    WORD port = 0;
    if (!peer.ReadFrom(buf, sizeof buf, from, port))
      return 7;
    sources.insert(from.AsString().str());
  }
  if (sources != std::set<std::string>{"10.1.0.1", "10.2.0.1"})
    return 8;

  // Say the answer came to the socket that the walk left current: after EndConnect only that one
  // is left, and it is the current one even when another was chosen meanwhile.
  OpalTransportAddress answered = transport.GetLocalAddress();
  std::string other = answered.GetHost() == "10.1.0.1" ? "10.2.0.1" : "10.1.0.1";
  if (!transport.SetLocalAddress(
          OpalTransportAddress(PIPSocket::Address(other.c_str()), 0, "udp")) ||
      transport.GetLocalAddress().GetHost() != other.c_str())
    return 9;
  transport.EndConnect(answered);
  if (transport.GetSocketCount() != 1 || transport.GetLocalAddress() != answered)
    return 10;
  if (!transport.Write("y", 1))
    return 11;
  char buf[16];
  PIPSocket::Address from;
  WORD port = 0;
  if (!peer.ReadFrom(buf, sizeof buf, from, port) ||
      OpalTransportAddress(from, port, "udp") != answered)
    return 12;
  return 0;
}

// The answer to the first interface's message comes while the callback makes the second one's:
// the connect ends on the first, and the second message leaves from nowhere, never from the
// socket that was kept. 0 when every check held, else the failed check.
int CheckAMessageMadeForADroppedInterface() {
  Connecting c;
  if (const int failed = c.Start(300))
    return failed;
  PUDPSocket& peer = c.peer;
  OpalTransportUDP& transport = c.transport;
  const OpalTransportAddress& remote = c.remote;
  struct Walk {
    OpalTransportAddress remote, first;
    int calls = 0;
    BOOL secondSent = FALSE;
  } walk{remote, OpalTransportAddress(), 0, FALSE};
  auto send = [](OpalTransport& t, void* data) -> BOOL {
    auto& w = *static_cast<Walk*>(data);
    if (++w.calls == 1) {
      w.first = t.GetLocalAddress();
      return t.WriteTo("a", 1, w.remote);
    }
    static_cast<OpalTransportUDP&>(t).EndConnect(w.first);
    w.secondSent = t.WriteTo("b", 1, w.remote);
    return w.secondSent;
  };
  if (!transport.WriteConnect(send, &walk) || walk.calls != 2)
    return 6;
  if (walk.secondSent)
    return 7;
  char buf[16];
  PIPSocket::Address from;
  WORD port = 0;
  if (!peer.ReadFrom(buf, sizeof buf, from, port) || buf[0] != 'a')
    return 8;
  if (peer.ReadFrom(buf, sizeof buf, from, port))
    return 9;
  // After the walk, a message goes from the kept socket as before.
  if (!transport.WriteTo("c", 1, remote) || !peer.ReadFrom(buf, sizeof buf, from, port) ||
      buf[0] != 'c' || OpalTransportAddress(from, port, "udp") != walk.first)
    return 10;
  return 0;
}

TEST(TransportInterfaces, AMessageMadeForAnInterfaceDroppedMeanwhileIsNotSentFromAnother) {
  const int failed = CheckAMessageMadeForADroppedInterface();
  EXPECT_EQ(0, failed)
      << "check " << failed
      << " failed (2: no addresses, 3-5: connect, 6: walk, 7: the second message was sent, 9: it "
         "arrived, 10: the kept socket after the walk)";
}

TEST(TransportInterfaces, OneSocketPerInterfaceUntilTheConnectEnds) {
  const int failed = CheckTwoInterfaces();
  EXPECT_EQ(0, failed)
      << "check " << failed
      << " failed (2: no addresses, 3-5: connect, "
         "6: walk, 8: sources, 9: local address, 10: end of connect, 12: last source)";
}

}  // namespace
