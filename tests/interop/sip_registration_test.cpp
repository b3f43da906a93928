// Registration with a real registrar: kamailio on loopback with digest authentication from its
// db_text table, in-memory location table, max_expires 60 s and a 423 below min_expires.
#include "interop/support/kamailio_registrar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "opal/manager.h"
#include "opal/transports.h"
#include "sip/recording_endpoint.h"
#include "sip/sipep.h"
#include "sip/sipinfo.h"
#include "support/free_ports.h"
#include "support/wait.h"

namespace {

using talvox::test::WaitUntil;

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class TestEndPoint : public siptest::RecordingEndPoint {
public:
  using RecordingEndPoint::RecordingEndPoint;

  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const std::string& e : Events())
      n += e == text;
    return n;
  }
};

class KamailioRegistration : public ::testing::Test {
protected:
  void StartAll(const interop::KamailioRegistrar::Options& options) {
    std::string error;
    ASSERT_TRUE(registrar.Start(options, error)) << error;
    endpoint = new TestEndPoint(manager);
    ep = PSafePtr<TestEndPoint>(endpoint, PSafeReference);
    ASSERT_TRUE(endpoint->StartListener(
        OpalTransportAddress("udp$127.0.0.1", WORD(talvox::test::FreeUdpPort()))));
    host = registrar.HostPort();
  }
  void TearDown() override {
    if (endpoint != nullptr) {
      manager.DetachEndPoint(endpoint);
      // What shut-down left pending ends at its next retransmission; it holds the endpoint.
      WaitUntil([&] { return endpoint->GetTransactionCount() == 0; }, std::chrono::seconds(5));
    }
    ep = nullptr;
    registrar.Stop();
  }
  // The local port the registration's requests leave from.
  std::string ContactPort(const std::string& user) {
    PSafePtr<SIPInfo> info = endpoint->GetRegistrations().FindSIPInfoByUrl(
        PString(user + "@" + host), SIP_PDU::Method_REGISTER, FALSE);
    if (info.IsNULL() || info->GetTransport().IsNULL())
      return std::string();
    return std::to_string(info->GetTransport()->GetLocalAddress().GetPort());
  }
  // kamailio's log lines for requests of a method from our port.
  size_t Requests(const std::string& method, const std::string& port) {
    return CountOf(registrar.ReadLog(), "REQ " + method + " from 127.0.0.1:" + port + " ");
  }
  bool Bound(const std::string& port) {
    return registrar.DumpLocations().find("127.0.0.1:" + port) != std::string::npos;
  }

  interop::KamailioRegistrar registrar;
  OpalManager manager;
  TestEndPoint* endpoint = nullptr;
  PSafePtr<TestEndPoint> ep;
  std::string host;
};

// One registration through its whole life: challenged and accepted, bound, refreshed before the
// 60 s the registrar grants run out, kept open by OPTIONS keep-alives, removed at shut-down.
TEST_F(KamailioRegistration, RegisterRefreshKeepAliveAndShutDown) {
  ASSERT_NO_FATAL_FAILURE(StartAll({20, 60}));
  endpoint->SetRegistrarTimeToLive(PTimeInterval(0, 60));
  endpoint->SetNATBindingMethod(1);
  endpoint->RunNATBindingEvery(PTimeInterval(0, 5));

  ASSERT_TRUE(endpoint->Register(PString(host), "alice", "alice", "secret", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->Count("registered 127.0.0.1 alice 1") == 1; },
                        std::chrono::seconds(5)))
      << registrar.ReadLog();
  const std::string port = ContactPort("alice");
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(Requests("REGISTER", port), 2u) << "challenged once, then accepted";
  EXPECT_TRUE(Bound(port)) << registrar.DumpLocations();
  EXPECT_EQ(endpoint->GetRegistrations().GetRegistrationsCount(), 1u);
  PSafePtr<SIPInfo> info = endpoint->GetRegistrations().FindSIPInfoByUrl(
      PString("alice@" + host), SIP_PDU::Method_REGISTER, FALSE);
  ASSERT_FALSE(info.IsNULL());
  EXPECT_EQ(info->GetExpire(), 60);
  auto registeredAt = endpoint->TimedEvents()[0].at;

  // The refresh: at 9/10 of 60 s, on a 5 s tick, challenged again and accepted before the
  // binding would lapse.
  ASSERT_TRUE(WaitUntil([&] { return endpoint->Count("registered 127.0.0.1 alice 1") == 2; },
                        std::chrono::seconds(70)))
      << registrar.ReadLog();
  auto refreshedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
                            endpoint->TimedEvents()[1].at - registeredAt)
                            .count();
  RecordProperty("refresh_after_ms", std::to_string(refreshedAfter));
  EXPECT_GE(refreshedAfter, 50000) << "refreshed too early";
  // Due at 54 s and sent on the next 5 s tick (54..59 s); a loaded machine may delay the tick a
  // little. Whether it came in time shows in the binding that outlives its first 60 s below.
  EXPECT_LT(refreshedAfter, 61000) << "refreshed after the binding ran out";
  EXPECT_EQ(Requests("REGISTER", port), 4u);
  EXPECT_EQ(endpoint->Count("registered 127.0.0.1 alice 1"), 2u);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(Bound(port)) << "the binding outlived its first 60 s: " << registrar.DumpLocations();

  // Keep-alives every 5 s reached the registrar from the registration's own port.
  size_t keepAlives = Requests("OPTIONS", port);
  RecordProperty("keep_alives", std::to_string(keepAlives));
  EXPECT_GE(keepAlives, 8u);
  EXPECT_LE(keepAlives, 16u);

  endpoint->ShutDown();
  EXPECT_TRUE(WaitUntil([&] { return !Bound(port); }, std::chrono::seconds(5)))
      << registrar.DumpLocations();
  EXPECT_GE(Requests("REGISTER", port), 5u);
}

TEST_F(KamailioRegistration, WrongPasswordFailsWithoutRetryStorm) {
  ASSERT_NO_FATAL_FAILURE(StartAll({20, 60}));
  ASSERT_TRUE(endpoint->Register(PString(host), "alice", "alice", "not-the-password", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return !endpoint->Events().empty(); }, std::chrono::seconds(5)))
      << registrar.ReadLog();
  std::string event = endpoint->Events()[0];
  EXPECT_TRUE(event == "failed 127.0.0.1 alice 401 1" || event == "failed 127.0.0.1 alice 403 1")
      << event;
  const std::string port = ContactPort("alice");
  size_t sent = Requests("REGISTER", port);
  RecordProperty("registers_sent", std::to_string(sent));
  RecordProperty("failure", event);
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, 11u);
  // Past a refresh tick: nothing more goes out and nothing more is reported.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(Requests("REGISTER", port), sent);
  EXPECT_EQ(endpoint->Events().size(), 1u);
  EXPECT_EQ(endpoint->GetRegistrations().GetRegistrationsCount(), 0u);
  EXPECT_FALSE(Bound(port));
}

// Asking for less than min_expires: 423 with Min-Expires 20, a retry for 20 s (challenged again,
// the credentials having been reset), accepted.
TEST_F(KamailioRegistration, IntervalTooBriefRetriedWithMinExpires) {
  ASSERT_NO_FATAL_FAILURE(StartAll({20, 60}));
  endpoint->SetRegistrarTimeToLive(PTimeInterval(0, 10));
  ASSERT_TRUE(endpoint->Register(PString(host), "bob", "bob", "bobsecret", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return !endpoint->Events().empty(); }, std::chrono::seconds(5)))
      << registrar.ReadLog();
  EXPECT_EQ(endpoint->Events()[0], "registered 127.0.0.1 bob 1");
  const std::string port = ContactPort("bob");
  std::string log = registrar.ReadLog();
  EXPECT_EQ(CountOf(log, "REQ REGISTER from 127.0.0.1:" + port + " ruri=sip:127.0.0.1:" +
                             std::to_string(registrar.GetPort()) + " expires=10"),
            2u)
      << log;
  EXPECT_EQ(CountOf(log, "REQ REGISTER from 127.0.0.1:" + port + " ruri=sip:127.0.0.1:" +
                             std::to_string(registrar.GetPort()) + " expires=20"),
            2u)
      << log;
  PSafePtr<SIPInfo> info = endpoint->GetRegistrations().FindSIPInfoByUrl(
      PString("bob@" + host), SIP_PDU::Method_REGISTER, FALSE);
  ASSERT_FALSE(info.IsNULL());
  // kamailio's registrar raises the 20 s to its own lower bound for a binding (60 s): the
  // record keeps what the 200 granted, which is what the location table holds (its dump shows
  // the seconds left).
  std::string dump = registrar.DumpLocations();
  EXPECT_TRUE(Bound(port)) << dump;
  size_t at = dump.find("Expires: ");
  ASSERT_NE(at, std::string::npos) << dump;
  int left = std::stoi(dump.substr(at + 9));
  EXPECT_GE(info->GetExpire(), left) << dump;
  EXPECT_LE(info->GetExpire(), left + 5) << dump;
}

}  // namespace
