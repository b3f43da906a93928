// Registration against sipp as a scripted registrar (tests/interop/sipp/registrar_*.xml), for
// what a real registrar does not do on demand: going silent after the first 200 OK, answering
// 423 with a chosen Min-Expires, repeating the same digest nonce.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interop/support/sipp_peer.h"
#include "opal/manager.h"
#include "sip/recording_endpoint.h"
#include "sip/sipep.h"
#include "sip/sipinfo.h"
#include "support/free_ports.h"
#include "support/wait.h"

namespace {

using talvox::test::WaitUntil;

class TestEndPoint : public siptest::RecordingEndPoint {
public:
  using RecordingEndPoint::RecordingEndPoint;

  void OnMWIReceived(const PString& host, const PString& user, int type,
                     const PString& messages) override {
    Add("mwi " + host.str() + " " + user.str() + " " + std::to_string(type) + " " + messages.str());
  }
};

class SippRegistrarTest : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new TestEndPoint(manager);
    ep = PSafePtr<TestEndPoint>(endpoint, PSafeReference);
    endpoint->SetRegistrarTimeToLive(PTimeInterval(0, 60));
    ASSERT_TRUE(endpoint->StartListener(
        OpalTransportAddress("udp$127.0.0.1", WORD(talvox::test::FreeUdpPort()))));
  }
  void TearDown() override {
    manager.DetachEndPoint(endpoint);
    // What shut-down left pending ends at its next retransmission; it holds the endpoint.
    WaitUntil([&] { return endpoint->GetTransactionCount() == 0; }, std::chrono::seconds(5));
    ep = nullptr;
  }

  OpalManager manager;
  TestEndPoint* endpoint = nullptr;
  PSafePtr<TestEndPoint> ep;
};

// The refresh finds nobody: it fails as a time-out, the owner hears it once, the registration
// stops counting and no further REGISTER follows (sipp ends after 8 s without one).
TEST_F(SippRegistrarTest, SilentRegistrarLosesTheRegistration) {
  interop::SippPeer sipp;
  std::string error;
  ASSERT_TRUE(sipp.Start(interop::SippPeer::Scenario("registrar_silent.xml"),
                         {"-key", "granted", "5"}, error))
      << error;
  endpoint->SetNonInviteTimeout(PTimeInterval(0, 4));

  ASSERT_TRUE(endpoint->Register(PString(sipp.HostPort()), "alice", "alice", "secret", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; },
                        std::chrono::seconds(5)))
      << sipp.Errors();
  ASSERT_TRUE(WaitUntil([&] { return endpoint->Events().size() == 2; }, std::chrono::seconds(25)))
      << sipp.Errors();
  EXPECT_EQ(endpoint->Events()[1], "failed 127.0.0.1 alice 408 1");
  EXPECT_EQ(endpoint->GetRegistrations().GetRegistrationsCount(), 0u);
  EXPECT_TRUE(
      WaitUntil([&] { return endpoint->GetRegistrations().IsEmpty(); }, std::chrono::seconds(15)));

  ASSERT_EQ(sipp.WaitForEnd(std::chrono::seconds(30)), 0) << sipp.Errors();
  std::vector<SIP_PDU> received = sipp.Received();
  std::set<unsigned> cseqs;
  for (const SIP_PDU& r : received) {
    EXPECT_EQ(r.GetMethod(), SIP_PDU::Method_REGISTER);
    cseqs.insert(r.GetMIME().GetCSeqIndex());
  }
  EXPECT_EQ(cseqs.size(), 2u) << "the registration and one refresh (with retransmissions)";
  EXPECT_GE(received.size(), 3u) << "the refresh was retransmitted";
  EXPECT_EQ(endpoint->Events().size(), 2u);
}

TEST_F(SippRegistrarTest, IntervalTooBrief) {
  struct Case {
    const char* minExpires;
    std::vector<unsigned> expires;  // of the REGISTERs sipp gets
    const char* event;
  } cases[] = {
      {"120", {60, 120, 0}, "registered 127.0.0.1 alice 1"},
      {"60", {60, 120, 0}, "registered 127.0.0.1 alice 1"},  // equal to ours: 60 more
      {"30", {60}, "failed 127.0.0.1 alice 423 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minExpires);
    interop::SippPeer sipp;
    std::string error;
    ASSERT_TRUE(sipp.Start(interop::SippPeer::Scenario("registrar_min_expires.xml"),
                           {"-key", "min_expires", c.minExpires}, error))
        << error;
    size_t before = endpoint->Events().size();
    ASSERT_TRUE(endpoint->Register(PString(sipp.HostPort()), "alice", "alice", "secret", "", 0));
    ASSERT_TRUE(
        WaitUntil([&] { return endpoint->Events().size() == before + 1; }, std::chrono::seconds(5)))
        << sipp.Errors();
    EXPECT_EQ(endpoint->Events().back(), c.event);
    if (c.expires.size() > 1) {
      PSafePtr<SIPInfo> info = endpoint->GetRegistrations().FindSIPInfoByUrl(
          PString("alice@" + sipp.HostPort()), SIP_PDU::Method_REGISTER, FALSE);
      ASSERT_FALSE(info.IsNULL());
      EXPECT_EQ(info->GetExpire(), int(c.expires[1]));
      ASSERT_TRUE(endpoint->Unregister(PString(sipp.HostPort()), "alice"));
      EXPECT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().IsEmpty(); },
                            std::chrono::seconds(5)));
    }
    ASSERT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors();
    std::vector<unsigned> expires;
    for (const SIP_PDU& r : sipp.Received())
      expires.push_back(r.GetMIME().GetExpires());
    EXPECT_EQ(expires, c.expires);
    endpoint->GetRegistrations().RemoveAll();
  }
}

// The same nonce twice: the credentials were wrong, so the second challenge ends the attempt.
TEST_F(SippRegistrarTest, SameNonceTwiceGivesUp) {
  interop::SippPeer sipp;
  std::string error;
  ASSERT_TRUE(sipp.Start(interop::SippPeer::Scenario("registrar_same_nonce.xml"), {}, error))
      << error;
  ASSERT_TRUE(endpoint->Register(PString(sipp.HostPort()), "alice", "alice", "secret", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return !endpoint->Events().empty(); }, std::chrono::seconds(5)))
      << sipp.Errors();
  EXPECT_EQ(endpoint->Events()[0], "failed 127.0.0.1 alice 401 1");
  // sipp checks that the second REGISTER carried digest credentials (its exit status).
  ASSERT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors();
  EXPECT_EQ(sipp.Received().size(), 2u);
  EXPECT_EQ(endpoint->Events().size(), 1u);
}

// sipp as a client outside calls: OPTIONS gets a bare 200, a message-summary NOTIFY reaches the
// message-waiting hook and gets 200, REGISTER gets 405 with Allow, a BYE of no call 481.
TEST_F(SippRegistrarTest, RequestsOutsideCallsFromSipp) {
  const std::string scenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="requests outside calls">
  <send retrans="500"><![CDATA[

      OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]out[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

  ]]></send>
  <recv response="200"/>
  <send retrans="500"><![CDATA[

      NOTIFY sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:voicemail@[local_ip]:[local_port]>;tag=[pid]out[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 2 NOTIFY
      Max-Forwards: 70
      Event: message-summary
      Subscription-State: active
      Content-Type: application/simple-message-summary
      Content-Length: [len]

      Messages-Waiting: yes
      Voice-Message: 2/8 (0/2)
  ]]></send>
  <recv response="200"/>
  <send retrans="500"><![CDATA[

      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[remote_ip]>;tag=[pid]out[call_number]
      To: <sip:sipp@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 3 REGISTER
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Length: 0

  ]]></send>
  <recv response="405">
    <action>
      <ereg regexp="^ *INVITE *$" search_in="hdr" header="Allow:" check_it="true" assign_to="allow"/>
      <log message="allow: [$allow]"/>
    </action>
  </recv>
  <send retrans="500"><![CDATA[

      BYE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]out[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>;tag=none
      Call-ID: [call_id]
      CSeq: 4 BYE
      Max-Forwards: 70
      Content-Length: 0

  ]]></send>
  <recv response="481"/>
</scenario>
)";
  PSafePtr<OpalListener> listener = endpoint->GetListener(0, PSafeReference);
  ASSERT_FALSE(listener.IsNULL());
  std::string target = "127.0.0.1:" + std::to_string(listener->GetLocalAddress().GetPort());
  interop::SippPeer sipp;
  std::string error;
  ASSERT_TRUE(
      sipp.StartText(scenario, {target, "-trace_logs", "-log_file", "/dev/null"}, error, false))
      << error;
  ASSERT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors();
  EXPECT_EQ(endpoint->Events(), std::vector<std::string>{"mwi 127.0.0.1 alice 0 2/8 (0/2)"});
}

}  // namespace
