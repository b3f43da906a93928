// Requests outside calls sent by a raw UDP peer to the endpoint's listener: the answer to every
// method, where the answer goes (Via with and without rport), message-waiting NOTIFY bodies,
// subscription state and MESSAGE senders.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "opal/manager.h"
#include "sip/raw_sip_peer.h"
#include "sip/sipep.h"
#include "sip/sipinfo.h"
#include "support/wait.h"

namespace {

using siptest::RawSipPeer;
using talvox::test::WaitUntil;

class TestEndPoint : public SIPEndPoint {
public:
  explicit TestEndPoint(OpalManager& manager) : SIPEndPoint(manager) {}

  OpalConnection* CreateConnection(OpalCall&, const PString&, void*, const SIPURL&, OpalTransport*,
                                   SIP_PDU*) override {
    ++created;
    return nullptr;
  }
  void OnMWIReceived(const PString& host, const PString& user, int type,
                     const PString& messages) override {
    Add("mwi " + host.str() + " " + user.str() + " " + std::to_string(type) + " " + messages.str());
  }
  void OnMessageReceived(const SIPURL& from, const PString& body) override {
    Add("message " + from.AsQuotedString().str() + " " + body.str());
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  std::atomic<int> created{0};

private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

class EndpointHandlingTest : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new TestEndPoint(manager);
    ep = PSafePtr<TestEndPoint>(endpoint, PSafeReference);
    listenPort = talvox::test::FreeUdpPort();
    ASSERT_TRUE(endpoint->StartListener(OpalTransportAddress("udp$127.0.0.1", listenPort)));
  }
  void TearDown() override {
    manager.DetachEndPoint(endpoint);
    // Requests still pending (the unregistrations of shut-down) end at their next retransmission
    // on the closed transport; each holds the endpoint until then.
    WaitUntil([&] { return endpoint->GetTransactionCount() == 0; },
              std::chrono::milliseconds(5000));
    ep = nullptr;
  }

  // A request from `peer`; headers may replace the defaults (a header given with an empty value
  // is left out).
  static std::string Request(const std::string& method, const RawSipPeer& peer,
                             const std::string& callID, const std::string& extra = std::string(),
                             const std::string& body = std::string(),
                             const std::string& via = std::string()) {
    std::string text = method + " sip:alice@127.0.0.1 SIP/2.0\r\n";
    text += "Via: " +
            (via.empty() ? "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                               ";branch=z9hG4bK-" + callID
                         : via) +
            "\r\n";
    auto has = [&](const std::string& name) {
      return extra.rfind(name, 0) == 0 || extra.find("\n" + name) != std::string::npos;
    };
    if (!has("From:"))
      text += "From: \"Bob\" <sip:bob@127.0.0.1>;tag=b1\r\n";
    if (!has("To:"))
      text += "To: <sip:alice@127.0.0.1>\r\n";
    text += "Call-ID: " + callID + "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + extra;
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
  }
  // The only answer the peer got, after a wait for it.
  static SIP_PDU AnswerTo(RawSipPeer& peer, size_t index = 0) {
    WaitUntil([&] { return peer.Count(SIP_PDU::NumMethods) > index; },
              std::chrono::milliseconds(3000));
    std::vector<SIP_PDU> answers = peer.Messages(SIP_PDU::NumMethods);
    return answers.size() > index ? answers[index] : SIP_PDU();
  }

  OpalManager manager;
  TestEndPoint* endpoint = nullptr;
  PSafePtr<TestEndPoint> ep;
  WORD listenPort = 0;
};

TEST_F(EndpointHandlingTest, EveryRequestOutsideCallsGetsItsAnswer) {
  struct Case {
    const char* method;
    std::string extra;
    int status;
    const char* allow;  // expected Allow header, "" for none
  } cases[] = {
      {"OPTIONS", "", 200, SIPEndPoint::kAllowedMethods},
      {"REGISTER", "", 405, "INVITE"},
      {"SUBSCRIBE", "Event: presence\r\n", 405, "INVITE"},
      {"BYE", "", 481, ""},
      {"CANCEL", "", 481, ""},
      {"REFER", "Refer-To: <sip:carol@127.0.0.1>\r\n", 481, ""},
      {"INFO", "", 481, ""},
      {"PING", "", 481, ""},
      {"NOTIFY", "Event: presence\r\n", 489, ""},
      {"INVITE", "To: <sip:alice@127.0.0.1>;tag=a1\r\n", 481, ""},
      {"INVITE", "", 404, ""},  // no call leg can be made
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    RawSipPeer peer;
    std::string callID = "call-" + std::to_string(++n);
    peer.SendTo(listenPort, Request(c.method, peer, callID, c.extra));
    SIP_PDU answer = AnswerTo(peer);
    EXPECT_EQ(answer.GetStatusCode(), c.status);
    EXPECT_EQ(answer.GetMIME().GetCallID(), callID);
    EXPECT_EQ(answer.GetMIME().GetAllow(), c.allow);
    // Every answer names us with a To tag (RFC 3261 8.2.6.2).
    EXPECT_NE(answer.GetMIME().GetTo().Find(";tag="), P_MAX_INDEX) << answer.GetMIME().GetTo();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.Received().size(), 1u) << "one answer";
  }
  EXPECT_EQ(endpoint->created, 1) << "only the INVITE without a To tag asks for a call leg";
}

TEST_F(EndpointHandlingTest, UnknownMethodIsNotImplemented) {
  RawSipPeer peer;
  peer.SendTo(listenPort, Request("PUBLISH", peer, "publish-1", "Event: presence\r\n"));
  SIP_PDU answer = AnswerTo(peer);
  EXPECT_EQ(answer.GetStatusCode(), SIP_PDU::Failure_NotImplemented);
  EXPECT_EQ(answer.GetMIME().GetCallID(), "publish-1");
  EXPECT_EQ(answer.GetMIME().GetCSeq(), "1 PUBLISH");
}

TEST_F(EndpointHandlingTest, AckAndStrayResponsesGetNothing) {
  RawSipPeer peer;
  peer.SendTo(listenPort, Request("ACK", peer, "ack-1"));
  peer.SendTo(listenPort,
              "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-none\r\n"
              "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>;tag=2\r\nCall-ID: none-1\r\n"
              "CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n");
  peer.SendTo(listenPort, Request("OPTIONS", peer, "after-1"));  // still served afterwards
  SIP_PDU answer = AnswerTo(peer);
  EXPECT_EQ(answer.GetMIME().GetCallID(), "after-1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer.Received().size(), 1u);
}

TEST_F(EndpointHandlingTest, AnswersGoToTheViaAddress) {
  RawSipPeer sender;
  RawSipPeer sentBy;
  // rport asked: back to the address the request came from (RFC 3581).
  sender.SendTo(listenPort, Request("OPTIONS", sender, "via-1", "", "",
                                    "SIP/2.0/UDP 127.0.0.1:" + std::to_string(sentBy.Port()) +
                                        ";rport;branch=z9hG4bK-via-1"));
  EXPECT_EQ(AnswerTo(sender).GetStatusCode(), 200);
  // No rport: to the sent-by port of the Via (RFC 3261 18.2.2).
  sender.SendTo(listenPort, Request("OPTIONS", sender, "via-2", "", "",
                                    "SIP/2.0/UDP 127.0.0.1:" + std::to_string(sentBy.Port()) +
                                        ";branch=z9hG4bK-via-2"));
  SIP_PDU answer = AnswerTo(sentBy);
  EXPECT_EQ(answer.GetMIME().GetCallID(), "via-2");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sender.Received().size(), 1u);
  EXPECT_EQ(sentBy.Received().size(), 1u);
}

TEST_F(EndpointHandlingTest, MessageWaitingNotify) {
  struct Case {
    const char* name;
    std::string body;
    std::string event;  // "" when the hook is not called
  } cases[] = {
      {"voice line", "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n",
       "mwi 127.0.0.1 alice 0 2/8 (0/2)"},
      {"letter case", "messages-waiting: yes\r\nVOICE-MESSAGE: 1/1\r\n",
       "mwi 127.0.0.1 alice 0 1/1"},
      {"fax before voice", "Fax-Message: 1/0\r\nVoice-Message: 3/4\r\n",
       "mwi 127.0.0.1 alice 0 3/4"},
      {"fax only", "Messages-Waiting: yes\r\nFax-Message: 1/2\r\n", "mwi 127.0.0.1 alice 1 1/2"},
      {"no class", "Messages-Waiting: yes\r\n", "mwi 127.0.0.1 alice 0 1/0"},
      {"empty body", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = endpoint->Events().size();
    RawSipPeer peer;
    peer.SendTo(listenPort, Request("NOTIFY", peer, "mwi-" + std::to_string(++n),
                                    "Event: Message-Summary\r\nSubscription-State: active\r\n"
                                    "Content-Type: application/simple-message-summary\r\n",
                                    c.body));
    EXPECT_EQ(AnswerTo(peer).GetStatusCode(), 200);
    // The endpoint answers first and tells the hook after.
    if (!c.event.empty()) {
      ASSERT_TRUE(talvox::test::WaitUntil([&] { return endpoint->Events().size() > before; }));
    }
    std::vector<std::string> events = endpoint->Events();
    if (c.event.empty()) {
      EXPECT_EQ(events.size(), before);
    } else {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back(), c.event);
    }
  }
}

TEST_F(EndpointHandlingTest, NotifyEndsItsSubscription) {
  struct Case {
    const char* state;
    bool removed;
    int expire;
  } cases[] = {
      {"active;expires=600", false, 600},
      {"pending", false, 600},
      {"terminated;reason=timeout", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    RawSipPeer server([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
      if (request.GetMethod() == SIP_PDU::Method_SUBSCRIBE)
        peer.Answer(request, port, 200, "Expires: 3600\r\n");
    });
    EXPECT_FALSE(endpoint->MWIUnsubscribe(server.HostPort(), "alice"))
        << "not in force: nothing sent";
    ASSERT_TRUE(endpoint->MWISubscribe(server.HostPort(), "alice", 0));
    ASSERT_TRUE(WaitUntil([&] { return server.Count(SIP_PDU::Method_SUBSCRIBE) == 1; }));
    EXPECT_EQ(server.Messages(SIP_PDU::Method_SUBSCRIBE)[0].GetMIME().GetExpires(), 3600u)
        << "notifier time-to-live";
    std::string callID = server.Messages(SIP_PDU::Method_SUBSCRIBE)[0].GetMIME().GetCallID().str();
    PSafePtr<SIPInfo> record = endpoint->GetRegistrations().FindSIPInfoByUrl(
        "alice@" + server.HostPort(), SIP_PDU::Method_SUBSCRIBE, FALSE);
    ASSERT_FALSE(record.IsNULL());
    ASSERT_TRUE(WaitUntil([&] { return record->IsRegistered(); }));

    server.SendTo(listenPort, Request("NOTIFY", server, callID,
                                      "Event: message-summary\r\nSubscription-State: " +
                                          std::string(c.state) + "\r\nExpires: 600\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return server.Count(SIP_PDU::NumMethods) == 1; }));
    EXPECT_EQ(server.Messages(SIP_PDU::NumMethods)[0].GetStatusCode(), 200);
    bool inList =
        !endpoint->GetRegistrations()
             .FindSIPInfoByUrl("alice@" + server.HostPort(), SIP_PDU::Method_SUBSCRIBE, FALSE)
             .IsNULL();
    EXPECT_EQ(inList, !c.removed);
    if (!c.removed) {
      EXPECT_EQ(record->GetExpire(), c.expire);
    }
    // Next case from a clean list.
    endpoint->GetRegistrations().Remove(record);
  }
}

TEST_F(EndpointHandlingTest, MessageSenderAndAnswer) {
  struct Case {
    std::string from;
    std::string event;
  } cases[] = {
      {"From: \"Bob Smith\" <sip:bob@127.0.0.1>;tag=x9\r\n",
       "message \"Bob Smith\" <sip:bob@127.0.0.1> hello"},
      {"From: <sip:carol@127.0.0.1>;tag=c2\r\n", "message <sip:carol@127.0.0.1> hello"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    RawSipPeer peer;
    size_t before = endpoint->Events().size();
    peer.SendTo(listenPort, Request("MESSAGE", peer, "msg-" + std::to_string(++n),
                                    c.from + "Content-Type: text/plain\r\n", "hello"));
    SIP_PDU answer = AnswerTo(peer);
    EXPECT_EQ(answer.GetStatusCode(), 200);
    EXPECT_EQ(SIPURL(answer.GetMIME().GetContact()).GetUserName(), "alice");
    EXPECT_EQ(SIPURL(answer.GetMIME().GetContact()).GetPort(), listenPort);
    ASSERT_EQ(endpoint->Events().size(), before + 1);
    EXPECT_EQ(endpoint->Events().back(), c.event);
  }
}

// A From header cut inside its brackets does not come off the network (the message would not
// parse); handed over directly it still names its sender.
TEST_F(EndpointHandlingTest, MessageFromCutInsideTheBrackets) {
  SIP_PDU request;
  ASSERT_TRUE(request.Parse(PString(
      "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-m\r\n"
      "From: <sip:dave@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: m-1\r\nCSeq: 1 "
      "MESSAGE\r\n"
      "Content-Length: 2\r\n\r\nhi")));
  request.GetMIME().SetFrom("<sip:dave@127.0.0.1;tag=cut");
  OpalTransportUDP transport(*endpoint);
  endpoint->OnReceivedMESSAGE(transport, request);
  ASSERT_EQ(endpoint->Events().size(), 1u);
  EXPECT_EQ(endpoint->Events()[0], "message <sip:dave@127.0.0.1> hi");
}

}  // namespace
