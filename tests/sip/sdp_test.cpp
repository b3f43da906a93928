#include "sip/sdp.h"

#include <gtest/gtest.h>

namespace {

const char Offer[] = "v=0\r\n"
                     "o=alice 2890844526 2890844527 IN IP4 192.0.2.10\r\n"
                     "s=Talk\r\n"
                     "c=IN IP4 192.0.2.10\r\n"
                     "t=0 0\r\n"
                     "a=sendonly\r\n"
                     "m=audio 49170 RTP/AVP 0 18 101\r\n"
                     "a=rtpmap:18 G729/8000\r\n"
                     "a=fmtp:18 annexb=no\r\n"
                     "a=rtpmap:101 telephone-event/8000\r\n"
                     "a=fmtp:101 0-15\r\n"
                     "a=ptime:20\r\n"
                     "a=x-unknown:keep me\r\n"
                     "a=recvonly\r\n"
                     "m=video 51372 RTP/AVP 96\r\n"
                     "c=IN IP4 192.0.2.11\r\n"
                     "a=rtpmap:96 H263-1998/90000\r\n";

SDPSessionDescription DecodeOk(const std::string& text) {
  SDPSessionDescription sdp;
  EXPECT_TRUE(sdp.Decode(text)) << text;
  return sdp;
}

}  // namespace

TEST(SDP, DecodesSessionMediaAndFormats) {
  SDPSessionDescription sdp = DecodeOk(Offer);
  EXPECT_EQ(sdp.GetOwnerSessionId().str(), "2890844526");
  EXPECT_EQ(sdp.GetOwnerVersion().str(), "2890844527");
  EXPECT_EQ(sdp.GetSessionName().str(), "Talk");
  ASSERT_EQ(sdp.GetMediaDescriptions().size(), 2u);

  const SDPMediaDescription* audio = sdp.GetMediaDescription(SDPMediaDescription::Audio);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->GetTransportAddress().str(), "udp$192.0.2.10:49170");
  EXPECT_EQ(audio->GetTransport().str(), "RTP/AVP");
  EXPECT_EQ(audio->GetPacketTime(), 20u);
  ASSERT_EQ(audio->GetSDPMediaFormats().size(), 3u);
  const SDPMediaFormat* pcmu = audio->FindFormat(0);
  ASSERT_NE(pcmu, nullptr);
  EXPECT_EQ(pcmu->GetEncodingName().str(), "PCMU");  // static payload type without rtpmap
  EXPECT_EQ(pcmu->GetClockRate(), 8000u);
  EXPECT_EQ(audio->FindFormat(18)->GetFMTP().str(), "annexb=no");
  const SDPMediaFormat* events = audio->FindFormat(101);
  ASSERT_NE(events, nullptr);
  EXPECT_TRUE(events->IsTelephoneEvent());
  EXPECT_EQ(events->GetNTEString().str(), "0-15");
  EXPECT_TRUE(events->HasNamedEvent(15));
  EXPECT_FALSE(events->HasNamedEvent(16));

  const SDPMediaDescription* video = sdp.GetMediaDescription(SDPMediaDescription::Video);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->GetTransportAddress().str(), "udp$192.0.2.11:51372");
  EXPECT_EQ(video->FindFormat(96)->GetClockRate(), 90000u);
  EXPECT_EQ(sdp.GetMediaDescription(SDPMediaDescription::Image), nullptr);
}

TEST(SDP, DirectionFallsBackToTheSessionLevel) {
  SDPSessionDescription sdp = DecodeOk(Offer);
  EXPECT_EQ(sdp.GetDirection(1), SDPMediaDescription::RecvOnly);  // media's own attribute
  EXPECT_EQ(sdp.GetDirection(2), SDPMediaDescription::SendOnly);  // video has none
  EXPECT_EQ(sdp.GetDirection(3), SDPMediaDescription::SendOnly);  // no image media
  SDPSessionDescription plain = DecodeOk("v=0\r\nm=audio 1 RTP/AVP 0\r\n");
  EXPECT_EQ(plain.GetDirection(1), SDPMediaDescription::Undefined);
}

TEST(SDP, MulticastSuffixesAndMissingOriginPrintStably) {
  SDPSessionDescription sdp = DecodeOk(
      "v=0\r\nc=IN IP6 ff15::101/3\r\nm=audio 5000 RTP/AVP 0\r\nc=IN IP4 224.2.1.1/127\r\n");
  EXPECT_EQ(sdp.GetDefaultConnectAddress().GetHost().str(), "[ff15::101]");
  EXPECT_EQ(sdp.GetMediaDescriptions()[0].GetTransportAddress().str(), "udp$224.2.1.1:5000");
  PString text = sdp.Encode();
  EXPECT_NE(text.Find("o=- 0 0 IN IP4 0.0.0.0\r\n"), P_MAX_INDEX);
  SDPSessionDescription again = DecodeOk(text.str());
  EXPECT_EQ(again.Encode(), text);

  // An fmtp line before the rtpmap that names the format as telephone events.
  SDPSessionDescription late = DecodeOk(
      "v=0\nm=audio 1 RTP/AVP 101\na=fmtp:101 0-11,x\na=rtpmap:101 telephone-event/8000\n");
  EXPECT_EQ(late.GetMediaDescriptions()[0].FindFormat(101)->GetFMTP().str(), "0-11");
}

TEST(SDP, EncodeDecodeRoundTrip) {
  SDPSessionDescription sdp = DecodeOk(Offer);
  PString text = sdp.Encode();
  SDPSessionDescription again = DecodeOk(text.str());
  EXPECT_EQ(again.Encode(), text);
  EXPECT_TRUE(again.HasSameOwnerVersion(sdp));
  EXPECT_NE(text.Find("a=x-unknown:keep me\r\n"), P_MAX_INDEX);
  EXPECT_NE(text.Find("a=fmtp:101 0-15\r\n"), P_MAX_INDEX);
}

TEST(SDP, BuildsAnOfferOnAnAddress) {
  SDPSessionDescription sdp(OpalTransportAddress("udp$192.0.2.30:5060"));
  SDPMediaDescription audio(OpalTransportAddress("udp$192.0.2.30:8000"),
                            SDPMediaDescription::Audio);
  audio.AddSDPMediaFormat(SDPMediaFormat(8, "PCMA"));
  audio.AddSDPMediaFormat(SDPMediaFormat("0-15", 101));
  audio.SetDirection(SDPMediaDescription::SendOnly);
  sdp.AddMediaDescription(audio);
  std::string text = sdp.Encode().str();
  EXPECT_NE(text.find("\r\nc=IN IP4 192.0.2.30\r\n"), std::string::npos);
  EXPECT_NE(text.find(" IN IP4 192.0.2.30\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=audio 8000 RTP/AVP 8 101\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("a=sendonly\r\n"), std::string::npos);
  SDPSessionDescription back = DecodeOk(text);
  EXPECT_TRUE(back.HasSameOwnerVersion(sdp));
  EXPECT_EQ(back.GetDirection(1), SDPMediaDescription::SendOnly);

  SDPSessionDescription later = sdp;
  later.SetOwnerVersion("1");
  EXPECT_FALSE(later.HasSameOwnerVersion(sdp));
}

TEST(SDP, NamedEventStrings) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0-15", "0-15"},
      {"0-11,12-15", "0-15"},
      {"0-15,66", "0-15,66"},
      {"70-72, 3", "3,70-72"},
      {"255", "255"},
      {"256", ""},
      {"9-2", ""},
      {"x,1", "1"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SDPMediaFormat(c.in, 101).GetNTEString().str(), c.out) << c.in;
}

TEST(SDP, RefusesMalformedDescriptions) {
  const char* bad[] = {
      "",
      "o=- 1 1 IN IP4 1.2.3.4\r\n",  // no v= first
      "v=1\r\n",                     // other version
      "v=0\r\nnot a line\r\n",
      "v=0\r\no=short\r\n",
      "v=0\r\nc=IN IP4\r\n",
      "v=0\r\nc=XX IP4 1.2.3.4\r\n",
      "v=0\r\nm=audio\r\n",
      "v=0\r\nm=audio 99999 RTP/AVP 0\r\n",
      "v=0\r\nm=audio 1 RTP/AVP 0\r\na=rtpmap:0\r\n",
      "v=0\r\nm=audio 1 RTP/AVP 0\r\na=rtpmap:0 PCMU/fast\r\n",
      "v=0\r\nm=audio 1 RTP/AVP 0\r\na=rtpmap:300 X/8000\r\n",
  };
  for (const char* text : bad) {
    SDPSessionDescription sdp(OpalTransportAddress("udp$192.0.2.1:5060"));
    PString before = sdp.Encode();
    EXPECT_FALSE(sdp.Decode(text)) << text;
    EXPECT_EQ(sdp.Encode(), before) << text;
  }
  std::string many = "v=0\r\n";
  for (size_t i = 0; i <= SDPSessionDescription::MaxMediaDescriptions; ++i)
    many += "m=audio 1 RTP/AVP 0\r\n";
  SDPSessionDescription sdp;
  EXPECT_FALSE(sdp.Decode(many));
  // An rtpmap for a payload type that is not on the media line is ignored, not an error.
  EXPECT_TRUE(sdp.Decode("v=0\nm=audio 1 RTP/AVP 0\na=rtpmap:8 PCMA/8000\n"));
}
