// The SIP endpoint and its records on loopback: default listeners, call-leg schemes, Call-IDs,
// record expiry and outcomes, shared transports, malformed datagrams, failure reports and
// shut-down with unregistration.
#include <gtest/gtest.h>

#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opal/call.h"
#include "opal/manager.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"
#include "sip/raw_sip_peer.h"
#include "sip/recording_endpoint.h"
#include "sip/sipep.h"
#include "sip/sipinfo.h"
#include "sip/siprequests.h"
#include "support/free_ports.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using siptest::RawSipPeer;
using talvox::test::WaitUntil;

// The endpoint with its hooks recorded.
class TestEndPoint : public siptest::RecordingEndPoint {
public:
  using RecordingEndPoint::RecordingEndPoint;

  // Returns no connection, so MakeConnection fails here even for a party it accepts. The counter
  // is what shows whether the endpoint got as far as asking for a leg.
  OpalConnection* CreateConnection(OpalCall&, const PString&, void*, const SIPURL&, OpalTransport*,
                                   SIP_PDU*) override {
    ++created;
    return nullptr;
  }
  void OnMessageFailed(const SIPURL& url, SIP_PDU::StatusCodes reason) override {
    Add("message " + url.AsString().str() + " " + std::to_string(reason));
  }

  // Runs on for the life of the endpoint and is never reset, so a test takes the difference before
  // and after a call.
  std::atomic<int> created{0};
};

// Gives each test a manager and a recording endpoint. Tests call through the raw pointer, while
// the safe pointer beside it holds a reference to the same object until TearDown.
class SIPEndPointTest : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new TestEndPoint(manager);
    ep = PSafePtr<TestEndPoint>(endpoint, PSafeReference);
  }
  // The fixture gives up its own reference before the manager detaches the endpoint, so it does
  // not hold the object while it is being let go. The raw pointer must not be used after this.
  void TearDown() override {
    ep = nullptr;
    manager.DetachEndPoint(endpoint);
  }
  // Stores the port as well as listening on it, because tests that send datagrams to the endpoint
  // need it. The assertion inside returns from this helper only, so a failure marks the test as
  // failed but the test body goes on.
  void Listen() {
    listenPort = talvox::test::FreeUdpPort();
    ASSERT_TRUE(endpoint->StartListener(OpalTransportAddress("udp$127.0.0.1", listenPort)));
  }
  // Finds a record by address and method together, a REGISTER unless the caller asks for another.
  // The result is null when there is no such record, which some tests expect.
  PSafePtr<SIPInfo> Record(const PString& aor, int method = SIP_PDU::Method_REGISTER) {
    return endpoint->GetRegistrations().FindSIPInfoByUrl(aor, method, FALSE);
  }

  // Declared before the safe pointer to the endpoint: members are destroyed in reverse order, so
  // the manager goes last.
  OpalManager manager;
  TestEndPoint* endpoint = nullptr;
  PSafePtr<TestEndPoint> ep;
  WORD listenPort = 0;
};

// ---------------------------------------------------------------------------------------------

TEST_F(SIPEndPointTest, DefaultListeners) {
  // A set port is expected to give one TCP listener on all interfaces, and port 0 one UDP listener
  // whose port the system picks.
  struct {
    WORD port;
    const char* expected;
  } cases[] = {{5060, "tcp$*:5060"}, {5070, "tcp$*:5070"}, {0, "udp$*:0"}};
  for (const auto& c : cases) {
    endpoint->SetDefaultSignalPort(c.port);
    PStringArray list = endpoint->GetDefaultListeners();
    // Fatal on purpose, since the next line reads the first element.
    ASSERT_EQ(list.GetSize(), 1) << c.port;
    EXPECT_EQ(list[0], c.expected);
  }
}

TEST_F(SIPEndPointTest, OnlySipPartiesMakeCallLegs) {
  struct {
    const char* party;
    // True when the party should get as far as CreateConnection. Only text that starts with "sip:"
    // does: "sips:", "tel:", a bare address, an empty string and a leading space are all turned
    // down.
    bool leg;
  } cases[] = {{"sip:bob@example.com", true},   {"sip:1234@10.0.0.1:5070", true},
               {"sips:bob@example.com", false}, {"tel:+4412345", false},
               {"bob@example.com", false},      {"", false},
               {" sip:bob@example.com", false}};
  PSafePtr<OpalCall> call = new OpalCall(manager);  // never gets a connection: ours to end
  // Objects that these tests create with new and hold through a PSafePtr get this flag, which is
  // why no delete appears for them.
  call->safeAutoDelete = TRUE;
  for (const auto& c : cases) {
    // The counter carries over between rows: it stands at 2 after the first two, and each later
    // row must add 0.
    int before = endpoint->created;
    // The result is false in every row, as the overridden CreateConnection returns null, so it
    // cannot tell the rows apart. The count on the next line does.
    EXPECT_FALSE(endpoint->MakeConnection(*call, c.party)) << "no leg class here: " << c.party;
    EXPECT_EQ(endpoint->created - before, c.leg ? 1 : 0) << c.party;
  }
  call->Clear();
}

TEST_F(SIPEndPointTest, CallIDForms) {
  // No listener: the host's address when it has a valid one, else the identifier alone.
  PString bare = endpoint->GenerateCallID();
  // Measures the part before the '@', or the whole text when there is none, so the check holds
  // whether or not this host has an address to append.
  EXPECT_EQ(bare.Find('@') == P_MAX_INDEX ? bare.GetLength() : bare.Find('@'), 36) << bare;
  PIPSocket::Address host;
  // Only the case without a valid address is checked. With one, the text after the '@' depends on
  // the machine running the test.
  if (!PIPSocket::GetHostAddress(host) || !host.IsValid()) {
    EXPECT_EQ(bare.Find('@'), P_MAX_INDEX);
  }

  Listen();
  PString withListener = endpoint->GenerateCallID();
  // Skipping the 36 characters of the identifier leaves the host part, which carries the
  // listener's address but not its port.
  EXPECT_EQ(withListener.Mid(36), "@127.0.0.1");
  EXPECT_NE(withListener, endpoint->GenerateCallID()) << "unique";

  RawSipPeer peer;
  PSafePtr<OpalTransport> transport =
      endpoint->CreateTransport(OpalTransportAddress("udp$127.0.0.1", peer.Port()), FALSE);
  ASSERT_FALSE(transport.IsNULL());
  // Given a transport, the host part is again a bare address, without a port.
  EXPECT_EQ(endpoint->GenerateCallID(transport).Mid(36), "@127.0.0.1");
  endpoint->ReleaseTransport(transport);
}

TEST_F(SIPEndPointTest, CallIDsMatchOnlyWhole) {
  SIPEndPoint::RegistrationList& list = endpoint->GetRegistrations();
  SIPInfo* info = new SIPRegisterInfo(*endpoint, "alice@example.com", "alice", "pw", 60);
  info->safeAutoDelete = TRUE;
  list.Append(info);
  PString id = info->GetRegistrationID();
  PString left = id.Left(id.FindLast('@'));
  EXPECT_EQ(list.FindSIPInfoByCallID(id), info);
  // The identifier is right and only the host differs. Comparing the left parts alone would find
  // the record here, and the test demands that it is not found.
  EXPECT_TRUE(list.FindSIPInfoByCallID(left + "@192.0.2.99").IsNULL())
      << "a remote-chosen right part";
  EXPECT_TRUE(list.FindSIPInfoByCallID(left).IsNULL());

  OpalCall* call = new OpalCall(manager);
  // The third argument is the key the leg is looked up by below, so the same whole-text rule is
  // checked for connections as for records.
  OpalConnection* leg = new OpalConnection(*call, *endpoint, "abc@10.0.0.1");
  endpoint->AddConnection(leg);
  EXPECT_EQ(endpoint->GetConnectionWithLock("abc@10.0.0.1", PSafeReference), leg);
  EXPECT_TRUE(endpoint->GetConnectionWithLock("abc@192.0.2.99", PSafeReference).IsNULL());
  EXPECT_TRUE(endpoint->GetConnectionWithLock("abc", PSafeReference).IsNULL());
  // The leg was added by hand, so it is taken out by hand under the same key before the call is
  // cleared.
  endpoint->connectionsActive.RemoveAt("abc@10.0.0.1");
  call->Clear();
}

// ---------------------------------------------------------------------------------------------
// Records

TEST_F(SIPEndPointTest, RecordExpiry) {
  // A registered record is due after nine tenths of its time: 3600 s gives 3240000 ms and 500 s
  // gives 450000 ms, while 1 s is due at once, as a whole-number 9/10 of 1 is 0. An unregistered
  // one runs its full time, 500000 ms for 500 s. Zero and negative times count as expired at age
  // 0.
  struct {
    bool registered;
    int expire;
    PInt64 ageMs;
    bool expired;
  } cases[] = {
      {true, 3600, 3240000, true}, {true, 3600, 3239900, false}, {true, 0, 0, true},
      {true, 500, 450000, true},   {true, 500, 449900, false},   {true, 1, 0, true},
      {false, 500, 499900, false}, {false, 500, 500000, true},   {false, -1, 0, true},
  };
  // One record serves all rows, so registered state, expiry and time are all set afresh for each;
  // none may carry over from the row before.
  SIPRegisterInfo info(*endpoint, "alice@example.com", "", "", 60);
  for (const auto& c : cases) {
    info.SetRegistered(c.registered);
    info.SetExpire(c.expire);
    // Moves the registration into the past instead of waiting. The rows that must not be expired
    // stay 100 ms short of the limit, which leaves room for the time the check itself takes.
    info.SetRegistrationTime(PTime() - PTimeInterval(c.ageMs));
    EXPECT_EQ(bool(info.HasExpired()), c.expired)
        << c.registered << ' ' << c.expire << ' ' << c.ageMs;
  }
}

TEST_F(SIPEndPointTest, RecordConstructionDefaults) {
  // 360000 ms, which the record below, built with an expiry of 0, takes over as 360 s.
  endpoint->SetRegistrarTimeToLive(PTimeInterval(360000));
  SIPRegisterInfo reg(*endpoint, "alice@example.com", "auth", "pw", 0);
  EXPECT_EQ(reg.GetExpire(), 360);
  EXPECT_FALSE(reg.IsRegistered());
  EXPECT_EQ(reg.GetRegistrationAddress().AsString(), "sip:alice@example.com");
  SIPMWISubscribeInfo mwi(*endpoint, "alice@example.com", 0);
  // An expiry of 0 given to the constructor means "use the default" here too, but for this kind of
  // record it is 3600 s and not the registrar time-to-live set above.
  EXPECT_EQ(mwi.GetExpire(), 3600);
  SIPMessageInfo msg(*endpoint, "bob@example.com", "hi");
  EXPECT_EQ(msg.GetExpire(), 500);
  // A message record counts as registered from the start, which is why RecordOutcomes leaves its
  // state alone.
  EXPECT_TRUE(msg.IsRegistered());
  SIPPingInfo ping(*endpoint, "bob@example.com", 0);
  EXPECT_EQ(ping.GetMethod(), SIP_PDU::Method_PING);

  // A refresh asks for the configured time-to-live, not for what was granted.
  RawSipPeer peer;
  PSafePtr<OpalTransport> transport =
      endpoint->CreateTransport(OpalTransportAddress("udp$127.0.0.1", peer.Port()), FALSE);
  ASSERT_FALSE(transport.IsNULL());
  // Stands for a registrar that granted only 60 s. The next request must still ask for 360, or the
  // lifetime could shrink with each refresh and never grow back.
  reg.SetExpire(60);
  PSafePtr<SIPTransaction> t = reg.CreateTransaction(*transport);
  t->safeAutoDelete = TRUE;
  EXPECT_EQ(t->GetMIME().GetExpires(), 360u);
  // Requests of a record carry its registration ID as Call-ID, the same ID that
  // FindSIPInfoByCallID looks records up by.
  EXPECT_EQ(t->GetMIME().GetCallID(), reg.GetRegistrationID());
  // Zero is the exception to the rule above: it is sent as it stands, since Expires 0 is how a
  // REGISTER removes a binding.
  reg.SetExpire(0);
  PSafePtr<SIPTransaction> un = reg.CreateTransaction(*transport);
  un->safeAutoDelete = TRUE;
  EXPECT_EQ(un->GetMIME().GetExpires(), 0u);
  // Both transactions were made on this transport, so they are dropped before it is released.
  t = nullptr;
  un = nullptr;
  endpoint->ReleaseTransport(transport);
}

TEST_F(SIPEndPointTest, RecordOutcomes) {
  // With a non-zero expiry, success leaves the record registered and failure does not. With 0 it
  // is the reverse: success ends the binding, failure leaves it in force. The last digit of a
  // REGISTER event is 1 for registering and 0 for unregistering. A null event means that the
  // endpoint must report nothing.
  struct {
    int method;
    int expire;
    bool success;
    bool registeredAfter;
    const char* event;
  } cases[] = {
      {SIP_PDU::Method_REGISTER, 60, true, true, "registered example.com alice 1"},
      {SIP_PDU::Method_REGISTER, 60, false, false, "failed example.com alice 408 1"},
      {SIP_PDU::Method_REGISTER, 0, true, false, "registered example.com alice 0"},
      {SIP_PDU::Method_REGISTER, 0, false, true, "failed example.com alice 408 0"},
      {SIP_PDU::Method_SUBSCRIBE, 60, true, true, nullptr},
      {SIP_PDU::Method_SUBSCRIBE, 0, false, true, nullptr},
      {SIP_PDU::Method_MESSAGE, 500, false, true, "message sip:alice@example.com 408"},
      {SIP_PDU::Method_PING, 60, false, false, nullptr},
  };
  for (const auto& c : cases) {
    endpoint->ClearEvents();
    std::unique_ptr<SIPInfo> info;
    switch (c.method) {
      case SIP_PDU::Method_REGISTER:
        info = std::make_unique<SIPRegisterInfo>(*endpoint, "alice@example.com", "", "", 60);
        break;
      case SIP_PDU::Method_SUBSCRIBE:
        info = std::make_unique<SIPMWISubscribeInfo>(*endpoint, "alice@example.com", 60);
        break;
      case SIP_PDU::Method_MESSAGE:
        info = std::make_unique<SIPMessageInfo>(*endpoint, "alice@example.com", "hi");
        break;
      default: info = std::make_unique<SIPPingInfo>(*endpoint, "alice@example.com", 60);
    }
    // A message record keeps the state it was built with. The others start registered only in the
    // rows with expiry 0, so every row starts from the state its request would find.
    if (c.method != SIP_PDU::Method_MESSAGE)
      info->SetRegistered(c.expire == 0);  // ending a binding starts from one in force
    // Replaces the expiry given to the constructor. The row's 0 has to be set here, because a 0
    // passed to the constructor would be taken as a request for the default.
    info->SetExpire(c.expire);
    if (c.success)
      info->OnSuccess();
    else
      info->OnFailed(SIP_PDU::Failure_RequestTimeout);
    EXPECT_EQ(bool(info->IsRegistered()), c.registeredAfter)
        << c.method << ' ' << c.expire << ' ' << c.success;
    std::vector<std::string> expected;
    if (c.event != nullptr)
      expected.push_back(c.event);
    // Compares the whole list, so an extra event fails the row just as a missing one does.
    EXPECT_EQ(endpoint->Events(), expected);
  }
}

// A new request of a record ends the ones still pending: their late answers no longer count.
TEST_F(SIPEndPointTest, EndTransactionsEndsEveryPendingOne) {
  RawSipPeer peer;
  PSafePtr<OpalTransport> transport =
      endpoint->CreateTransport(OpalTransportAddress("udp$127.0.0.1", peer.Port()), FALSE);
  ASSERT_FALSE(transport.IsNULL());
  SIPRegisterInfo info(*endpoint, "alice@example.com", "", "", 60);
  EXPECT_FALSE(info.EndTransactions()) << "none to end";
  // Keeps a pointer to each transaction so that its state can still be read after the record has
  // let go of it.
  std::vector<PSafePtr<SIPTransaction>> made;
  // Two are needed to show that the call ends all pending transactions and not just one of them.
  for (int i = 0; i < 2; ++i) {
    PSafePtr<SIPTransaction> t =
        new SIPRegister(*endpoint, *transport, SIPURL("sip:alice@example.com"), "id", 60);
    t->safeAutoDelete = TRUE;
    info.AppendTransaction(t);
    made.push_back(t);
  }
  EXPECT_TRUE(info.EndTransactions());
  EXPECT_EQ(info.GetTransactionCount(), 0);
  // They end as successes although no answer came, so a replaced request does not count as a
  // failure of the record.
  for (auto& t : made)
    EXPECT_EQ(t->GetState(), SIPTransaction::Terminated_Success);
  endpoint->ReleaseTransport(transport);
}

// ---------------------------------------------------------------------------------------------
// Transports of records

TEST_F(SIPEndPointTest, RecordKeepsItsOpenTransportAndSharedOnesStayOpen) {
  Listen();
  RawSipPeer registrar;
  OpalTransportAddress address("udp$127.0.0.1", registrar.Port());

  PSafePtr<SIPInfo> first = new SIPRegisterInfo(*endpoint, "alice@127.0.0.1", "", "", 60);
  first->safeAutoDelete = TRUE;
  endpoint->GetRegistrations().Append(first);
  // The record stores the transport it gets, and the first one becomes the transport that the
  // later requests for this address are compared with.
  ASSERT_TRUE(first->CreateTransport(address));
  PSafePtr<OpalTransport> transport = first->GetTransport();
  first->SetRegistered(TRUE);

  // A second record and a call leg to the same registrar share the registration's transport.
  PSafePtr<SIPInfo> second = new SIPRegisterInfo(*endpoint, "bob@127.0.0.1", "", "", 60);
  second->safeAutoDelete = TRUE;
  endpoint->GetRegistrations().Append(second);
  ASSERT_TRUE(second->CreateTransport(address));
  EXPECT_EQ(second->GetTransport(), transport);
  PSafePtr<OpalTransport> leg = endpoint->CreateTransport(address, FALSE);
  EXPECT_EQ(leg, transport);
  // Three users of one transport still mean one reader. A second thread on the same socket could
  // take datagrams the first is waiting for.
  EXPECT_EQ(endpoint->GetReadingTransportCount(), 1) << "no second read thread";
  // Asks for a different port. The call still succeeds, because the record already has an open
  // transport and keeps it.
  EXPECT_TRUE(first->CreateTransport(OpalTransportAddress("udp$127.0.0.1:9")));
  EXPECT_EQ(first->GetTransport(), transport) << "an open transport stays whatever the address";

  // Records end one after the other; the transport closes only with its last user. (The test
  // holds no pointer of its own from here on: the read thread runs exactly while it is open.)
  transport = nullptr;
  // The list and the test each hold a pointer to the record, and both have to go before the record
  // can end and give up its use of the transport.
  endpoint->GetRegistrations().Remove(first);
  first = nullptr;
  EXPECT_TRUE(leg->IsOpen()) << "the other record and the call leg still use it";
  endpoint->GetRegistrations().Remove(second);
  second = nullptr;
  EXPECT_TRUE(leg->IsOpen()) << "the call leg still uses it";
  EXPECT_EQ(endpoint->GetReadingTransportCount(), 1);
  endpoint->ReleaseTransport(leg);
  // The read thread ends in its own time after the last release, so the count is waited for.
  EXPECT_TRUE(WaitUntil([&] { return endpoint->GetReadingTransportCount() == 0; }));
}

// A registration that gets no transport says why: a registrar's name that does not resolve
// (RFC 2606 keeps .invalid unresolved), once its look-up has failed, apart from an address no
// transport can be made for.
TEST_F(SIPEndPointTest, RecordWithoutTransportSaysWhy) {
  // Register refuses to work without a listener, so the failures below could not be reached
  // without this.
  Listen();
  struct Row {
    const char* registrar;
    const char* event;
  } rows[] = {
      {"no-such-host.invalid", "failed no-such-host.invalid alice 703 1"},
      {"255.255.255.255", "failed 255.255.255.255 alice 502 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.registrar);
    endpoint->ClearEvents();
    // The return value is left aside: the outcome is taken from the event, which for an unresolved
    // name comes only after the look-up has failed.
    endpoint->Register(row.registrar, "alice", "", "", "", 60);
    EXPECT_TRUE(WaitUntil([&] { return !endpoint->Events().empty(); }));
    EXPECT_EQ(endpoint->Events(), std::vector<std::string>{row.event});
    // Checked without waiting, so the test counts on the record being out of the list by the time
    // its failure is reported. An unanswered registration differs: its record stays.
    EXPECT_TRUE(Record("alice@" + PString(row.registrar)).IsNULL()) << "the record stays";
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(SIPEndPointTest, MalformedRequestGets400MalformedResponseIsDropped) {
  Listen();
  RawSipPeer peer;
  // The fault is the CSeq, which names BYE while the request line says OPTIONS. The other headers
  // are complete, and the Via carries the peer's port so that the answer has somewhere to go.
  const std::string badRequest =
      "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:" +
      std::to_string(peer.Port()) +
      ";branch=z9hG4bKbad1\r\n"
      "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:x@127.0.0.1>\r\nCall-ID: bad-1\r\n"
      "CSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
  // Has no From, To or Call-ID. Being a response, it must not be answered at all.
  const std::string badResponse =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKbad2\r\nCSeq: 1 REGISTER\r\n\r\n";
  static const char kGarbage[] = "\x00\xff\x13 not sip at all";
  // The text starts with a zero byte, so the length is given explicitly, less the terminator.
  // Built from the pointer alone, the string would be empty.
  const std::string garbage(kGarbage, sizeof(kGarbage) - 1);

  // The two datagrams that must be dropped go first and the request last. An answer to the request
  // then also shows that reading went on after the other two.
  peer.SendTo(listenPort, badResponse);
  peer.SendTo(listenPort, garbage);
  peer.SendTo(listenPort, badRequest);
  ASSERT_TRUE(WaitUntil([&] { return !peer.Received().empty(); }));
  // Leaves time for an unwanted second answer to arrive before the datagrams are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::vector<RawSipPeer::Datagram> got = peer.Received();
  ASSERT_EQ(got.size(), 1u) << "one answer, for the request";
  SIP_PDU answer;
  ASSERT_TRUE(answer.Parse(got[0].data.data(), got[0].data.size()));
  EXPECT_EQ(answer.GetStatusCode(), 400);
  EXPECT_EQ(answer.GetMIME().GetCallID(), "bad-1");
}

// A TCP connection from a listener is read message after message until the peer closes it.
TEST_F(SIPEndPointTest, TcpConnectionIsServedUntilItCloses) {
  const WORD port = talvox::test::FreeTcpPort();
  // Port 0 would make the system choose, and the client would not know where to connect.
  ASSERT_NE(port, 0);
  ASSERT_TRUE(endpoint->StartListener(OpalTransportAddress("tcp$127.0.0.1", port)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // The client was not bound to a port, so its own port is known only once connected. It goes into
  // the Via of the requests.
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
  std::string requests;
  for (int i = 1; i <= 2; ++i)
    requests += "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" +
                std::to_string(ntohs(local.sin_port)) + ";branch=z9hG4bKtcp" + std::to_string(i) +
                "\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:x@127.0.0.1>\r\n"
                "Call-ID: tcp-" +
                std::to_string(i) + "\r\nCSeq: " + std::to_string(i) +
                " OPTIONS\r\nContent-Length: 0\r\n\r\n";
  // Both requests leave in a single send, so the reader may find them in one block and has to
  // split them by their headers and Content-Length.
  ASSERT_EQ(::send(client, requests.data(), requests.size(), 0), ssize_t(requests.size()));

  std::string answers;
  auto end = Clock::now() + std::chrono::seconds(5);
  // TCP keeps no message boundaries, so the bytes are gathered until both Call-IDs show up, the
  // server closes, or 5 s have passed. The short poll lets the deadline be checked again while
  // nothing arrives.
  while (Clock::now() < end && (answers.find("tcp-1") == std::string::npos ||
                                answers.find("tcp-2") == std::string::npos)) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    char buf[4096];
    ssize_t n = ::recv(client, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    answers.append(buf, size_t(n));
  }
  EXPECT_NE(answers.find("tcp-1"), std::string::npos) << answers;
  EXPECT_NE(answers.find("tcp-2"), std::string::npos)
      << "the same connection serves the next request";
  // The connection still counts after both answers: it ends when the client closes it, not when a
  // request has been served.
  EXPECT_EQ(endpoint->GetListeningTransportCount(), 1);
  ::close(client);
  EXPECT_TRUE(WaitUntil([&] { return endpoint->GetListeningTransportCount() == 0; }));
}

TEST_F(SIPEndPointTest, UnansweredRegistrationIsReportedAsTimeout) {
  Listen();
  endpoint->SetRetryTimeoutMin(PTimeInterval(10));
  endpoint->SetRetryTimeoutMax(PTimeInterval(40));
  endpoint->SetMaxRetries(2);
  RawSipPeer registrar;  // never answers
  // True means only that the attempt has started. That nobody answers shows up later, as an event.
  ASSERT_TRUE(
      endpoint->Register("127.0.0.1:" + PString(registrar.Port()), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return !endpoint->Events().empty(); }));
  PString aorHost = "127.0.0.1";
  EXPECT_EQ(endpoint->Events()[0], "failed 127.0.0.1 alice 408 1");
  // One original and two retransmissions, as the limit is 2 retries.
  EXPECT_EQ(registrar.Messages(SIP_PDU::Method_REGISTER).size(), 3u);
  PSafePtr<SIPInfo> info = Record("alice@127.0.0.1:" + PString(registrar.Port()));
  // After a timeout the record stays in the list, merely unregistered. Its address includes the
  // port, while the host in the event does not.
  ASSERT_FALSE(info.IsNULL());
  EXPECT_FALSE(info->IsRegistered());
  EXPECT_TRUE(WaitUntil([&] { return endpoint->GetTransactionCount() == 0; }));
}

TEST_F(SIPEndPointTest, CopiesOfOneRequestFailOnce) {
  endpoint->SetRetryTimeoutMin(PTimeInterval(10));
  endpoint->SetRetryTimeoutMax(PTimeInterval(40));
  endpoint->SetMaxRetries(2);
  RawSipPeer registrar;  // never answers
  PSafePtr<SIPInfo> info = new SIPRegisterInfo(*endpoint, "alice@127.0.0.1", "", "", 60);
  info->safeAutoDelete = TRUE;
  endpoint->GetRegistrations().Append(info);
  ASSERT_TRUE(info->CreateTransport(OpalTransportAddress("udp$127.0.0.1", registrar.Port())));
  PSafePtr<OpalTransport> transport = info->GetTransport();
  for (int copy = 0; copy < 2; ++copy) {  // a new attempt while the refresh still waits
    // Both transactions are requests of the same record, so they carry the same Call-ID and differ
    // only as attempts.
    PSafePtr<SIPTransaction> t = info->CreateTransaction(*transport);
    t->safeAutoDelete = TRUE;
    ASSERT_TRUE(t->Start());
    info->AppendTransaction(t);
  }
  // Both copies have to run out first; checking earlier could miss the second failure.
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetTransactionCount() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return !endpoint->Events().empty(); })) << "the failure is reported";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a second report
  EXPECT_EQ(endpoint->Events(), std::vector<std::string>{"failed 127.0.0.1 alice 408 1"});
}

// ---------------------------------------------------------------------------------------------
// Settings that must not leak, threads, shut-down

TEST_F(SIPEndPointTest, ProxyPasswordIsNeverTraced) {
  talvox::test::TraceCapture trace(5);
  endpoint->SetProxy("proxy.example.com", "alice", "s3cr3t-pw");
  // Read while the capture is still running, so that anything traced by the getter is covered as
  // well.
  SIPURL proxy = endpoint->GetProxy();
  trace.Stop();
  const std::string text = trace.Text();
  EXPECT_EQ(proxy.GetPassword(), "s3cr3t-pw");
  EXPECT_EQ(proxy.GetUserName(), "alice");
  EXPECT_EQ(proxy.GetHostName(), "proxy.example.com");
  // Shows that the setting was traced at all. Without this, the missing password on the next line
  // would prove nothing.
  EXPECT_NE(text.find("proxy.example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;

  // An empty host clears the proxy even though a user and password are given.
  endpoint->SetProxy("", "alice", "pw");
  EXPECT_TRUE(endpoint->GetProxy().IsEmpty());
}

// User and password reach the proxy URL intact whatever they hold.
TEST_F(SIPEndPointTest, ProxyCredentialsKeepSeparators) {
  // The values hold characters that separate parts of a URL, such as '@', ':', ';' and '?'. "%41"
  // must come back as those three characters and not as "A", and "100%" must survive a percent
  // sign with nothing after it.
  const struct {
    const char* user;
    const char* password;
  } rows[] = {{"alice", "p@ss:w;rd"}, {"al@ice", "pw"}, {"a:b;c", "x?y&z"},
              {"bob", "100%"},        {"b b", "%41"},   {"carol", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.user) + " " + row.password);
    endpoint->SetProxy("proxy.example.com:5070", row.user, row.password);
    SIPURL proxy = endpoint->GetProxy();
    EXPECT_EQ(proxy.GetUserName(), row.user);
    EXPECT_EQ(proxy.GetPassword(), row.password);
    // Host and port are checked too, since a separator taken from the user or password would shift
    // where they begin.
    EXPECT_EQ(proxy.GetHostName(), "proxy.example.com");
    EXPECT_EQ(proxy.GetPort(), 5070);
  }
}

TEST_F(SIPEndPointTest, ServiceThreadNames) {
  struct {
    PThread* thread;
    const char* prefix;
  } cases[] = {{endpoint->GetRegistrationThread(), "RegistrationRefresh:"},
               {endpoint->GetNATBindingThread(), "NATBindingRefresh:"}};
  for (const auto& c : cases) {
    ASSERT_NE(c.thread, nullptr);
    PString name = c.thread->GetThreadName();
    EXPECT_EQ(name.Find(c.prefix), 0) << name;
    EXPECT_GT(name.GetLength(), PINDEX(strlen(c.prefix))) << "the thread's identity follows";
    // The running thread names itself: the system keeps 15 characters of it.
    std::string os;
    // The name is set from within the new thread, which may not have run yet, so it is polled. The
    // expected text is the cut form: "RegistrationRefresh:" becomes "RegistrationRef" and
    // "NATBindingRefresh:" becomes "NATBindingRefre".
    EXPECT_TRUE(WaitUntil([&] {
      char buf[64] = {};
      pthread_getname_np(c.thread->GetThreadId(), buf, sizeof(buf));
      os = buf;
      return os == name.Left(15).str();
    })) << os;
  }
}

TEST_F(SIPEndPointTest, ShutDownUnregistersEveryRegistrationThenStops) {
  Listen();
  endpoint->SetRetryTimeoutMin(PTimeInterval(20));
  endpoint->SetRetryTimeoutMax(PTimeInterval(80));
  RawSipPeer registrar;  // never answers
  PString host = "127.0.0.1:" + PString(registrar.Port());
  ASSERT_TRUE(endpoint->Register(host, "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(endpoint->Register(host, "bob", "bob", "pw", "", 60));
  ASSERT_TRUE(endpoint->Register(host, "carol", "carol", "pw", "", 60));  // never confirmed
  // The registrar never answers, so alice and bob are marked as registered by hand. Carol stays
  // unconfirmed and must get no unregistration.
  for (const char* user : {"alice", "bob"})
    Record(PString(user) + "@" + host)->SetRegistered(TRUE);
  // Counts confirmed registrations only: 2, although the list holds three records.
  EXPECT_EQ(endpoint->GetRegistrations().GetRegistrationsCount(), 2u);
  // At least 3 and not exactly 3, because with timers this short retransmissions may already be
  // among them.
  ASSERT_TRUE(WaitUntil([&] { return registrar.Messages(SIP_PDU::Method_REGISTER).size() >= 3; }));

  auto start = Clock::now();
  endpoint->ShutDown();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 10);
  EXPECT_TRUE(endpoint->GetRegistrations().IsEmpty());
  EXPECT_EQ(endpoint->GetRegistrationThread(), nullptr);
  EXPECT_EQ(endpoint->GetNATBindingThread(), nullptr);
  EXPECT_EQ(endpoint->GetListenerCount(), 0);
  // Nobody answers, so an unregistration may be retransmitted before its transport closes:
  // count requests, not copies.
  std::set<std::string> unregistered, transactions;
  // Rebuilds both sets from everything received so far, so it can be called repeatedly. Only
  // requests with Expires 0 count, which leaves out the original registrations and their copies.
  auto collect = [&] {
    unregistered.clear();
    transactions.clear();
    for (const SIP_PDU& r : registrar.Messages(SIP_PDU::Method_REGISTER))
      if (r.GetMIME().GetExpires() == 0) {
        unregistered.insert(SIPURL(r.GetMIME().GetTo()).GetUserName().str());
        transactions.insert(r.GetTransactionID().str());
      }
    return unregistered.size() >= 2;
  };
  ASSERT_TRUE(WaitUntil(collect)) << "two unregistrations";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for one too many
  // The wait stopped at the first two users, so the sets are built once more to take in whatever
  // arrived during the pause.
  collect();
  EXPECT_EQ(unregistered, (std::set<std::string>{"alice", "bob"}))
      << "one each for alice and bob, none for carol";
  // A retransmission has the same transaction ID as its original, so 2 means one request for each
  // user however many copies were sent.
  EXPECT_EQ(transactions.size(), 2u);

  endpoint->ShutDown();  // again: nothing
  // Shutting down leaves the endpoint without a listener, and a new registration is then refused
  // at once instead of failing later through an event.
  EXPECT_FALSE(endpoint->Register(host, "dave", "dave", "pw", "", 60)) << "no listener any more";
  // What was still pending ended with the transports.
  EXPECT_EQ(endpoint->GetTransactionCount(), 0);
}

// A transaction that has its final answer only waits out Timer K for retransmitted answers, and
// one without an answer waits for its next retransmission; once the transports are closed no
// answer can come and nothing can be sent, so the shut-down ends both rather than keep the
// endpoint (and the program's end) waiting for them.
TEST_F(SIPEndPointTest, ShutDownEndsWaitingTransactionsAtOnce) {
  Listen();
  // With clean-up and first retransmission at 60 s and the time-out at 120 s, no transaction can
  // end by itself during the test. A count of 0 at the end must therefore come from the shut-down.
  endpoint->SetPduCleanUpTimeout(PTimeInterval(60000));
  endpoint->SetRetryTimeoutMin(PTimeInterval(60000));
  endpoint->SetNonInviteTimeout(PTimeInterval(120000));
  // The registration is answered, the unregistration of the shut-down is not.
  RawSipPeer registrar([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMethod() == SIP_PDU::Method_REGISTER && request.GetMIME().GetExpires() != 0)
      peer.Answer(request, port, 200, "Expires: 60\r\n");
  });
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  // The record is already confirmed, yet its transaction still counts, so the shut-down meets one
  // answered transaction and then adds an unanswered one.
  ASSERT_EQ(endpoint->GetTransactionCount(), 1) << "the REGISTER waits out its Timer K";

  endpoint->ShutDown();
  // The peer may read the datagram after ShutDown has returned, so its arrival is waited for.
  ASSERT_TRUE(WaitUntil([&] {
    for (const SIP_PDU& r : registrar.Messages(SIP_PDU::Method_REGISTER))
      if (r.GetMIME().GetExpires() == 0)
        return true;
    return false;
  })) << "the unregistration";
  // Not waited for: both transactions have to be gone by the time ShutDown returns.
  EXPECT_EQ(endpoint->GetTransactionCount(), 0);
}

// A call leg released after the shut-down still hands its refusal over: nothing is kept, so no
// timer runs into the endpoint while it goes.
TEST_F(SIPEndPointTest, RefusalHandedOverAfterShutDownIsNotKept) {
  Listen();
  SIP_PDU refusal;
  ASSERT_TRUE(
      refusal.Parse("SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKx\r\n"
                    "From: <sip:bob@127.0.0.1>;tag=b\r\nTo: <sip:alice@127.0.0.1>;tag=a\r\n"
                    "Call-ID: late\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"));
  endpoint->ShutDown();
  // The transport is null and only the address is given. After a shut-down the refusal must not
  // stay in the collection, where its timers would otherwise have work to do.
  endpoint->GetCompletedInvites().Add(refusal, PSafePtr<OpalTransport>(),
                                      OpalTransportAddress("udp$127.0.0.1:5999"), PTimeInterval(20),
                                      PTimeInterval(80), PTimeInterval(1000));
  EXPECT_EQ(endpoint->GetCompletedInvites().GetSize(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Shut-down while a refresh pass is running

// Where a refresh pass waits until the test lets it go on.
struct PassGate {
  // The refresh thread blocks on this inside GetExpire until the test signals it.
  PSyncPoint release;
  // Set just before the first reader blocks, so the test can tell that a pass is under way and
  // held.
  std::atomic<bool> entered{false};
};

// A registration whose expiry, the first thing a refresh pass reads of it, is held at the gate
// the first time it is read.
class HeldRecord : public SIPRegisterInfo {
public:
  // The gate is shared with the test, so it lasts as long as either of them needs it. A virtual
  // call made while the base is being constructed does not reach the override, so the gate is
  // never used before it is set.
  HeldRecord(SIPEndPoint& endpoint, std::shared_ptr<PassGate> gate)
      : SIPRegisterInfo(endpoint, "alice@127.0.0.1", "", "", 60), gate_(std::move(gate)) {}
  // The exchange returns the old value, so exactly one caller sees false and waits. Every later
  // read, from whichever thread, goes straight through.
  int GetExpire() const override {
    if (!gate_->entered.exchange(true))
      gate_->release.Wait();
    return SIPRegisterInfo::GetExpire();
  }

private:
  std::shared_ptr<PassGate> gate_;
};

// Reports its own deletion through a flag kept outside the object, which can still be read once
// the endpoint is gone.
class CountedEndPoint : public SIPEndPoint {
public:
  CountedEndPoint(OpalManager& manager, std::shared_ptr<std::atomic<bool>> deleted)
      : SIPEndPoint(manager), deleted_(std::move(deleted)) {}
  ~CountedEndPoint() override { *deleted_ = true; }

private:
  std::shared_ptr<std::atomic<bool>> deleted_;
};

// However long a refresh pass takes, the endpoint is not deleted under it: the shut-down waits for
// the pass to end.
TEST(SIPEndPointShutDown, WaitsForTheRefreshPassInProgress) {
  // Declared before the manager, so it is destroyed after it and the clock is still there while
  // the manager goes.
  talvox::test::ManualClock clock;
  OpalManager manager;
  auto deleted = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<PassGate>();
  CountedEndPoint* endpoint = new CountedEndPoint(manager, deleted);
  {
    // The inner scope drops the test's pointer to the record, so the list alone holds it when the
    // shut-down starts.
    PSafePtr<SIPInfo> record = new HeldRecord(*endpoint, gate);
    record->safeAutoDelete = TRUE;
    endpoint->GetRegistrations().Append(record);
  }
  // The refresh runs every 5 s of the process clock.
  ASSERT_TRUE(talvox::test::WaitUntil([&] {
    // Every poll moves the clock on by one second, so a refresh comes due after about five polls
    // without waiting for real time.
    clock.Advance(1000);
    return gate->entered.load();
  }));

  std::atomic<bool> detached{false};
  // The detach runs on a thread of its own because it must block while the pass is held, and the
  // test has to go on moving the clock and open the gate.
  std::thread shutDown([&] {
    manager.DetachEndPoint(endpoint);
    detached = true;
  });
  // Minutes of the process clock go by while the pass is held.
  EXPECT_FALSE(talvox::test::WaitUntil(
      [&] {
        // Moving the clock on would let any limit measured by it run out, so a shut-down that gave
        // up waiting after a while would show here as a deletion.
        clock.Advance(1000);
        return deleted->load();
      },
      std::chrono::milliseconds(1000)))
      << "the endpoint was deleted while its refresh thread was in a pass";
  if (deleted->load()) {
    shutDown.join();
    return;  // the pass stays held: letting it go on would use the deleted endpoint
  }
  // From here the pass can finish, and with it the detach. Signalling earlier would end the very
  // situation being tested.
  gate->release.Signal();
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return detached.load(); }));
  shutDown.join();
  // Needs no wait: the detaching thread has been joined, so the endpoint must be deleted by now.
  EXPECT_TRUE(deleted->load());
}

}  // namespace
