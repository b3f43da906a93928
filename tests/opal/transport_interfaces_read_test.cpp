// Reading a UDP transport on a desktop with several addresses (support/desktop_network.h): junk
// from a stranger does not hold a read past its time-out, the remote's datagram is read at the
// interface routed to it, a read waiting while the transport connects again (the routing table
// picks another interface) goes on with the new socket, and Close ends a read that waits for
// ever. The program runs in a network of its own, so it needs no root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "support/blocked_thread.h"
#include "support/desktop_network.h"
#include "support/own_network.h"
#include "support/repeater.h"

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

bool SendTo(PUDPSocket& from, const char* text, const OpalTransportAddress& to) {
  PIPSocket::Address ip;
  WORD port = 0;
  return to.GetIpAndPort(ip, port) &&
         from.WriteTo(text, PINDEX(std::char_traits<char>::length(text)), ip, port);
}

// What a read gave: whether it read, where the datagram arrived and who sent it.
struct ReadResult {
  BOOL read = FALSE;
  OpalTransportAddress arrivedAt, sender;
};

// A read on a thread of its own; readerTid gets that thread's id, so the test can wait until it
// really waits.
ReadResult ReadOne(OpalTransport& transport, std::atomic<pid_t>* readerTid = nullptr) {
  if (readerTid != nullptr)
    *readerTid = talvox::test::CurrentThreadId();
  ReadResult result;
  PBYTEArray pdu;
  result.read = transport.ReadPDU(pdu, result.arrivedAt, result.sender);
  return result;
}

TEST(TransportInterfacesRead, OneSocketReadUntilOneDeadlineAcrossAConnectAndUntilClose) {
  ::alarm(60);  // a read that never ends fails the test instead of hanging it
  DesktopNetwork network;
  ASSERT_EQ(network.Error(), "");
  OpalManager manager;
  PlainEndPoint* endpoint = new PlainEndPoint(manager);  // the manager's
  PUDPSocket remote, stranger;
  bool listening = false;
  ASSERT_TRUE(network.RunInFarEnd([&] {
    listening = remote.Listen(PIPSocket::Address(DesktopNetwork::kFarEnd), 0, 0) &&
                stranger.Listen(PIPSocket::Address(DesktopNetwork::kFarEnd), 0, 0);
  }));
  ASSERT_TRUE(listening);
  OpalTransportUDP transport(*endpoint);
  ASSERT_TRUE(transport.SetRemoteAddress(
      OpalTransportAddress(PIPSocket::Address(DesktopNetwork::kFarEnd), remote.GetPort(), "udp")));
  ASSERT_TRUE(transport.Connect());
  const OpalTransportAddress lan = transport.GetLocalAddress();
  ASSERT_EQ(lan.GetHost().str(), DesktopNetwork::kLan);

  {
    // A stranger sends without pause: the read still ends at its time-out.
    transport.SetReadTimeout(PTimeInterval(200));
    talvox::test::Repeater junk([&] { SendTo(stranger, "junk", lan); },
                                std::chrono::milliseconds(5), std::chrono::seconds(5));
    const ReadResult timedOut = ReadOne(transport);
    EXPECT_FALSE(junk.Stop()) << "the read lasted as long as the junk";
    EXPECT_FALSE(timedOut.read);
    EXPECT_EQ(transport.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  }

  // The remote's datagram is read, at the interface routed to it (the junk left over first).
  transport.SetReadTimeout(PTimeInterval(5000));
  ASSERT_TRUE(SendTo(remote, "hello", lan));
  ReadResult hello;
  do
    hello = ReadOne(transport);
  while (hello.read && hello.sender.GetPort() != remote.GetPort());
  ASSERT_TRUE(hello.read);
  EXPECT_EQ(hello.arrivedAt, lan);

  // A read that waits for ever while the transport connects again on the interface routed now
  // reads what comes to the new socket.
  ASSERT_EQ(network.RouteFarEndThroughVpn(), "");
  transport.SetReadTimeout(PMaxTimeInterval);
  std::atomic<pid_t> reader{0};
  std::future<ReadResult> waiting =
      std::async(std::launch::async, [&] { return ReadOne(transport, &reader); });
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return reader.load() != 0; }));
  ASSERT_TRUE(talvox::test::WaitUntilBlockedIn(reader.load(), talvox::test::PollCalls()));
  ASSERT_TRUE(transport.Connect());
  const OpalTransportAddress vpn = transport.GetLocalAddress();
  ASSERT_EQ(vpn.GetHost().str(), DesktopNetwork::kVpn);
  ASSERT_TRUE(SendTo(remote, "again", vpn));
  const ReadResult again = waiting.get();
  ASSERT_TRUE(again.read) << transport.GetErrorText(PChannel::LastReadError);
  EXPECT_EQ(again.arrivedAt, vpn);
  EXPECT_EQ(again.sender.GetPort(), remote.GetPort());

  // Close ends a read that waits for ever.
  waiting = std::async(std::launch::async, [&] { return ReadOne(transport); });
  transport.Close();
  EXPECT_FALSE(waiting.get().read);
}

}  // namespace
