// Sockets over loopback: addresses, names and services, UDP from any sender with the arrival
// address of each datagram, sending from a chosen address, a burst taken in one call, time-outs,
// close during a blocked read, and TCP.
#include "ptlib/socket.h"
#include "support/blocked_thread.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Address = PIPSocket::Address;

TEST(IPAddress, FromTextBytesAndQueries) {
  struct Case {
    const char* text;
    bool valid;
    const char* asString;
    bool loopback, rfc1918;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", true, false},
      {"[10.1.2.3]", true, "10.1.2.3", false, true},
      {" 172.16.0.1 ", true, "172.16.0.1", false, true},
      {"172.31.255.255", true, "172.31.255.255", false, true},
      {"172.32.0.1", true, "172.32.0.1", false, false},
      {"192.168.1.1", true, "192.168.1.1", false, true},
      {"192.169.1.1", true, "192.169.1.1", false, false},
      {"0.0.0.0", false, "0.0.0.0", false, false},
      {"255.255.255.255", false, "255.255.255.255", false, false},
      {"1.2.3", false, "0.0.0.0", false, false},
      {"1.2.3.256", false, "0.0.0.0", false, false},
      {"sip.example.com", false, "0.0.0.0", false, false},
      {"", false, "0.0.0.0", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Address a(c.text);
    EXPECT_EQ(bool(a.IsValid()), c.valid);
    EXPECT_EQ(a.AsString(), c.asString);
    EXPECT_EQ(bool(a.IsLoopback()), c.loopback);
    EXPECT_EQ(bool(a.IsRFC1918()), c.rfc1918);
  }
  Address bytes(192, 0, 2, 7);
  EXPECT_EQ(bytes.AsString(), "192.0.2.7");
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 7);
  // The four bytes 192, 0, 2, 7 are C0, 00, 02, 07 in hexadecimal, first byte highest.
  EXPECT_EQ(bytes.GetNetworkOrder(), htonl(0xC0000207));
  EXPECT_EQ(Address::FromNetworkOrder(bytes.GetNetworkOrder()), bytes);
  EXPECT_TRUE(Address().IsAny());
  // The comparison is by number: as text, "10" would sort before "9".
  EXPECT_EQ(Address("10.0.0.1").Compare(Address("9.255.255.255")), PObject::GreaterThan);
  EXPECT_EQ(Address("10.0.0.1").Compare(Address("10.0.0.1")), PObject::EqualTo);
  // The first byte decides. Comparing the raw network-order words on a little-endian machine would
  // give the opposite answer, 0x02000001 against 0x01000002.
  EXPECT_EQ(Address("1.0.0.2").Compare(Address("2.0.0.1")), PObject::LessThan);
}

TEST(IPSocket, ServicesNamesAndInterfaces) {
  // Port 0 is the answer for whatever can't be resolved. 70000 doesn't fit in 16 bits and must
  // give 0 too, not the wrapped value 4464.
  struct {
    const char* service;
    WORD port;
  } services[] = {
      {"5060", 5060}, {" 3478 ", 3478}, {"0", 0}, {"70000", 0}, {"no-such-service-name", 0},
      {"", 0}};
  for (const auto& s : services)
    EXPECT_EQ(PSocket::GetPortByService("udp", s.service), s.port) << s.service;

  Address addr;
  ASSERT_TRUE(PIPSocket::GetHostAddress("127.0.0.1", addr));
  EXPECT_EQ(addr, Address(127, 0, 0, 1));
  ASSERT_TRUE(PIPSocket::GetHostAddress("[127.0.0.2]", addr));
  EXPECT_EQ(addr, Address(127, 0, 0, 2));
  ASSERT_TRUE(PIPSocket::GetHostAddress("localhost", addr));
  EXPECT_TRUE(addr.IsLoopback());
  EXPECT_FALSE(PIPSocket::GetHostAddress("", addr));
  EXPECT_FALSE(PIPSocket::GetHostAddress("[not an address]", addr));

  // This overload takes no name and gives an address of the machine itself. Which one depends on
  // the machine, so only its validity is checked.
  ASSERT_TRUE(PIPSocket::GetHostAddress(addr));
  EXPECT_TRUE(addr.IsValid());

  PIPSocket::InterfaceTable table;
  ASSERT_TRUE(PIPSocket::GetInterfaceTable(table));
  // The other interfaces vary between machines, so the loopback address is the only entry the test
  // insists on.
  bool loopback = false;
  for (const auto& entry : table) {
    EXPECT_FALSE(entry.GetName().IsEmpty());
    if (entry.GetAddress() == Address(127, 0, 0, 1))
      loopback = true;
  }
  EXPECT_TRUE(loopback);

  EXPECT_TRUE(PIPSocket::IsLocalHost("127.0.0.1"));
  EXPECT_TRUE(PIPSocket::IsLocalHost("localhost"));
  EXPECT_TRUE(PIPSocket::IsLocalHost(PIPSocket::GetHostName()));
  // This address is from a block reserved for documentation, so no interface should carry it.
  EXPECT_FALSE(PIPSocket::IsLocalHost("192.0.2.1"));
  EXPECT_FALSE(PIPSocket::IsLocalHost(""));
}

// A bound UDP socket on loopback with a short read time-out.
struct Udp {
  // Port 0 lets the system pick a free port, so sockets in one test never collide. The read limit
  // of 2000 ms turns a lost datagram into a failed check instead of a hang. The check is an EXPECT
  // because gtest's ASSERT macros return from the function and can't be used in a constructor.
  explicit Udp(const char* bind = "127.0.0.1") {
    EXPECT_TRUE(socket.Listen(Address(bind), 0, 0));
    socket.SetReadTimeout(PTimeInterval(2000));
  }
  WORD Port() const { return socket.GetPort(); }
  PUDPSocket socket;
};

std::string Receive(PUDPSocket& s, Address& from, WORD& port) {
  char buf[64];
  if (!s.ReadFrom(buf, sizeof buf, from, port))
    return "<none>";
  return std::string(buf, size_t(s.GetLastReadCount()));
}

TEST(UDPSocket, TakesDatagramsFromAnySender) {
  Udp server, a, b;
  ASSERT_NE(server.Port(), 0);
  ASSERT_TRUE(a.socket.WriteTo("from a", 6, Address(127, 0, 0, 1), server.Port()));
  EXPECT_EQ(a.socket.GetLastWriteCount(), 6);
  b.socket.SetSendAddress(Address(127, 0, 0, 1), server.Port());
  ASSERT_TRUE(b.socket.Write("from b", 6));

  Address from;
  WORD port = 0;
  // The datagrams are taken in the order they were sent, so the port tells the two senders apart.
  EXPECT_EQ(Receive(server.socket, from, port), "from a");
  EXPECT_EQ(port, a.Port());
  EXPECT_EQ(Receive(server.socket, from, port), "from b");
  EXPECT_EQ(port, b.Port());
  // Reports the sender of the latest datagram only, which is b.
  server.socket.GetLastReceiveAddress(from, port);
  EXPECT_EQ(from, Address(127, 0, 0, 1));
  EXPECT_EQ(port, b.Port());

  // Answer with Write after Read: the send address is the caller's choice, not the last sender.
  char buf[16];
  ASSERT_TRUE(a.socket.WriteTo("x", 1, Address(127, 0, 0, 1), server.Port()));
  ASSERT_TRUE(server.socket.Read(buf, sizeof buf));
  server.socket.SetSendAddress(Address(127, 0, 0, 1), a.Port());
  ASSERT_TRUE(server.socket.Write("reply", 5));
  EXPECT_EQ(Receive(a.socket, from, port), "reply");

  // Nothing to send to.
  PUDPSocket unset;
  ASSERT_TRUE(unset.Listen(Address(127, 0, 0, 1)));
  EXPECT_FALSE(unset.Write("x", 1));
  EXPECT_EQ(unset.GetErrorCode(PChannel::LastWriteError), PChannel::BadParameter);
}

TEST(UDPSocket, ArrivalAddressAndSendingFromAChosenAddress) {
  // Bound to every local address, so it receives whatever is sent to any loopback address, and the
  // arrival address has to be asked for separately.
  Udp any("0.0.0.0");
  Udp peer;
  for (const char* local : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(local);
    ASSERT_TRUE(peer.socket.WriteTo("ping", 4, Address(local), any.Port()));
    Address from;
    WORD port;
    EXPECT_EQ(Receive(any.socket, from, port), "ping");
    EXPECT_EQ(any.socket.GetLastReceiveLocalAddress(), Address(local));

    // The answer leaves from the address the request came in on.
    ASSERT_TRUE(any.socket.WriteTo("pong", 4, from, port, any.socket.GetLastReceiveLocalAddress()));
    EXPECT_EQ(Receive(peer.socket, from, port), "pong");
    EXPECT_EQ(from, Address(local));
    EXPECT_EQ(port, any.Port());
  }
  any.socket.SetSendFromAddress(Address(127, 0, 0, 5));
  any.socket.SetSendAddress(Address(127, 0, 0, 1), peer.Port());
  ASSERT_TRUE(any.socket.Write("w", 1));
  Address from;
  WORD port;
  EXPECT_EQ(Receive(peer.socket, from, port), "w");
  EXPECT_EQ(from, Address(127, 0, 0, 5));
}

TEST(UDPSocket, ExclusiveAddressTruncationAndTimeOut) {
  Udp first;
  PUDPSocket second;
  EXPECT_FALSE(second.Listen(Address(127, 0, 0, 1), 0, first.Port(), PSocket::AddressIsExclusive));
  EXPECT_EQ(second.GetErrorCode(), PChannel::DeviceInUse);
  // A failed Listen leaves the socket closed, not open and unbound.
  EXPECT_FALSE(second.IsOpen());

  Udp sender;
  ASSERT_TRUE(sender.socket.WriteTo("0123456789", 10, Address(127, 0, 0, 1), first.Port()));
  char small[4];
  Address from;
  WORD port;
  // A datagram of 10 bytes into a buffer of 4: the call fails, yet the first 4 bytes were
  // delivered and are counted.
  EXPECT_FALSE(first.socket.ReadFrom(small, sizeof small, from, port));
  EXPECT_EQ(first.socket.GetErrorCode(PChannel::LastReadError), PChannel::BufferTooSmall);
  EXPECT_EQ(first.socket.GetLastReadCount(), 4);

  // The next read gets this empty datagram and not the 6 bytes cut off before, which shows that
  // the rest of a cut datagram is dropped. It also shows that a count of 0 is a success here, so
  // callers must go by the return value.
  ASSERT_TRUE(sender.socket.WriteTo("", 0, Address(127, 0, 0, 1), first.Port()));
  EXPECT_TRUE(first.socket.ReadFrom(small, sizeof small, from, port)) << "an empty datagram";
  EXPECT_EQ(first.socket.GetLastReadCount(), 0);

  // Shortened from 2000 ms, because this read is meant to run out.
  first.socket.SetReadTimeout(PTimeInterval(30));
  EXPECT_FALSE(first.socket.ReadFrom(small, sizeof small, from, port));
  EXPECT_EQ(first.socket.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
}

// Taking what is queued in one call: each slot gets its own datagram, size, sender and cut; a
// queue longer than the slots is left for the next call; an empty queue or a closed socket gives
// none and says which.
TEST(UDPSocket, ReadQueuedTakesABurstWithoutWaiting) {
  Udp receiver, a, b;
  const Address local(127, 0, 0, 1);
  // The senders mix so that a slot with the wrong sender is noticed. "much too long" has 13
  // characters and is cut to the 8 that a slot holds, while the empty text must still fill a slot
  // of its own.
  const std::vector<std::pair<Udp*, std::string>> sent = {
      {&a, "first"}, {&b, ""}, {&a, "much too long"}, {&b, "fourth"}, {&a, "fifth"}};
  for (const auto& [from, text] : sent)
    ASSERT_TRUE(from->socket.WriteTo(text.data(), PINDEX(text.size()), local, receiver.Port()));

  const PINDEX kSlots = 3;
  char space[kSlots][8];
  PUDPSocket::Datagram slots[kSlots];
  // A slot only points at its space, so the array must outlive the calls. The slots are set up
  // once and used again for each call.
  for (PINDEX i = 0; i < kSlots; ++i) {
    slots[i].buffer = reinterpret_cast<BYTE*>(space[i]);
    slots[i].capacity = sizeof space[i];
  }
  std::vector<std::string> got;
  int calls = 0;
  // ReadQueued doesn't wait, so it is called again until all five datagrams have come, however
  // they are spread over the calls.
  ASSERT_TRUE(talvox::test::WaitUntil([&] {
    PINDEX n = receiver.socket.ReadQueued(slots, kSlots);
    EXPECT_LE(n, kSlots);
    // The second condition keeps the index into sent within range should more datagrams come than
    // were sent.
    for (PINDEX i = 0; i < n && got.size() < sent.size(); ++i) {
      // One text is added to got for each datagram, so its size is the index of the next one
      // expected.
      const auto& [sender, text] = sent[got.size()];
      SCOPED_TRACE(text);
      EXPECT_EQ(slots[i].from, local);
      EXPECT_EQ(slots[i].port, sender->Port());
      EXPECT_EQ(slots[i].truncated, text.size() > sizeof space[i]);
      EXPECT_EQ(slots[i].size, PINDEX(std::min(text.size(), sizeof space[i])));
      got.emplace_back(space[i], size_t(slots[i].size));
    }
    // Counts only the calls that brought something. Five datagrams in three slots need at least
    // two such calls.
    calls += n > 0;
    return got.size() >= sent.size();
  }));
  EXPECT_GE(calls, 2) << "a queue longer than the slots is left for the next call";
  EXPECT_EQ(got, (std::vector<std::string>{"first", "", "much too", "fourth", "fifth"}));
  Address from;
  WORD port = 0;
  receiver.socket.GetLastReceiveAddress(from, port);
  EXPECT_EQ(port, a.Port()) << "the sender of the last one";

  // An empty queue is reported as a time-out although the call doesn't wait, which sets it apart
  // from the closed socket below.
  EXPECT_EQ(receiver.socket.ReadQueued(slots, kSlots), 0);
  EXPECT_EQ(receiver.socket.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  receiver.socket.Close();
  EXPECT_EQ(receiver.socket.ReadQueued(slots, kSlots), 0);
  EXPECT_EQ(receiver.socket.GetErrorCode(PChannel::LastReadError), PChannel::NotOpen);
}

TEST(UDPSocket, CloseFromAnotherThreadEndsABlockedRead) {
  PUDPSocket socket;
  ASSERT_TRUE(socket.Listen(Address(127, 0, 0, 1)));  // infinite read time-out
  std::atomic<bool> done{false};
  // 0 means that the reader has not started yet.
  std::atomic<pid_t> readerId{0};
  std::thread reader([&] {
    readerId = talvox::test::CurrentThreadId();
    char buf[16];
    EXPECT_FALSE(socket.Read(buf, sizeof buf));
    done = true;
  });
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return readerId != 0; }));
  // Waiting until the thread is blocked in its poll call makes sure that Close meets a read
  // already under way and not one that has yet to begin.
  EXPECT_TRUE(talvox::test::WaitUntilBlockedIn(readerId, talvox::test::PollCalls()));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(socket.Close());
  // Would hang if Close didn't wake the reader, since its read has no time limit.
  reader.join();
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(socket.GetName(), "");
}

TEST(UDPSocket, SelectTellsWhichOfTwoSocketsCanBeRead) {
  PUDPSocket a, b, sender;
  ASSERT_TRUE(a.Listen(Address(127, 0, 0, 1)));
  ASSERT_TRUE(b.Listen(Address(127, 0, 0, 1)));
  ASSERT_TRUE(sender.Listen(Address(127, 0, 0, 1)));
  const struct {
    const char* name;
    bool toA, toB;
    PChannel::Errors result;
  } cases[] = {
      {"nothing: time-out", false, false, PChannel::Timeout},
      {"first", true, false, PChannel::NoError},
      {"second", false, true, PChannel::NoError},
      {"both", true, true, PChannel::NoError},
  };
  for (const auto& c : cases) {
    if (c.toA) {
      ASSERT_TRUE(sender.WriteTo("x", 1, Address(127, 0, 0, 1), a.GetPort()));
    }
    if (c.toB) {
      ASSERT_TRUE(sender.WriteTo("y", 1, Address(127, 0, 0, 1), b.GetPort()));
    }
    BOOL readyA = FALSE, readyB = FALSE;
    // Loopback delivers at once, but both datagrams must be there before the one wait.
    PChannel::Errors result = PChannel::Timeout;
    // Select returns as soon as one socket is ready, so in the "both" case the second datagram may
    // not be there yet. It is asked again, up to 100 times, until the flags match the case, and a
    // time-out or another error ends the loop.
    for (int i = 0; i < 100; ++i) {
      result = PSocket::Select(a, b, readyA, readyB, PTimeInterval(c.toA || c.toB ? 100 : 20));
      if (result != PChannel::NoError || (bool(readyA) == c.toA && bool(readyB) == c.toB))
        break;
    }
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(bool(readyA), c.toA) << c.name;
    EXPECT_EQ(bool(readyB), c.toB) << c.name;
    // Each datagram is read so that the next case starts with empty sockets.
    char buf[4];
    if (c.toA) {
      EXPECT_TRUE(a.Read(buf, sizeof buf)) << c.name;
    }
    if (c.toB) {
      EXPECT_TRUE(b.Read(buf, sizeof buf)) << c.name;
    }
  }

  // Closing either socket ends a wait that would last for ever.
  std::atomic<int> result{-1};
  std::atomic<pid_t> waiterId{0};
  std::thread waiter([&] {
    waiterId = talvox::test::CurrentThreadId();
    BOOL readyA, readyB;
    result = PSocket::Select(a, b, readyA, readyB);
  });
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return waiterId != 0; }));
  EXPECT_TRUE(talvox::test::WaitUntilBlockedIn(waiterId, talvox::test::PollCalls()));
  // Still the starting value, so the waiter has not returned before the close.
  EXPECT_EQ(result.load(), -1);
  b.Close();
  waiter.join();
  // A close during the wait gives Interrupted. The call below starts with b already closed and
  // gives NotOpen, although a is still open.
  EXPECT_EQ(result.load(), PChannel::Interrupted);
  BOOL readyA, readyB;
  EXPECT_EQ(PSocket::Select(a, b, readyA, readyB, PTimeInterval(10)), PChannel::NotOpen);
}

// One wait over several sockets: the one that has a datagram, a time-out, closed sockets left out.
TEST(UDPSocket, WaitReadableOverSeveralSockets) {
  // The ready column is the index in the list passed to the wait. Leaving out a closed socket must
  // not shift it: with socket 0 closed, a datagram on socket 1 is still reported as 1.
  struct Case {
    const char* name;
    int sendTo;     // index of the socket that gets a datagram, -1: none
    int closed;     // index of a socket closed before the wait, -1: none
    bool closeAll;  // all closed before the wait
    PINDEX ready;
    PChannel::Errors error;
  } cases[] = {
      {"datagram on the last", 2, -1, false, 2, PChannel::NoError},
      {"datagram on the first", 0, -1, false, 0, PChannel::NoError},
      {"nothing", -1, -1, false, P_MAX_INDEX, PChannel::Timeout},
      {"closed one left out", 1, 0, false, 1, PChannel::NoError},
      {"all closed", -1, -1, true, P_MAX_INDEX, PChannel::NotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New sockets for each case, so nothing closed or queued carries over.
    Udp sockets[3], sender;
    std::vector<PChannel*> channels;
    for (Udp& u : sockets)
      channels.push_back(&u.socket);
    if (c.sendTo >= 0) {
      ASSERT_TRUE(sender.socket.WriteTo("x", 1, Address(127, 0, 0, 1), sockets[c.sendTo].Port()));
    }
    if (c.closed >= 0)
      sockets[c.closed].socket.Close();
    if (c.closeAll)
      for (Udp& u : sockets)
        u.socket.Close();
    // Starts with a value that no case expects, so the check below fails unless the call sets it.
    PChannel::Errors error = PChannel::Miscellaneous;
    // When a datagram was sent, 2000 ms is only an upper limit. Without one, 30 ms keeps the
    // time-out case short.
    EXPECT_EQ(c.ready,
              PChannel::WaitReadable(channels, PTimeInterval(c.sendTo >= 0 ? 2000 : 30), error));
    EXPECT_EQ(c.error, error);
  }
}

TEST(UDPSocket, CloseEndsAWaitOverSeveralSockets) {
  Udp a, b;
  std::vector<PChannel*> channels{&a.socket, &b.socket};
  PChannel::Errors error = PChannel::NoError;
  std::thread waiter(
      [&] { EXPECT_EQ(P_MAX_INDEX, PChannel::WaitReadable(channels, PMaxTimeInterval, error)); });
  // Whichever comes first: the wait is woken by the close, or it leaves the closed socket out and
  // the second close wakes it.
  a.socket.Close();
  // Both closes are needed: if the first came before the wait began, the waiter would go on with b
  // alone and no time limit.
  b.socket.Close();
  waiter.join();
  // Read only after the join, so the plain variable needs no lock. The wait ends as Interrupted if
  // a close met it, or as NotOpen if both sockets were closed before it began.
  EXPECT_TRUE(error == PChannel::Interrupted || error == PChannel::NotOpen) << error;
}

// A socket that reports a mapped public address, as a NAT-aware socket does.
class MappedSocket : public PUDPSocket {
public:
  // Declaring one overload here would hide the inherited ones of the same name, hence the using
  // declaration after it.
  BOOL GetLocalAddress(Address& addr, WORD& p) override {
    addr = Address(203, 0, 113, 9);
    p = port;
    return TRUE;
  }
  using PUDPSocket::GetLocalAddress;
  // Changes only the inherited field and doesn't bind the socket again, so the reported port parts
  // from the real one.
  void SetMappedPort(WORD p) { port = p; }
};

TEST(UDPSocket, LocalAddressCanBeOverridden) {
  MappedSocket mapped;
  ASSERT_TRUE(mapped.Listen(Address(127, 0, 0, 1)));
  mapped.SetMappedPort(40000);
  // The call goes through the base class, as in code that knows only PIPSocket, so it reaches the
  // mapped address only by virtual dispatch.
  PIPSocket& base = mapped;
  Address addr;
  WORD port = 0;
  ASSERT_TRUE(base.GetLocalAddress(addr, port));
  EXPECT_EQ(addr, Address(203, 0, 113, 9));
  EXPECT_EQ(port, 40000);
  EXPECT_EQ(base.GetPort(), 40000);
}

TEST(TCPSocket, ConnectAcceptAndTalk) {
  PTCPSocket listener;
  ASSERT_TRUE(listener.Listen(Address(127, 0, 0, 1), 5, 0, PSocket::CanReuseAddress));
  // This limit also bounds Accept, so a connection that never comes fails the test instead of
  // hanging it.
  listener.SetReadTimeout(PTimeInterval(2000));

  PTCPSocket client(listener.GetPort());
  client.SetReadTimeout(PTimeInterval(2000));
  // Connect can finish before Accept is called, because the system completes the connection and
  // queues it on the listener. One thread is therefore enough for both ends.
  ASSERT_TRUE(client.Connect("127.0.0.1")) << client.GetErrorText();
  PTCPSocket served;
  ASSERT_TRUE(served.Accept(listener)) << served.GetErrorText();
  served.SetReadTimeout(PTimeInterval(2000));

  Address peer;
  WORD peerPort = 0;
  ASSERT_TRUE(served.GetPeerAddress(peer, peerPort));
  EXPECT_EQ(peer, Address(127, 0, 0, 1));
  Address local;
  WORD localPort = 0;
  ASSERT_TRUE(client.GetLocalAddress(local, localPort));
  // The client's port was picked by the system, so the two ends are compared with each other and
  // not with a fixed number.
  EXPECT_EQ(peerPort, localPort);

  ASSERT_TRUE(client.Write("REGISTER", 8));
  // TCP keeps no message boundaries, so the reader gives the exact length: 8 here and 14 for the
  // answer.
  EXPECT_EQ(served.ReadString(8), "REGISTER");
  ASSERT_TRUE(served.WriteString("SIP/2.0 200 OK"));
  EXPECT_EQ(client.ReadString(14), "SIP/2.0 200 OK");

  // Closes the sending direction only. The other end sees this as a failed read with a count of 0.
  ASSERT_TRUE(client.Shutdown(PChannel::ShutdownWrite));
  char buf[4];
  EXPECT_FALSE(served.Read(buf, sizeof buf)) << "the peer closed its side";
  EXPECT_EQ(served.GetLastReadCount(), 0);
  client.Close();
  // Writing to a closed peer fails without killing the process (no SIGPIPE).
  served.Write("x", 1);
  // The first write may succeed, because the system takes the byte before it learns that the peer
  // is gone. The pause lets the peer's refusal come back, after which at least one of the next two
  // writes has to fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(served.Write("yyyy", 4) && served.Write("zzzz", 4));
}

TEST(TCPSocket, RefusedConnectionAcceptTimeOutAndClose) {
  PTCPSocket listener;
  ASSERT_TRUE(listener.Listen(Address(127, 0, 0, 1)));
  // Kept because the port is used again at the end of the test, after the listener is closed.
  WORD port = listener.GetPort();
  listener.SetReadTimeout(PTimeInterval(30));
  PTCPSocket none;
  EXPECT_FALSE(none.Accept(listener));
  // The time limit belongs to the listener, but the error is read from the socket that was to take
  // the connection.
  EXPECT_EQ(none.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  listener.Close();

  // A listener closed by another thread ends a blocked Accept (as at shut-down).
  PTCPSocket blocked;
  ASSERT_TRUE(blocked.Listen(Address(127, 0, 0, 1)));  // infinite read time-out
  std::atomic<pid_t> acceptorId{0};
  std::thread acceptor([&] {
    acceptorId = talvox::test::CurrentThreadId();
    PTCPSocket served;
    EXPECT_FALSE(served.Accept(blocked));
    EXPECT_FALSE(served.IsOpen());
  });
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return acceptorId != 0; }));
  // As with the blocked read, the close has to meet an Accept that is already waiting.
  EXPECT_TRUE(talvox::test::WaitUntilBlockedIn(acceptorId, talvox::test::PollCalls()));
  EXPECT_TRUE(blocked.Close());
  acceptor.join();

  // Nothing listens on this port any more, so loopback refuses the connection at once and the
  // failure is not a time-out.
  PTCPSocket client(port);
  client.SetReadTimeout(PTimeInterval(2000));
  EXPECT_FALSE(client.Connect(Address(127, 0, 0, 1)));
  EXPECT_EQ(client.GetErrorNumber(), ECONNREFUSED);
  EXPECT_FALSE(client.IsOpen());
}

}  // namespace
