// Reading a UDP transport that has one socket per interface (while it connects): junk on one
// socket does not hold the read past its time-out, a datagram on any socket is read, and Close
// ends a read that waits on all of them. The host is a network of the test's own (a user and
// network namespace, two addresses on its loopback device), so it needs no root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "support/own_network.h"
#include "support/repeater.h"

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

// The local address of each of the transport's sockets.
std::vector<OpalTransportAddress> SocketAddresses(OpalTransport& transport) {
  std::vector<OpalTransportAddress> addresses;
  transport.WriteConnect(
      [](OpalTransport& t, void* data) -> BOOL {
        static_cast<std::vector<OpalTransportAddress>*>(data)->push_back(t.GetLocalAddress());
        return TRUE;
      },
      &addresses);
  return addresses;
}

bool SendTo(PUDPSocket& from, const char* text, const OpalTransportAddress& to) {
  PIPSocket::Address ip;
  WORD port = 0;
  return to.GetIpAndPort(ip, port) &&
         from.WriteTo(text, PINDEX(std::char_traits<char>::length(text)), ip, port);
}

// Runs in the child, inside its own network. 0 when every check held, else the failed check.
int CheckReadsOverTwoSockets() {
  if (std::system("ip link set lo up && ip addr add 10.1.0.1/24 dev lo && ip addr add 10.2.0.1/24 "
                  "dev lo") != 0)
    return 2;
  OpalManager manager;
  PlainEndPoint* endpoint = new PlainEndPoint(manager);
  PUDPSocket remote, stranger;
  if (!remote.Listen(PIPSocket::Address("10.1.0.1"), 0, 0) ||
      !stranger.Listen(PIPSocket::Address("10.2.0.1"), 0, 0))
    return 3;
  OpalTransportUDP transport(*endpoint);
  if (!transport.SetRemoteAddress(
          OpalTransportAddress(PIPSocket::Address("10.1.0.1"), remote.GetPort(), "udp")) ||
      !transport.Connect())
    return 4;
  std::vector<OpalTransportAddress> sockets = SocketAddresses(transport);
  if (sockets.size() != 2)
    return 5;

  // A stranger sends to one socket without pause: the read still ends at its time-out.
  transport.SetReadTimeout(PTimeInterval(200));
  // A datagram every few milliseconds, far inside the read's time-out, for at most 5 s.
  talvox::test::Repeater junk([&] { SendTo(stranger, "junk", sockets[1]); },
                              std::chrono::milliseconds(5), std::chrono::seconds(5));
  PBYTEArray pdu;
  BOOL read = transport.ReadPDU(pdu);
  if (junk.Stop())
    return 7;  // the read lasted as long as the junk
  if (read || transport.GetErrorCode(PChannel::LastReadError) != PChannel::Timeout)
    return 6;

  // The remote's datagram is read on whichever socket it comes to.
  OpalTransportAddress arrivedAt, sender;
  transport.SetReadTimeout(PTimeInterval(5000));
  for (const OpalTransportAddress& socket : sockets) {
    if (!SendTo(remote, "hello", socket))
      return 8;
    do {  // the junk left over comes first
      if (!transport.ReadPDU(pdu, arrivedAt, sender))
        return 9;
    } while (sender.GetHost() != "10.1.0.1");
    if (arrivedAt != socket)
      return 10;
  }

  // Close ends a read that waits on both sockets for ever.
  transport.SetReadTimeout(PMaxTimeInterval);
  std::thread closer([&] { transport.Close(); });
  read = transport.ReadPDU(pdu);
  closer.join();
  return read ? 11 : 0;
}

TEST(TransportInterfaces, ReadsWaitOnEverySocketUntilOneDeadline) {
  ::alarm(30);  // a read that never ends fails the test instead of hanging it
  const int failed = CheckReadsOverTwoSockets();
  EXPECT_EQ(0, failed) << "check " << failed
                       << " failed (2: no addresses, 5: sockets, 6: no time-out, "
                          "7: junk held the read open, 9/10: remote's datagram, 11: close)";
}

}  // namespace
