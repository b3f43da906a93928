// Transports and listeners on loopback: port ranges, the NAT method choice, sending to another
// address without re-aiming the transport, which senders a UDP transport takes, listeners, TCP.
#include <gtest/gtest.h>

#include "support/free_ports.h"
#include "support/manual_clock.h"
#include "support/repeater.h"
#include "support/trace_capture.h"
#include "support/wait.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "opal/endpoint.h"
#include "opal/listener.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "ptlib/natmethod.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

namespace {

// Binding to loopback keeps the tests' datagrams on this machine. It also counts as a local
// address for the manager, so transports to a loopback peer go past the NAT methods.
const PIPSocket::Address kLoopback = PIPSocket::Address::GetLoopback();

// An endpoint just complete enough to own transports and listeners; it refuses to make a
// connection, since these tests place no calls.
class PlainEndPoint : public OpalEndPoint {
public:
  explicit PlainEndPoint(OpalManager& manager) : OpalEndPoint(manager, "t", 0) {}
  BOOL MakeConnection(OpalCall&, const PString&, void*) override { return FALSE; }
};

// A NAT method of the test's own: available or not, with a fixed external address; its sockets
// are bound on loopback.
std::atomic<int> g_fakeNatLive{0};
// The constructor and destructor keep g_fakeNatLive in step with the number of objects alive, so a
// test can tell when the last reference to a method is dropped, and TearDown can tell whether one
// was left over.
class FakeNat : public PNatMethod {
public:
  FakeNat() { ++g_fakeNatLive; }
  ~FakeNat() override { --g_fakeNatLive; }
  NatTypes GetNatType(BOOL) override { return ConeNat; }
  // The address is given at once, whatever time limit is passed. It is the external address that
  // the translation test expects in its first row.
  BOOL GetExternalAddress(PIPSocket::Address& address, const PTimeInterval&) override {
    address = PIPSocket::Address("203.0.113.7");
    return TRUE;
  }
  // The binding asked for is ignored and loopback used instead, which lets a test recognise a
  // socket made here by its local address. On success the caller owns the new socket. On failure
  // it is deleted and the reference set to null, so that no dangling pointer gets out.
  BOOL CreateSocket(PUDPSocket*& socket, const PIPSocket::Address&, WORD port) override {
    ++createCalls;
    socket = new PUDPSocket;
    if (socket->Listen(kLoopback, 0, port))
      return TRUE;
    delete socket;
    socket = nullptr;
    return FALSE;
  }
  // Pairs are refused, and both references are left as they were.
  BOOL CreateSocketPair(PUDPSocket*&, PUDPSocket*&, const PIPSocket::Address&) override {
    return FALSE;
  }
  BOOL IsAvailable() override { return available; }
  PString GetName() const override { return "Fake"; }
  // The last set of ranges is kept for comparison in the order base, maximum, pair base, pair
  // maximum, and is still passed on to the base class.
  void SetPortRanges(WORD base, WORD max, WORD pairBase, WORD pairMax) override {
    ranges = {base, max, pairBase, pairMax};
    PNatMethod::SetPortRanges(base, max, pairBase, pairMax);
  }

  std::vector<WORD> ranges;
  // Counts attempts, not successes: it is raised before the bind is tried.
  std::atomic<int> createCalls{0};
  std::atomic<bool> available{true};
};

using talvox::test::TraceCapture;

// A loopback UDP socket of the test's own, standing for a peer.
struct Peer {
  // Port 0 lets the system choose a free port, so two peers never collide; Port() gives the number
  // chosen. The time-out bounds Receive at two seconds, so a datagram that never comes fails a
  // comparison instead of hanging the test.
  Peer() {
    socket.Listen(kLoopback, 0, 0);
    socket.SetReadTimeout(PTimeInterval(2000));
  }
  WORD Port() const { return socket.GetPort(); }
  OpalTransportAddress Address() const { return OpalTransportAddress(kLoopback, Port(), "udp"); }
  // The next datagram's text, and where it came from.
  std::string Receive(WORD* fromPort = nullptr) {
    char buf[2048];
    PIPSocket::Address from;
    WORD port = 0;
    // When nothing arrives, the text returned matches none of the messages the tests send, and
    // *fromPort is not written.
    if (!socket.ReadFrom(buf, sizeof buf, from, port))
      return "<nothing>";
    if (fromPort != nullptr)
      *fromPort = port;
    // The buffer is not null-terminated, so the length has to come from the count of the last
    // read.
    return std::string(buf, size_t(socket.GetLastReadCount()));
  }
  void Send(const std::string& text, WORD port) {
    socket.WriteTo(text.data(), PINDEX(text.size()), kLoopback, port);
  }
  PUDPSocket socket;
};

// A base port with `count` free UDP ports on loopback from it.
using talvox::test::FreeUdpRange;

WORD LocalPort(const OpalTransport& transport) {
  return transport.GetLocalAddress().GetPort();
}

// The manager owns the endpoint, so the raw endpoint pointer is valid just as long as the manager
// lives. Transports made in a test body are its locals and are gone before TearDown destroys the
// manager.
class TransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    manager = std::make_unique<OpalManager>();
    endpoint = new PlainEndPoint(*manager);
  }
  void TearDown() override {
    // The manager has to go first, because its list of NAT methods holds references. A count above
    // zero afterwards means that something still holds a method.
    manager.reset();
    EXPECT_EQ(0, g_fakeNatLive.load());
  }
  // The transport comes back with its remote address set but not connected. Binding happens in
  // Connect, so a test can still set port ranges or NAT methods before calling it.
  std::unique_ptr<OpalTransportUDP> Udp(const OpalTransportAddress& remote) {
    std::unique_ptr<OpalTransportUDP> t(new OpalTransportUDP(*endpoint, kLoopback));
    EXPECT_TRUE(t->SetRemoteAddress(remote));
    return t;
  }
  // With safeAutoDelete set, the method deletes itself when its last reference goes. The local
  // hold keeps it alive until the manager's list has taken its own reference. The raw pointer
  // returned is therefore good just as long as the list or a transport still holds the method.
  FakeNat* AddFakeNat() {
    FakeNat* nat = new FakeNat;
    PSafePtr<PNatMethod> hold(nat);
    nat->safeAutoDelete = TRUE;
    manager->GetNatMethods().AddMethod(hold);
    return nat;
  }

  std::unique_ptr<OpalManager> manager;
  PlainEndPoint* endpoint = nullptr;  // the manager's
};

TEST_F(TransportTest, UdpSocketsTakeConsecutivePortsOfTheRangeAndWrap) {
  WORD base = FreeUdpRange(3);
  ASSERT_NE(0, base);
  manager->SetUDPPorts(base, base + 2);
  Peer peer;
  // The transports are kept open in the vector so that their ports stay taken. With base B the
  // three connects get B, B+1 and B+2, and the next one has to start again at B.
  std::vector<std::unique_ptr<OpalTransportUDP>> transports;
  for (int i = 0; i < 3; ++i) {
    transports.push_back(Udp(peer.Address()));
    ASSERT_TRUE(transports.back()->Connect());
    EXPECT_EQ(base + i, LocalPort(*transports.back()));
  }
  // All three ports of the range are in use at this point, so without this close the fourth
  // connect would find nothing to bind.
  transports[0]->Close();
  auto again = Udp(peer.Address());
  ASSERT_TRUE(again->Connect());
  EXPECT_EQ(base, LocalPort(*again)) << "back to the base after the maximum";
}

TEST_F(TransportTest, UdpRangeOfOneTakenPortFailsAfterOneTry) {
  Peer taken;
  // Base and maximum are the same port, already bound by the peer above. The search has to notice
  // that it is back where it began after a single try, or it would go round for ever.
  manager->SetUDPPorts(taken.Port(), taken.Port());
  Peer peer;
  auto transport = Udp(peer.Address());
  // The capture starts right before the connect, so the counts below cover this one attempt to
  // bind.
  TraceCapture trace(3);
  EXPECT_FALSE(transport->Connect());
  std::ostringstream expected;
  expected << "OpalUDP\tCould not bind to any port in range " << taken.Port() << " to "
           << taken.Port();
  EXPECT_EQ(1u, trace.Count(expected.str())) << trace.Text();
  EXPECT_EQ(1u, trace.Count("Cannot bind")) << "one bind attempt only:\n" << trace.Text();
  EXPECT_FALSE(transport->IsOpen());
}

TEST_F(TransportTest, NatMethodOnlyForRemoteAddressesThatAreNotLocal) {
  FakeNat* nat = AddFakeNat();
  {
    Peer peer;
    auto local = Udp(peer.Address());
    ASSERT_TRUE(local->Connect());
    EXPECT_EQ(0, nat->createCalls.load()) << "a loopback peer needs no NAT method";
    EXPECT_TRUE(local->GetNatMethod().IsNULL());
  }
  // A documentation address: Connect only binds, nothing is sent to it.
  OpalTransportUDP outside(*endpoint);
  ASSERT_TRUE(outside.SetRemoteAddress("udp$198.51.100.1:5060"));
  ASSERT_TRUE(outside.Connect());
  EXPECT_EQ(1, nat->createCalls.load());
  EXPECT_EQ(static_cast<PNatMethod*>(nat), static_cast<PNatMethod*>(outside.GetNatMethod()));
  EXPECT_EQ(PString("127.0.0.1"), outside.GetLocalAddress().GetHost())
      << "the method's socket is used";

  // The strategy lets go of the method while the transport still holds it.
  manager->GetNatMethods().RemoveAllMethods();
  EXPECT_EQ(1, g_fakeNatLive.load());
  // Closing drops the last reference, and the method deletes itself here. The nat pointer must not
  // be used after this line.
  outside.Close();
  EXPECT_EQ(0, g_fakeNatLive.load());
}

TEST_F(TransportTest, UnavailableNatMethodFallsBackToTheRange) {
  FakeNat* nat = AddFakeNat();
  // Availability counts at the time of the connect, so it can be switched off after the method was
  // added. The transport then binds its socket itself and holds no method.
  nat->available = false;
  OpalTransportUDP outside(*endpoint, kLoopback);
  ASSERT_TRUE(outside.SetRemoteAddress("udp$198.51.100.1:5060"));
  ASSERT_TRUE(outside.Connect());
  EXPECT_EQ(0, nat->createCalls.load());
  EXPECT_TRUE(outside.GetNatMethod().IsNULL());
}

TEST_F(TransportTest, WriteToSendsElsewhereWithoutReaimingTheTransport) {
  Peer registrar, stranger;
  auto transport = Udp(registrar.Address());
  ASSERT_TRUE(transport->Connect());
  std::string answer = "SIP/2.0 200 OK";
  // The answer must leave from the transport's own port, since a peer expects it from the port it
  // wrote to. The remote address must stay the registrar's, so that the plain Write further down
  // still goes there.
  ASSERT_TRUE(transport->WriteTo(answer.data(), PINDEX(answer.size()), stranger.Address()));
  WORD from = 0;
  EXPECT_EQ(answer, stranger.Receive(&from));
  EXPECT_EQ(LocalPort(*transport), from);
  EXPECT_EQ(registrar.Address(), transport->GetRemoteAddress());

  std::string request = "REGISTER";
  ASSERT_TRUE(transport->Write(request.data(), PINDEX(request.size())));
  EXPECT_EQ(request, registrar.Receive());

  EXPECT_FALSE(transport->WriteTo("x", 1, OpalTransportAddress("udp$127.0.0.1")));  // no port
  EXPECT_FALSE(
      transport->WriteTo("x", 1, stranger.Address(), OpalTransportAddress("udp$127.0.0.2:1")))
      << "no socket for that local address";
}

TEST_F(TransportTest, RemoteAddressIsNeverSeenHalfChanged) {
  Peer one, two;
  auto transport = Udp(one.Address());
  std::atomic<bool> stop{false};
  // The two addresses differ in their port alone, and the writer swaps them without pause while
  // the main thread reads. A value caught halfway would equal neither of them and leave the count
  // short of 20000.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      transport->SetRemoteAddress(i % 2 ? one.Address() : two.Address());
  });
  int seen = 0;
  for (int i = 0; i < 20000; ++i) {
    OpalTransportAddress now = transport->GetRemoteAddress();
    if (now == one.Address() || now == two.Address())
      ++seen;
  }
  stop = true;
  // The writer uses the peers, the transport and the stop flag by reference, so it has to end
  // before they go out of scope.
  writer.join();
  EXPECT_EQ(20000, seen);
}

TEST_F(TransportTest, PromiscuousModesDecideWhichSendersAreRead) {
  struct Case {
    OpalTransport::PromisciousModes mode;
    bool strangerRead;
    bool remoteBecomesStranger;
  };
  // Taken in turn: the first mode drops the stranger's datagram, so the read runs into its 300 ms
  // time-out; the second reads it and makes the stranger the new remote; the third reads it and
  // leaves the remote as it was.
  const Case cases[] = {
      {OpalTransport::AcceptFromRemoteOnly, false, false},
      {OpalTransport::AcceptFromAnyAutoSet, true, true},
      {OpalTransport::AcceptFromAny, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.mode));
    Peer remote, stranger;
    auto transport = Udp(remote.Address());
    ASSERT_TRUE(transport->Connect());
    transport->SetPromiscuous(c.mode);
    transport->SetReadTimeout(PTimeInterval(300));
    stranger.Send("from stranger", LocalPort(*transport));
    PBYTEArray pdu;
    OpalTransportAddress arrivedAt, sender;
    BOOL read = transport->ReadPDU(pdu, arrivedAt, sender);
    EXPECT_EQ(c.strangerRead, read != FALSE);
    if (read) {
      EXPECT_EQ(stranger.Address(), sender);
      EXPECT_EQ(transport->GetLocalAddress(), arrivedAt);
    } else {
      EXPECT_EQ(PChannel::Timeout, transport->GetErrorCode(PChannel::LastReadError));
    }
    EXPECT_EQ(c.remoteBecomesStranger ? stranger.Address() : remote.Address(),
              transport->GetRemoteAddress());
    // In the second case the transport is by now aimed at the stranger, yet a datagram from the
    // first remote still has to be read, because that mode takes any sender.
    remote.Send("from remote", LocalPort(*transport));
    EXPECT_TRUE(transport->ReadPDU(pdu)) << "the remote is always read";
  }
}

TEST_F(TransportTest, WriteConnectCallsOncePerSocketAndRecordsTheInterface) {
  Peer peer;
  auto transport = Udp(peer.Address());
  ASSERT_TRUE(transport->Connect());
  struct Seen {
    int calls = 0;
    OpalTransportAddress interface;
    BOOL result = TRUE;
  } seen;
  // The lambda captures nothing, so that it can be passed as a plain function pointer; what it
  // records goes through the data pointer instead. GetInterface is asked inside the call, where it
  // names the socket being written from.
  auto callback = [](OpalTransport& t, void* data) -> BOOL {
    Seen* s = static_cast<Seen*>(data);
    ++s->calls;
    s->interface = t.GetInterface();
    return s->result;
  };
  EXPECT_TRUE(transport->WriteConnect(callback, &seen));
  EXPECT_EQ(transport->GetSocketCount(), seen.calls);
  EXPECT_EQ(transport->GetLocalAddress(), seen.interface);
  // A callback that reports failure has to make WriteConnect fail as well.
  seen.result = FALSE;
  EXPECT_FALSE(transport->WriteConnect(callback, &seen));
}

TEST_F(TransportTest, LocalAddressOnlyForOwnSockets) {
  Peer peer;
  auto transport = Udp(peer.Address());
  ASSERT_TRUE(transport->Connect());
  EXPECT_TRUE(transport->SetLocalAddress(transport->GetLocalAddress()));
  EXPECT_EQ(transport->GetLocalAddress(), transport->GetInterface());
  // SetLocalAddress chooses among the sockets the transport already has. The port next to its own
  // belongs to none of them, so the call is refused and no new socket is bound.
  EXPECT_FALSE(transport->SetLocalAddress(
      OpalTransportAddress(kLoopback, WORD(LocalPort(*transport) + 1), "udp")));
  EXPECT_FALSE(transport->SetLocalAddress("udp$nothing"));
  EXPECT_FALSE(transport->SetRemoteAddress("tcp$127.0.0.1:5060")) << "another protocol";
  EXPECT_FALSE(transport->SetRemoteAddress("udp$[::1]:5060"));
}

TEST_F(TransportTest, CloseWaitEndsTheReadThread) {
  Peer peer;
  OpalTransportUDP* transport = new OpalTransportUDP(*endpoint, kLoopback);
  PSafePtr<OpalTransport> hold(transport);
  transport->safeAutoDelete = TRUE;
  ASSERT_TRUE(transport->SetRemoteAddress(peer.Address()));
  ASSERT_TRUE(transport->Connect());

  // Reads until ReadPDU fails, which here happens when the transport is closed. It holds a
  // reference of its own, so the transport cannot go away under the loop.
  struct Reader : PObject {
    PSafePtr<OpalTransport> transport;
    std::atomic<int> reads{0};
    PDECLARE_NOTIFIER(PThread, Reader, Main) {
      (void)note;
      (void)extra;
      PBYTEArray pdu;
      while (transport->ReadPDU(pdu))
        ++reads;
    }
  } reader;
  reader.transport = transport;
  // The thread must not delete itself: AttachThread hands it to the transport, which still has to
  // wait for it in CloseWait.
  PThread* thread =
      PThread::Create(PCREATE_NOTIFIER2(&reader, Main), 0, PThread::NoAutoDeleteThread,
                      PThread::NormalPriority, "Reader:%x");
  transport->AttachThread(thread);
  EXPECT_TRUE(transport->IsRunning());
  peer.Send("one", LocalPort(*transport));
  // Waits up to 200 times 5 ms, one second in all, for the datagram to be read. Closing earlier
  // could end the loop before the read was counted, and the count of one below would fail.
  for (int i = 0; i < 200 && reader.reads == 0; ++i)
    PThread::Sleep(5);
  transport->CloseWait();
  EXPECT_EQ(1, reader.reads.load());
  EXPECT_FALSE(transport->IsRunning());
  reader.transport = nullptr;
}

TEST_F(TransportTest, CreateTransportByProtocolAndBinding) {
  struct Case {
    const char* address;
    OpalTransportAddress::BindOptions option;
    const char* expectedClass;  // nullptr: none made
  };
  const Case cases[] = {
      {"udp$127.0.0.1:5060", OpalTransportAddress::HostOnly, "OpalTransportUDP"},
      {"udp$127.0.0.1:5060", OpalTransportAddress::NoBinding, "OpalTransportUDP"},
      {"tcp$127.0.0.1:5060", OpalTransportAddress::HostOnly, "OpalTransportTCP"},
      {"127.0.0.1:5060", OpalTransportAddress::HostOnly, "OpalTransportTCP"},  // no prefix is tcp
      {"ip$127.0.0.1:5060", OpalTransportAddress::HostOnly, nullptr},
      {"udp$[::1]:5060", OpalTransportAddress::HostOnly, nullptr},  // not IPv4
  };
  for (const Case& c : cases) {
    std::unique_ptr<OpalTransport> t(
        OpalTransportAddress(c.address).CreateTransport(*endpoint, c.option));
    // Rows that expect no transport stop here, since the class name below needs an object to ask.
    if (c.expectedClass == nullptr) {
      EXPECT_EQ(nullptr, t.get()) << c.address;
      continue;
    }
    ASSERT_NE(nullptr, t.get()) << c.address;
    EXPECT_STREQ(c.expectedClass, t->GetClass()) << c.address;
  }
}

TEST(OpalTransportAddressIp, HostAsIpv4Address) {
  struct Case {
    const char* address;
    bool ok;
    const char* ip;
    WORD port;
  };
  const Case cases[] = {
      {"udp$192.0.2.1:5070", true, "192.0.2.1", 5070},
      {"udp$*:5060", true, "0.0.0.0", 5060},  // every interface
      {"udp$localhost", true, "127.0.0.1", 0},
      {"udp$[2001:db8::1]:5060", false, "", 0},
      {"udp$:5060", false, "", 0},
  };
  for (const Case& c : cases) {
    // The address and port start with values that none of the rows expects. A failed call can then
    // be seen to leave the address alone, and the localhost row shows that a missing port is
    // written as 0 rather than left at 1.
    PIPSocket::Address ip("198.51.100.99");
    WORD port = 1;
    EXPECT_EQ(c.ok, OpalTransportAddress(c.address).GetIpAndPort(ip, port) != FALSE) << c.address;
    if (c.ok) {
      EXPECT_EQ(PString(c.ip), ip.AsString()) << c.address;
      EXPECT_EQ(c.port, port) << c.address;
    } else {
      EXPECT_EQ(PString("198.51.100.99"), ip.AsString()) << "untouched on failure: " << c.address;
    }
  }
  EXPECT_EQ(PString("udp$192.0.2.1:5060"),
            OpalTransportAddress(PIPSocket::Address("192.0.2.1"), 5060, "udp"));
  // Port 0 leaves the port out of the text, and a null protocol gives the tcp prefix.
  EXPECT_EQ(PString("tcp$192.0.2.1"),
            OpalTransportAddress(PIPSocket::Address("192.0.2.1"), 0, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Listeners

class Collector : public PObject {
public:
  // Runs for each transport a listener accepts. It reads one message, records it and answers with
  // "re: " in front; on a stream it then reads on until the peer ends it. The transport arrives
  // through the notifier's extra argument, and hold keeps it alive while the handler works.
  PDECLARE_NOTIFIER(OpalListener, Collector, OnAccept) {
    (void)note;
    OpalTransport* transport = reinterpret_cast<OpalTransport*>(extra);
    PSafePtr<OpalTransport> hold(transport);
    PBYTEArray pdu;
    OpalTransportAddress arrivedAt, sender;
    if (!transport->ReadPDU(pdu, arrivedAt, sender))
      return;
    std::string text(reinterpret_cast<const char*>(pdu.GetPointer()), size_t(pdu.GetSize()));
    {
      // The entry is recorded before the answer is sent, so a test that has received its answer
      // can rely on finding it here. The lock is let go before the write and the further reads,
      // which may block.
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(text);
      senders.push_back(sender);
      arrivals.push_back(arrivedAt);
      threads.push_back(PThread::Current()->GetThreadName().str());
    }
    std::string answer = "re: " + text;
    transport->Write(answer.data(), PINDEX(answer.size()));
    if (transport->IsReliable()) {
      // Read on until the peer ends the stream.
      while (transport->ReadPDU(pdu))
        ;
      std::lock_guard<std::mutex> lock(mutex);
      endError = transport->GetErrorCode(PChannel::LastReadError);
    }
    // Raised last, so a test that sees the count go up also finds endError set.
    ++handled;
  }
  std::mutex mutex;
  std::vector<std::string> texts, threads;
  std::vector<OpalTransportAddress> senders, arrivals;
  std::atomic<int> handled{0};
  PChannel::Errors endError = PChannel::NoError;
};

TEST_F(TransportTest, UdpListenerHandsEachDatagramOverAsOneMessageTransport) {
  Collector collector;
  OpalListenerUDP* listener = new OpalListenerUDP(*endpoint, kLoopback, 0);
  PSafePtr<OpalListener> hold(listener);
  listener->safeAutoDelete = TRUE;
  ASSERT_TRUE(listener->Open(PCREATE_NOTIFIER2(&collector, OnAccept)));
  // The listener was opened on port 0, so the port the system chose has to be asked for.
  WORD port = listener->GetLocalAddress().GetPort();
  ASSERT_NE(0, port);
  EXPECT_EQ(OpalTransportAddress(kLoopback, port, "udp"), listener->GetLocalAddress());

  Peer client;
  client.Send("OPTIONS", port);
  WORD from = 0;
  EXPECT_EQ("re: OPTIONS", client.Receive(&from));
  EXPECT_EQ(port, from) << "the answer leaves from the listener's socket";
  client.Send("INFO", port);
  EXPECT_EQ("re: INFO", client.Receive());
  listener->Close();
  EXPECT_FALSE(listener->IsOpen());

  std::lock_guard<std::mutex> lock(collector.mutex);
  ASSERT_EQ(2u, collector.texts.size());
  EXPECT_EQ(client.Address(), collector.senders[0]);
  EXPECT_EQ(OpalTransportAddress(kLoopback, port, "udp"), collector.arrivals[0]);
  // A result of 0 means that the name begins with this text: datagrams are handled on the
  // listener's own thread, whereas a TCP connection gets an "Opal Answer:" thread.
  EXPECT_EQ(0u, collector.threads[0].find("Opal Listener:"));
}

TEST_F(TransportTest, UdpListenerRefusesATakenPort) {
  Peer taken;
  OpalListenerUDP listener(*endpoint, kLoopback, taken.Port());
  Collector collector;
  EXPECT_FALSE(listener.Open(PCREATE_NOTIFIER2(&collector, OnAccept)));
}

TEST_F(TransportTest, TcpConnectionServedOnAThreadOfItsOwnUntilTheStreamEnds) {
  // Declared before the listener's reference, so it is destroyed after it and outlives the
  // listener that calls into it.
  Collector collector;
  OpalListenerTCP* listener = new OpalListenerTCP(*endpoint, kLoopback, 0);
  PSafePtr<OpalListener> hold(listener);
  listener->safeAutoDelete = TRUE;
  ASSERT_TRUE(listener->Open(PCREATE_NOTIFIER2(&collector, OnAccept)));

  {
    // The inner scope matters: destroying the client at its end closes the connection, which ends
    // the collector's read loop. With the client still open, handled would stay at 0 and the wait
    // of up to two seconds below would run out.
    OpalTransportTCP client(*endpoint, kLoopback);
    ASSERT_TRUE(client.SetRemoteAddress(listener->GetLocalAddress()));
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(client.IsReliable());
    std::string hello = "INVITE";
    ASSERT_TRUE(client.Write(hello.data(), PINDEX(hello.size())));
    client.SetReadTimeout(PTimeInterval(2000));
    PBYTEArray pdu;
    ASSERT_TRUE(client.ReadPDU(pdu));
    EXPECT_EQ("re: INVITE",
              std::string(reinterpret_cast<const char*>(pdu.GetPointer()), size_t(pdu.GetSize())));
    EXPECT_FALSE(client.WriteTo("x", 1, "tcp$127.0.0.1:9"))
        << "a TCP transport sends only to its peer";
  }
  for (int i = 0; i < 400 && collector.handled == 0; ++i)
    PThread::Sleep(5);
  EXPECT_EQ(1, collector.handled.load());
  std::lock_guard<std::mutex> lock(collector.mutex);
  EXPECT_EQ(PChannel::NotOpen, collector.endError) << "the end of the stream is a read error";
  ASSERT_EQ(1u, collector.threads.size());
  EXPECT_EQ(0u, collector.threads[0].find("Opal Answer:"));
}

TEST_F(TransportTest, EndpointStartsListenersFromTexts) {
  // Without a default port there is no default listener; with 5060 there is one, on TCP and every
  // interface.
  endpoint->SetDefaultSignalPort(0);
  EXPECT_EQ(0, endpoint->GetDefaultListeners().GetSize());
  endpoint->SetDefaultSignalPort(5060);
  ASSERT_EQ(1, endpoint->GetDefaultListeners().GetSize());
  EXPECT_EQ(PString("tcp$*:5060"), endpoint->GetDefaultListeners()[0]);

  Peer taken;
  // Neither a port that is taken nor an unknown protocol leaves a listener behind, so the count is
  // still 0 before the good one starts.
  EXPECT_FALSE(
      endpoint->StartListeners(PStringArray{psprintf("udp$127.0.0.1:%u", unsigned(taken.Port()))}));
  EXPECT_FALSE(endpoint->StartListeners(PStringArray{"sctp$127.0.0.1:5060"}));
  EXPECT_EQ(0, endpoint->GetListenerCount());
  ASSERT_TRUE(endpoint->StartListeners(PStringArray{"udp$127.0.0.1:0"}));
  EXPECT_EQ(1, endpoint->GetListenerCount());
  // A null listener stands for all of them, as the count of 0 afterwards shows.
  EXPECT_TRUE(endpoint->RemoveListener(nullptr));
  EXPECT_EQ(0, endpoint->GetListenerCount());
}

// ---------------------------------------------------------------------------------------------
// The manager's NAT decisions

TEST(OpalManagerNat, LocalAddresses) {
  OpalManager manager;
  struct Case {
    const char* ip;
    bool local;
  };
  const Case cases[] = {{"127.0.0.1", true},      {"10.1.2.3", true},     {"172.16.0.1", true},
                        {"172.31.255.255", true}, {"172.32.0.1", false},  {"192.168.7.9", true},
                        {"169.254.3.4", true},    {"198.51.100.1", false}};
  for (const Case& c : cases)
    EXPECT_EQ(c.local, manager.IsLocalAddress(PIPSocket::Address(c.ip)) != FALSE) << c.ip;
}

TEST(OpalManagerNat, TranslateIPAddress) {
  OpalManager manager;
  struct Case {
    const char* local;
    const char* remote;
    bool withMethod;
    const char* expected;
  };
  const Case cases[] = {
      {"192.168.1.10", "198.51.100.1", true, "203.0.113.7"},    // private, remote outside: external
      {"192.168.1.10", "10.0.0.1", true, "192.168.1.10"},       // remote on the local side
      {"198.51.100.2", "198.51.100.1", true, "198.51.100.2"},   // already public
      {"192.168.1.10", "198.51.100.1", false, "192.168.1.10"},  // no NAT method
  };
  for (const Case& c : cases) {
    // Each row starts with an empty list; otherwise the method added for an earlier row would
    // still serve the row that expects none.
    manager.GetNatMethods().RemoveAllMethods();
    if (c.withMethod) {
      FakeNat* nat = new FakeNat;
      PSafePtr<PNatMethod> hold(nat);
      nat->safeAutoDelete = TRUE;
      manager.GetNatMethods().AddMethod(hold);
    }
    PIPSocket::Address local(c.local);
    BOOL translated = manager.TranslateIPAddress(local, PIPSocket::Address(c.remote));
    EXPECT_EQ(PString(c.expected), local.AsString()) << c.local << " to " << c.remote;
    EXPECT_EQ(std::string(c.expected) != c.local, translated != FALSE);
  }
  manager.GetNatMethods().RemoveAllMethods();
  EXPECT_EQ(0, g_fakeNatLive.load());
}

TEST(OpalManagerNat, StunServerListAndPortRangesReachTheMethods) {
  OpalManager manager;
  EXPECT_TRUE(manager.SetSTUNServer(""));
  EXPECT_TRUE(manager.GetNatMethod(PIPSocket::Address("198.51.100.1")).IsNULL())
      << "no server, no method";

  // Local peers never ask the methods, so no STUN request goes anywhere here.
  EXPECT_TRUE(manager.SetSTUNServer("127.0.0.1:1;127.0.0.1:2"));
  EXPECT_EQ(PString("127.0.0.1:1;127.0.0.1:2"), manager.GetSTUNServer());
  EXPECT_TRUE(manager.GetNatMethod(PIPSocket::Address("192.168.1.1")).IsNULL());
  EXPECT_TRUE(manager.GetNatMethod(kLoopback).IsNULL());

  // The STUN methods made from the server list are removed first, which leaves the fake as the one
  // method that the ranges are passed to.
  manager.GetNatMethods().RemoveAllMethods();
  FakeNat* nat = new FakeNat;
  PSafePtr<PNatMethod> hold(nat);
  nat->safeAutoDelete = TRUE;
  manager.GetNatMethods().AddMethod(hold);
  // The RTP range is set first, yet the expected list starts with the UDP range: each call passes
  // both ranges on, so the last one brings all four numbers.
  manager.SetRtpIpPorts(8000, 8099);
  manager.SetUDPPorts(7000, 7010);
  EXPECT_EQ((std::vector<WORD>{7000, 7010, 8000, 8099}), nat->ranges);
  // This reference lives as long as the test body, so it has to be dropped as well before clearing
  // the list can delete the method.
  hold = nullptr;
  manager.GetNatMethods().RemoveAllMethods();
}

TEST(OpalManagerPorts, RangesHandOutPortsInTurn) {
  OpalManager manager;
  struct Case {
    unsigned base, max;
    std::vector<WORD> expected;
  };
  // In the last row the port after 65535 has to be the base again; simply adding one in 16 bits
  // would give 0. UDP and TCP are asked alternately and must each run through the whole sequence,
  // so they cannot share a counter.
  const Case cases[] = {
      {5000, 5002, {5000, 5001, 5002, 5000}},
      {0, 100, {0, 0}},          // no range: any free port
      {6000, 10, {6000, 6000}},  // a maximum below the base is the base
      {65534, 65535, {65534, 65535, 65534}},
  };
  for (const Case& c : cases) {
    manager.SetUDPPorts(c.base, c.max);
    manager.SetTCPPorts(c.base, c.max);
    for (WORD port : c.expected) {
      EXPECT_EQ(port, manager.GetNextUDPPort()) << c.base << "-" << c.max;
      EXPECT_EQ(port, manager.GetNextTCPPort()) << c.base << "-" << c.max;
    }
  }
  // The odd base 5001 is raised to 5002, and ports are handed out in steps of two: 5002, 5004,
  // 5006, then 5002 again.
  manager.SetRtpIpPorts(5001, 5006);
  EXPECT_EQ(5002, manager.GetRtpIpPortBase()) << "RTP pairs start on an even port";
  for (WORD port : {5002, 5004, 5006, 5002})
    EXPECT_EQ(port, manager.GetNextRtpPort());
}

// ---------------------------------------------------------------------------------------------
// Reads that end in time, and read threads that are let go of

// A stranger sending datagrams without pause does not hold a read open: the read ends at its
// time-out counted from its start, whatever it dropped on the way.
TEST_F(TransportTest, DroppedDatagramsGiveTheReadNoMoreTime) {
  Peer remote, stranger;
  auto transport = Udp(remote.Address());
  ASSERT_TRUE(transport->Connect());
  // The 200 ms are far shorter than the 5 s of junk. If each dropped datagram started the time-out
  // afresh, the read would last until the junk ended, and Stop below would report that.
  transport->SetReadTimeout(PTimeInterval(200));
  const WORD port = LocalPort(*transport);

  // A datagram every few milliseconds, far inside the read's time-out, for at most 5 s.
  talvox::test::Repeater junk([&] { stranger.Send("junk", port); }, std::chrono::milliseconds(5),
                              std::chrono::seconds(5));
  PBYTEArray pdu;
  BOOL read = transport->ReadPDU(pdu);
  EXPECT_FALSE(junk.Stop()) << "the read lasted as long as the junk";
  EXPECT_FALSE(read);
  EXPECT_EQ(PChannel::Timeout, transport->GetErrorCode(PChannel::LastReadError));
}

// A thread that runs until the test lets it end, and counts its deletions.
class HeldReadThread : public PThread {
public:
  // Created so that it does not delete itself; its deletion is the transport's business once it is
  // attached.
  HeldReadThread(PSyncPoint* release, std::atomic<int>* deaths)
      : PThread(0, NoAutoDeleteThread), release(release), deaths(deaths) {}
  ~HeldReadThread() override { ++*deaths; }
  void Main() override { release->Wait(); }

private:
  // Both pointers are borrowed from the test, which must keep their targets alive until the
  // destructor has run.
  PSyncPoint* release;
  std::atomic<int>* deaths;
};

// CloseWait gives up on a read thread still running after its wait, reports it and hands the
// thread over to delete itself when it ends. One that ends just as the wait runs out is deleted
// all the same, not leaked; either way nothing is deleted while it runs.
TEST_F(TransportTest, ReadThreadOutlivingCloseWaitIsReportedAndDeletedOnce) {
  struct Case {
    const char* name;
    bool endsAsTheWaitRunsOut;
    size_t assertions;  // "did not terminate": only for a thread left running
  };
  const Case cases[] = {
      {"ends as the wait runs out", true, 0},
      {"still running", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CloseWait's wait runs on this clock, which the test moves on by hand, so giving up on a
    // thread takes no real waiting.
    talvox::test::ManualClock clock;
    talvox::test::TraceCapture trace(1);
    Peer peer;
    auto transport = Udp(peer.Address());
    ASSERT_TRUE(transport->Connect());
    PSyncPoint release;
    std::atomic<int> deaths{0};
    PThread* thread = new HeldReadThread(&release, &deaths);
    thread->Resume();
    transport->AttachThread(thread);

    // The line that reports the give-up is written just before the thread is handed over to
    // itself: there the read thread ends, in the first case.
    if (c.endsAsTheWaitRunsOut)
      trace.OnLine("Transport read thread did not end", [&] {
        // Waiting for the thread to be terminated holds up the close at this point, so the
        // handover is certain to meet a thread that has already ended. The object itself still
        // exists, since nothing has deleted it yet.
        release.Signal();
        talvox::test::WaitUntil([&] { return thread->IsTerminated() != FALSE; });
      });
    PAssertCapture asserts;
    std::atomic<bool> closed{false};
    // CloseWait blocks until its time is up, so it needs a thread of its own while this one
    // advances the clock by 1000 ms at each check.
    std::thread closer([&] {
      transport->CloseWait();
      closed = true;
    });
    EXPECT_TRUE(talvox::test::WaitUntil([&] {
      clock.Advance(1000);
      return closed.load();
    }));
    closer.join();
    EXPECT_EQ(1u, trace.Count("Transport read thread did not end"));
    EXPECT_EQ(c.assertions, asserts.Count());
    if (!c.endsAsTheWaitRunsOut) {
      // CloseWait has returned, but the thread is still waiting for its release and must not have
      // been deleted. Once released it ends and deletes itself.
      EXPECT_EQ(0, deaths.load()) << "deleted while running";
      release.Signal();
    }
    // This wait also protects the next round: release and deaths are locals of the loop body, and
    // the thread uses them up to its destructor.
    EXPECT_TRUE(talvox::test::WaitUntil([&] { return deaths == 1; })) << "the thread leaked";
  }
}

}  // namespace
