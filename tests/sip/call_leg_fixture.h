// A SIP endpoint with a test party on loopback, and a raw SIP peer as the far end of its call
// legs: requests of the far end are written by hand, answers to the leg's requests come from a
// script the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "ptlib/ptrace.h"
#include "sip/call_party.h"
#include "sip/raw_sip_peer.h"
#include "sip/sdp.h"
#include "support/wait.h"

namespace siptest {

using talvox::test::WaitUntil;

class CallLegFixture : public ::testing::Test {
protected:
  // Answers of the peer to requests of the leg, by method name: a status code (0: none).
  std::map<std::string, int> answers{{"BYE", 200}, {"INFO", 200}, {"CANCEL", 200}};
  std::mutex answersMutex;

  void SetUp() override {
    // SIPTEST_TRACE=<level> traces the leg into SIPTEST_TRACE_FILE, else /tmp/siptest_trace.txt.
    if (getenv("SIPTEST_TRACE") != nullptr)
      PTrace::Initialise(unsigned(atoi(getenv("SIPTEST_TRACE"))),
                         getenv("SIPTEST_TRACE_FILE") != nullptr ? getenv("SIPTEST_TRACE_FILE")
                                                                 : "/tmp/siptest_trace.txt");
    manager.AddRouteEntry("t:.* = sip:<da>");
    manager.AddRouteEntry("sip:.* = t:<da>");
    party = new TestPartyEndPoint(manager, FormatList({"G.711-uLaw-64k", "G.711-ALaw-64k"}));
    endpoint = new CallLegEndPoint(manager);
    ep = PSafePtr<CallLegEndPoint>(endpoint, PSafeReference);
    listenPort = talvox::test::FreeUdpPort();
    ASSERT_TRUE(endpoint->StartListener(OpalTransportAddress("udp$127.0.0.1", listenPort)));
  }
  void TearDown() override {
    manager.ClearAllCalls();
    manager.DetachEndPoint(endpoint);
    WaitUntil([&] { return endpoint->GetTransactionCount() == 0; },
              std::chrono::milliseconds(5000));
    ep = nullptr;
  }

  void SetAnswer(const std::string& method, int code) {
    std::lock_guard<std::mutex> lock(answersMutex);
    answers[method] = code;
  }
  // The script of the peer: answers the leg's BYE, INFO and CANCEL as set.
  RawSipPeer::Script AnswerScript() {
    return [this](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
      if (pdu.GetMethod() == SIP_PDU::NumMethods || pdu.GetMethod() == SIP_PDU::Method_ACK)
        return;
      int code;
      {
        std::lock_guard<std::mutex> lock(answersMutex);
        auto it = answers.find(SIP_PDU::GetMethodName(pdu.GetMethod()));
        code = it == answers.end() ? 0 : it->second;
      }
      if (code != 0)
        p.Answer(pdu, from, code);
    };
  }

  static std::string Offer(WORD rtpPort, const std::string& lines = std::string()) {
    return "v=0\r\no=bob 1000 1000 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " +
           std::to_string(rtpPort) +
           " RTP/AVP 0 8 96\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
           "a=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n" +
           lines;
  }

  // A request of the far end ("Bob", tag "bobtag") to the endpoint's listener. toTag empty: no
  // To tag.
  std::string Request(const std::string& method, const RawSipPeer& peer, const std::string& callID,
                      unsigned cseq, const std::string& toTag = std::string(),
                      const std::string& body = std::string(),
                      const std::string& contentType = "application/sdp",
                      const std::string& fromTag = "bobtag",
                      const std::string& branch = std::string()) const {
    std::string uri = "sip:alice@127.0.0.1:" + std::to_string(listenPort);
    std::string text = method + " " + uri + " SIP/2.0\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) + ";branch=z9hG4bK" +
            (branch.empty() ? callID + "-" + std::to_string(cseq) + method : branch) + ";rport\r\n";
    text += "From: \"Bob\" <sip:bob@127.0.0.1:" + std::to_string(peer.Port()) + ">;tag=" + fromTag +
            "\r\n";
    text += "To: <" + uri + ">" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n";
    text += "Call-ID: " + callID + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    text += "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer.Port()) + ">\r\n";
    text += "Max-Forwards: 70\r\n";
    if (!body.empty())
      text += "Content-Type: " + contentType + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
  }

  // The responses of the peer with the code (in arrival order).
  static std::vector<SIP_PDU> Responses(RawSipPeer& peer, int code) {
    std::vector<SIP_PDU> out;
    for (SIP_PDU& pdu : peer.Messages(SIP_PDU::NumMethods))
      if (pdu.GetStatusCode() == code)
        out.push_back(pdu);
    return out;
  }
  static size_t ResponseCount(RawSipPeer& peer, int code, const char* method = nullptr) {
    size_t n = 0;
    for (SIP_PDU& pdu : Responses(peer, code))
      if (method == nullptr || pdu.GetMIME().GetCSeq().Find(method) != P_MAX_INDEX)
        ++n;
    return n;
  }
  // The To tag of the leg, from its first answer above 100.
  static std::string LegTag(RawSipPeer& peer) {
    for (SIP_PDU& pdu : peer.Messages(SIP_PDU::NumMethods)) {
      PString to = pdu.GetMIME().GetTo();
      PINDEX at = to.Find(";tag=");
      if (at != P_MAX_INDEX)
        return to.Mid(at + 5).str();
    }
    return std::string();
  }

  // An incoming call from the peer, ringing at the test party (180 seen). The call's Call-ID.
  std::string Ringing(RawSipPeer& peer, WORD rtpPort, const std::string& callID = "call-1") {
    peer.SendTo(listenPort, Request("INVITE", peer, callID, 1, "", Offer(rtpPort)));
    EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 180) > 0; }));
    return callID;
  }
  // Rings and answers at the party: the leg's 200 is out.
  std::string Answered(RawSipPeer& peer, WORD rtpPort, const std::string& callID = "call-1") {
    Ringing(peer, rtpPort, callID);
    PSafePtr<TestPartyConnection> p = party->Party();
    EXPECT_FALSE(p.IsNULL());
    if (!p.IsNULL())
      p->SetConnected();
    EXPECT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "INVITE") > 0; }));
    return callID;
  }
  void Ack(RawSipPeer& peer, const std::string& callID, unsigned cseq = 1) {
    peer.SendTo(listenPort, Request("ACK", peer, callID, cseq, LegTag(peer), "", "", "bobtag",
                                    "ack-" + std::to_string(cseq)));
  }
  // Clears every call (while the peer still answers the BYE) and waits until all is gone.
  bool HangUp() {
    manager.ClearAllCalls();
    return AllGone();
  }
  // Waits until no leg and no call is left.
  bool AllGone() {
    return WaitUntil(
        [&] { return endpoint->GetConnectionCount() == 0 && manager.GetActiveCallCount() == 0; });
  }

  OpalManager manager;
  TestPartyEndPoint* party = nullptr;
  CallLegEndPoint* endpoint = nullptr;
  PSafePtr<CallLegEndPoint> ep;
  WORD listenPort = 0;
};

}  // namespace siptest
