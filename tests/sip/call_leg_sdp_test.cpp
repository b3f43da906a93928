// Offer and answer on an incoming call: what the 200 answers to each kind of offer, which
// streams a direction lets open, a line in the answer for every offered line (an image line
// declined), the leg's image transport, an INVITE without an offer (ours goes in the 200, the
// answer comes in the ACK), and offers that cannot be answered or read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/call_leg_fixture.h"

namespace {

using siptest::CallLegFixture;
using siptest::RawSipPeer;
using siptest::TestPartyConnection;
using siptest::UdpCounter;
using talvox::test::WaitUntil;

class CallLegSdpTest : public CallLegFixture {
protected:
  static std::string Description(WORD port, const std::string& media) {
    return "v=0\r\no=bob 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=audio " +
           std::to_string(port) + " RTP/AVP " + media;
  }
  // Rings with the offer and answers at the party; the final answer the peer got.
  SIP_PDU Answer(RawSipPeer& peer, const std::string& callID, const std::string& offer,
                 const std::string& contentType = "application/sdp") {
    peer.SendTo(listenPort, Request("INVITE", peer, callID, 1, "", offer, contentType));
    auto final = [&] {
      for (SIP_PDU& r : peer.Messages(SIP_PDU::NumMethods))
        if (r.GetStatusCode() >= 200)
          return true;
      return false;
    };
    WaitUntil([&] { return ResponseCount(peer, 180) > 0 || final(); });
    PSafePtr<TestPartyConnection> p = party->Party();
    if (!p.IsNULL() && !final())
      p->SetConnected();
    WaitUntil(final);
    for (SIP_PDU& r : peer.Messages(SIP_PDU::NumMethods))
      if (r.GetStatusCode() >= 200)
        return r;
    return SIP_PDU();
  }
};

TEST_F(CallLegSdpTest, AnswerFollowsTheOffer) {
  const struct {
    const char* name;
    std::string media;    // the m= line's formats and the attributes after it
    int status;           // of the final answer
    const char* formats;  // payload types of the answer's audio line
    const char* direction;
    bool partySends, partyReceives;
  } rows[] = {
      {"telephone-event on 96", "0 96\r\na=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n",
       200, "0 96", "", true, true},
      {"no telephone-event", "8\r\n", 200, "8", "", true, true},
      {"far end only receives", "0\r\na=recvonly\r\n", 200, "0", "sendonly", true, false},
      {"far end only sends", "0\r\na=sendonly\r\n", 200, "0", "recvonly", false, true},
      {"inactive", "0\r\na=inactive\r\n", 415, "", "", false, false},
      {"nothing we know", "98\r\na=rtpmap:98 opus/48000/2\r\n", 415, "", "", false, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawSipPeer peer(AnswerScript());
    UdpCounter rtp;
    SIP_PDU answer = Answer(peer, "sdp-" + std::to_string(++n), Description(rtp.Port(), row.media));
    ASSERT_EQ(answer.GetStatusCode(), row.status);
    if (row.status == 200) {
      const SDPSessionDescription* sdp = answer.GetSDP();
      ASSERT_NE(sdp, nullptr);
      const SDPMediaDescription* audio = sdp->GetMediaDescription(SDPMediaDescription::Audio);
      ASSERT_NE(audio, nullptr);
      std::string formats;
      for (const SDPMediaFormat& f : audio->GetSDPMediaFormats())
        formats += (formats.empty() ? "" : " ") + std::to_string(f.GetPayloadType());
      EXPECT_EQ(formats, row.formats);
      EXPECT_STREQ(SDPMediaDescription::GetDirectionName(audio->GetDirection()), row.direction);
      PSafePtr<TestPartyConnection> p = party->Party();
      ASSERT_FALSE(p.IsNULL());
      // A party that sends starts reading soon after the answer, later on a loaded machine;
      // one that must not is watched for 300 ms.
      const auto reads =
          row.partySends ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(300);
      EXPECT_EQ(WaitUntil([&] { return p->SourceReads() > 0; }, reads), row.partySends);
      EXPECT_EQ(!p->SinkFormat().IsEmpty(), row.partyReceives);
      p = nullptr;
      EXPECT_TRUE(HangUp());
    } else {
      EXPECT_EQ(ResponseCount(peer, 200), 0u);
      EXPECT_TRUE(AllGone());
      EXPECT_TRUE(endpoint->HasEvent("released EndedByCapabilityExchange"));
    }
    endpoint->ClearEvents();
  }
}

// Every offered line gets its line in the answer, in the offer's place: audio answered, an
// image (fax) line declined on port 0 with its own transport and format, as is a second audio
// line, while a disabled first audio line leaves the answer to the live one after it; the call
// goes on with the audio.
TEST_F(CallLegSdpTest, AnswerHasALineForEveryOfferedLineInItsPlace) {
  const struct {
    const char* name;
    std::vector<const char*> lines;   // the offer's m= lines after the first, "<type> <transport
                                      // formats>"; "audio" is the first line's place
    std::vector<std::string> answer;  // "<type> <port 0 or not> <transport> <formats>"
  } rows[] = {
      {"image after audio",
       {"audio", "image udptl t38"},
       {"audio on RTP/AVP 0 101", "image 0 udptl t38"}},
      {"image before audio",
       {"image udptl t38", "audio"},
       {"image 0 udptl t38", "audio on RTP/AVP 0 101"}},
      {"a second audio line",
       {"audio", "audio RTP/AVP 8"},
       {"audio on RTP/AVP 0 101", "audio 0 RTP/AVP 8"}},
      // The first audio line disabled: the live one after it is answered (RFC 3264 6).
      {"first audio line on port 0",
       {"audio-off", "audio", "audio RTP/AVP 8"},
       {"audio 0 RTP/AVP 8", "audio on RTP/AVP 0 101", "audio 0 RTP/AVP 8"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawSipPeer peer(AnswerScript());
    UdpCounter rtp;
    std::string offer =
        "v=0\r\no=bob 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    for (const char* line : row.lines) {
      if (std::string(line) == "audio-off") {
        offer += "m=audio 0 RTP/AVP 8\r\n";
        continue;
      }
      if (std::string(line) == "audio") {
        offer += "m=audio " + std::to_string(rtp.Port()) +
                 " RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n";
        continue;
      }
      std::string text = line;
      const size_t blank = text.find(' ');
      offer += "m=" + text.substr(0, blank) + " " + std::to_string(rtp.Port() + 2) +
               text.substr(blank) + "\r\n";
      if (text.rfind("image", 0) == 0)
        offer += "a=T38FaxVersion:0\r\na=T38FaxRateManagement:transferredTCF\r\n";
    }
    SIP_PDU answer = Answer(peer, "lines-" + std::to_string(++n), offer);
    ASSERT_EQ(answer.GetStatusCode(), 200);
    ASSERT_NE(answer.GetSDP(), nullptr);
    std::vector<std::string> lines;
    for (const SDPMediaDescription& md : answer.GetSDP()->GetMediaDescriptions()) {
      std::string line = md.GetMediaTypeName().str() + " " +
                         (md.GetPort() == 0 ? std::string("0") : std::string("on")) + " " +
                         md.GetTransport().str();
      for (const SDPMediaFormat& f : md.GetSDPMediaFormats())
        line += " " + std::to_string(f.GetPayloadType());
      for (const std::string& f : md.GetOtherFormats())
        line += " " + f;
      lines.push_back(line);
    }
    EXPECT_EQ(lines, row.answer) << answer.GetEntityBody();
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    EXPECT_GE(leg->GetPhase(), OpalConnection::ConnectedPhase);
    leg = nullptr;
    EXPECT_TRUE(HangUp());
  }
}

// An image line's transport: one per leg, on the interface the call's signalling uses.
TEST_F(CallLegSdpTest, ImageTransportIsTheLegsOwnOnItsSignallingInterface) {
  RawSipPeer peer(AnswerScript());
  UdpCounter rtp;
  Ringing(peer, rtp.Port());
  PSafePtr<SIPConnection> leg = endpoint->Leg();
  ASSERT_FALSE(leg.IsNULL());
  PSafePtr<OpalTransport> image = leg->GetImageTransport();
  ASSERT_FALSE(image.IsNULL());
  EXPECT_TRUE(leg->GetImageTransport() == image);
  ASSERT_TRUE(image->SetRemoteAddress(OpalTransportAddress("udp$127.0.0.1", rtp.Port())));
  ASSERT_TRUE(image->Connect());
  PIPSocket::Address ip, signallingIp;
  WORD port = 0;
  ASSERT_TRUE(image->GetLocalAddress().GetIpAndPort(ip, port));
  ASSERT_TRUE(leg->GetTransport()->GetLocalAddress().GetIpAddress(signallingIp));
  EXPECT_EQ(ip, signallingIp);
  EXPECT_NE(port, listenPort);
  image = nullptr;
  leg = nullptr;
  EXPECT_TRUE(HangUp());
}

TEST_F(CallLegSdpTest, InviteWithoutOfferGetsOursAndTheAnswerComesInTheAck) {
  RawSipPeer peer(AnswerScript());
  UdpCounter rtp;
  SIP_PDU ok = Answer(peer, "no-offer", "", "");
  ASSERT_EQ(ok.GetStatusCode(), 200);
  const SDPSessionDescription* offer = ok.GetSDP();
  ASSERT_NE(offer, nullptr);
  const SDPMediaDescription* audio = offer->GetMediaDescription(SDPMediaDescription::Audio);
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(audio->GetSDPMediaFormats().size(), 3u);  // PCMU, PCMA, telephone-event 101
  EXPECT_NE(audio->FindFormat(101), nullptr);
  EXPECT_EQ(offer->GetMediaDescription(SDPMediaDescription::Video), nullptr);

  std::string answer = Description(rtp.Port(), "8\r\n");
  peer.SendTo(listenPort, Request("ACK", peer, "no-offer", 1, LegTag(peer), answer,
                                  "application/sdp", "bobtag", "ack-no-offer"));
  EXPECT_TRUE(WaitUntil([&] { return rtp.Count() > 3; }));
  PSafePtr<TestPartyConnection> p = party->Party();
  ASSERT_FALSE(p.IsNULL());
  EXPECT_TRUE(WaitUntil([&] { return p->SinkFormat() == "G.711-ALaw-64k"; }));
  p = nullptr;
  EXPECT_TRUE(HangUp());
}

TEST_F(CallLegSdpTest, UnreadableOrUnusableOfferEndsTheCall) {
  const struct {
    const char* name;
    std::string body;
    int status;
  } rows[] = {
      {"not a description", "this is not SDP\r\n", 400},
      {"payload type beyond 127",
       Description(4000, "0 130\r\na=rtpmap:130 telephone-event/8000\r\n"), 400},
      {"audio on port 0", Description(0, "0\r\n"), 415},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawSipPeer peer(AnswerScript());
    SIP_PDU answer = Answer(peer, "bad-sdp-" + std::to_string(++n), row.body);
    EXPECT_EQ(answer.GetStatusCode(), row.status);
    EXPECT_TRUE(AllGone());
    // One final answer only: the release sends nothing more.
    size_t finals = 0;
    for (SIP_PDU& r : peer.Messages(SIP_PDU::NumMethods))
      finals += r.GetStatusCode() >= 200 ? 1 : 0;
    EXPECT_EQ(finals, 1u);
  }
}

}  // namespace
