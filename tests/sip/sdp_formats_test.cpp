// The media-format catalogue in session descriptions: what our offers and answers write, what
// a peer's descriptions read as, and that our own text reads back as the formats and numbers
// it was written from.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "opal/mediafmts.h"
#include "sip/sdp.h"

namespace {

const OpalTransportAddress kMedia("udp$192.0.2.1:5004");

// "name/type,name/type" of a format list.
std::string Listed(const OpalMediaFormatList& list) {
  std::ostringstream s;
  for (const OpalMediaFormat& f : list)
    s << (s.tellp() > 0 ? "," : "") << f << '/' << unsigned(f.GetPayloadType());
  return s.str();
}

// One audio line in a whole description, through its text form and back.
SDPMediaDescription ThroughText(const SDPMediaDescription& md) {
  SDPSessionDescription sdp(kMedia);
  sdp.AddMediaDescription(md);
  SDPSessionDescription back;
  EXPECT_TRUE(back.Decode(sdp.Encode()));
  const SDPMediaDescription* audio = back.GetMediaDescription(SDPMediaDescription::Audio);
  return audio != nullptr ? *audio : SDPMediaDescription();
}

// The audio line of a peer's description.
SDPMediaDescription PeerAudio(const std::string& mediaLines) {
  SDPSessionDescription sdp;
  EXPECT_TRUE(sdp.Decode("v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\n"
                         "t=0 0\r\n" +
                         mediaLines))
      << mediaLines;
  const SDPMediaDescription* audio = sdp.GetMediaDescription(SDPMediaDescription::Audio);
  return audio != nullptr ? *audio : SDPMediaDescription();
}

std::string Text(const SDPMediaDescription& md) {
  std::ostringstream s;
  s << md;
  return s.str();
}

OpalMediaFormatList AllCodecs() {
  OpalMediaFormatList list;
  for (const OpalMediaFormat* f : std::initializer_list<const OpalMediaFormat*>{
           &GetOpalG729(), &GetOpalG7231(), &GetOpalGSM0610(), &GetOpalG726_32K(),
           &GetOpalG711_ULAW_64K(), &GetOpalG711_ALAW_64K(), &GetOpalG726_40K(), &GetOpalG726_24K(),
           &GetOpalG726_16K(), &GetOpaliLBC_13k3(), &GetOpaliLBC_15k2(), &GetOpalPCM16(),
           &GetOpalRFC2833()})
    list += *f;
  return list;
}

}  // namespace

// Our offer: every codec with an rtpmap, the placeholders numbered from 96 up around 101,
// telephone events on 101; read back, the same formats on the same numbers.
TEST(SDPFormats, OfferRoundTrip) {
  SDPMediaDescription offer(kMedia, SDPMediaDescription::Audio);
  offer.AddMediaFormats(AllCodecs(), 1, OpalRTPPayloadMap());
  EXPECT_TRUE(offer.AddMediaFormat(GetOpalRFC2833(), OpalRTPPayloadMap()));
  EXPECT_FALSE(offer.AddMediaFormat(GetOpalPCM16(), OpalRTPPayloadMap())) << "not on the wire";

  const std::string text = Text(offer);
  EXPECT_EQ(text.substr(0, text.find("\r\n")),
            "m=audio 5004 RTP/AVP 18 4 3 2 0 8 96 97 98 99 100 101");
  for (const char* line :
       {"a=rtpmap:18 G729/8000\r\n", "a=rtpmap:4 G723/8000\r\n", "a=rtpmap:3 GSM/8000\r\n",
        "a=rtpmap:2 G726-32/8000\r\n", "a=rtpmap:0 PCMU/8000\r\n", "a=rtpmap:8 PCMA/8000\r\n",
        "a=rtpmap:96 G726-40/8000\r\n", "a=rtpmap:97 G726-24/8000\r\n",
        "a=rtpmap:98 G726-16/8000\r\n", "a=rtpmap:99 iLBC/8000\r\na=fmtp:99 mode=30\r\n",
        "a=rtpmap:100 iLBC/8000\r\na=fmtp:100 mode=20\r\n",
        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  EXPECT_EQ(text.find("annexb"), std::string::npos);
  EXPECT_EQ(text.find("ptime"), std::string::npos);

  SDPMediaDescription back = ThroughText(offer);
  EXPECT_EQ(Listed(back.GetMediaFormats(1)),
            "G.729/18,G.723.1/4,GSM-06.10/3,G.726-32k/2,G.711-uLaw-64k/0,G.711-ALaw-64k/8,"
            "G.726-40k/96,G.726-24k/97,G.726-16k/98,iLBC-13k3/99,iLBC-15k2/100");
  OpalRTPPayloadMap map;
  back.CreateRTPMap(1, map);
  EXPECT_EQ(map.GetPayloadType("UserInput/RFC2833"), 101);
  EXPECT_EQ(map.GetPayloadType("iLBC-15k2"), 100);
  const SDPMediaFormat* events = back.FindFormat(101);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->GetMediaFormat(), GetOpalRFC2833());
}

// What a peer's lines read as. Each row: the media lines, then what GetMediaFormats(1) gives.
TEST(SDPFormats, PeerDescriptions) {
  struct {
    const char* what;
    const char* lines;
    const char* formats;
  } rows[] = {
      {"static types without rtpmap", "m=audio 4000 RTP/AVP 0 3 4 8 18 2\r\n",
       "G.711-uLaw-64k/0,GSM-06.10/3,G.723.1/4,G.711-ALaw-64k/8,G.729/18,G.726-32k/2"},
      {"G.726 names on dynamic numbers",
       "m=audio 4000 RTP/AVP 100 101 102 103\r\na=rtpmap:100 G726-16/8000\r\n"
       "a=rtpmap:101 G726-24/8000\r\na=rtpmap:102 g726-32/8000\r\na=rtpmap:103 G726-40/8000\r\n",
       "G.726-16k/100,G.726-24k/101,G.726-32k/102,G.726-40k/103"},
      {"AAL2 bit order is not ours",
       "m=audio 4000 RTP/AVP 97 0\r\na=rtpmap:97 AAL2-G726-32/8000\r\n", "G.711-uLaw-64k/0"},
      {"iLBC modes",
       "m=audio 4000 RTP/AVP 97 98\r\na=rtpmap:97 iLBC/8000\r\na=fmtp:97 mode=20\r\n"
       "a=rtpmap:98 iLBC/8000\r\na=fmtp:98 mode=30\r\n",
       "iLBC-15k2/97,iLBC-13k3/98"},
      {"iLBC without a mode is 30 ms", "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 ILBC/8000\r\n",
       "iLBC-13k3/97"},
      {"iLBC in another mode",
       "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\n"
       "a=fmtp:97 mode=25\r\n",
       ""},
      {"our older name for 20 ms iLBC", "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 iLBC-15k2/8000\r\n",
       "iLBC-15k2/97"},
      {"G.729 with and without Annex B",
       "m=audio 4000 RTP/AVP 18 99\r\na=fmtp:18 annexb=yes\r\na=rtpmap:99 G729/8000\r\n"
       "a=fmtp:99 annexb=no\r\n",
       "G.729/18"},
      {"other clock rates, stereo and unknown codecs",
       "m=audio 4000 RTP/AVP 96 97 98 99 9\r\na=rtpmap:96 PCMU/16000\r\n"
       "a=rtpmap:97 PCMA/8000/2\r\na=rtpmap:98 speex/8000\r\na=rtpmap:99 GSM/8000/1\r\n",
       "GSM-06.10/99"},
      {"two numbers for one format: the first",
       "m=audio 4000 RTP/AVP 98 97\r\na=rtpmap:97 G726-24/8000\r\na=rtpmap:98 G726-24/8000\r\n",
       "G.726-24k/98"},
      {"telephone events belong to no session",
       "m=audio 4000 RTP/AVP 8 96\r\na=rtpmap:96 telephone-event/8000\r\n", "G.711-ALaw-64k/8"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(Listed(PeerAudio(r.lines).GetMediaFormats(1)), r.formats) << r.what;
}

// What we send is packed as the peer asks (its ptime in whole frames, at least one, at most the
// format's maximum), else 20 ms or one frame, whichever is longer: one GSM frame, not the
// format's own two.
TEST(SDPFormats, PacketTimeSetsTheFramesWeSend) {
  struct {
    const char* line;
    const char* ptime;  // the a=ptime line or nothing
    const char* format;
    int frames;
  } rows[] = {
      {"m=audio 4000 RTP/AVP 3\r\n", "", "GSM-06.10", 1},
      {"m=audio 4000 RTP/AVP 3\r\n", "a=ptime:40\r\n", "GSM-06.10", 2},
      {"m=audio 4000 RTP/AVP 3\r\n", "a=ptime:10\r\n", "GSM-06.10", 1},
      {"m=audio 4000 RTP/AVP 3\r\n", "a=ptime:1000\r\n", "GSM-06.10", 7},
      {"m=audio 4000 RTP/AVP 0\r\n", "", "G.711-uLaw-64k", 20},
      {"m=audio 4000 RTP/AVP 0\r\n", "a=ptime:30\r\n", "G.711-uLaw-64k", 30},
      {"m=audio 4000 RTP/AVP 18\r\n", "", "G.729", 2},
      {"m=audio 4000 RTP/AVP 18\r\n", "a=ptime:10\r\n", "G.729", 1},
      {"m=audio 4000 RTP/AVP 4\r\n", "", "G.723.1", 1},
      {"m=audio 4000 RTP/AVP 2\r\n", "", "G.726-32k", 20},
      {"m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\n", "", "iLBC-13k3", 1},
  };
  for (const auto& r : rows) {
    const OpalMediaFormatList formats = PeerAudio(std::string(r.line) + r.ptime).GetMediaFormats(1);
    ASSERT_EQ(formats.GetSize(), 1) << r.line << r.ptime;
    EXPECT_EQ(formats[0].GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()), r.frames)
        << r.format << ' ' << r.ptime;
    EXPECT_EQ(formats[0].GetName(), r.format);
  }
  // The catalogue's own format keeps its default.
  EXPECT_EQ(GetOpalGSM0610().GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()), 2);
}

// Answers reuse the offer's numbers (RFC 3264 6.1), telephone events included; a peer that
// puts a codec on 101 gets it there, with its telephone events on its own number.
TEST(SDPFormats, AnswerUsesTheOffersNumbers) {
  SDPMediaDescription offer =
      PeerAudio("m=audio 4000 RTP/AVP 101 18 100\r\na=rtpmap:101 G726-24/8000\r\n"
                "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\n"
                "a=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-11\r\n");
  OpalRTPPayloadMap map;
  offer.CreateRTPMap(1, map);
  EXPECT_EQ(map.GetPayloadType("G.726-24k"), 101);
  EXPECT_EQ(map.GetPayloadType("UserInput/RFC2833"), 100);

  SDPMediaDescription answer(kMedia, SDPMediaDescription::Audio);
  EXPECT_TRUE(answer.AddMediaFormat(GetOpalG726_24K(), map));
  EXPECT_TRUE(answer.AddMediaFormat(GetOpalG729(), map));
  EXPECT_TRUE(answer.AddMediaFormat(GetOpalRFC2833(), map));
  const std::string text = Text(answer);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "m=audio 5004 RTP/AVP 101 18 100");
  EXPECT_NE(text.find("a=fmtp:18 annexb=no\r\n"), std::string::npos) << "repeated as offered";
  EXPECT_NE(text.find("a=rtpmap:100 telephone-event/8000\r\na=fmtp:100 0-15\r\n"),
            std::string::npos)
      << text;

  SDPMediaDescription back = ThroughText(answer);
  EXPECT_EQ(Listed(back.GetMediaFormats(1)), "G.726-24k/101,G.729/18");

  // An offer with "annexb=yes" (or none) gets no annexb back.
  OpalRTPPayloadMap yes;
  PeerAudio("m=audio 4000 RTP/AVP 18\r\na=fmtp:18 annexb=yes\r\n").CreateRTPMap(1, yes);
  SDPMediaDescription answerYes(kMedia, SDPMediaDescription::Audio);
  answerYes.AddMediaFormat(GetOpalG729(), yes);
  EXPECT_EQ(Text(answerYes).find("annexb"), std::string::npos);
}

// A peer may put its telephone events on 96, the number our dynamic codecs carry as a
// placeholder (a re-offer after such an answer): the events keep 96 whichever is added first,
// and a codec the map does not number takes the next free one.
TEST(SDPFormats, PeerTelephoneEventsOnOurPlaceholder) {
  OpalRTPPayloadMap map;
  PeerAudio("m=audio 4000 RTP/AVP 0 96\r\na=rtpmap:96 telephone-event/8000\r\n"
            "a=fmtp:96 0-15\r\n")
      .CreateRTPMap(1, map);
  ASSERT_EQ(map.GetPayloadType("UserInput/RFC2833"), 96);

  for (bool eventsFirst : {true, false}) {
    SCOPED_TRACE(eventsFirst ? "events first" : "codecs first");
    SDPMediaDescription offer(kMedia, SDPMediaDescription::Audio);
    if (eventsFirst) {
      EXPECT_TRUE(offer.AddMediaFormat(GetOpalRFC2833(), map));
    }
    EXPECT_TRUE(offer.AddMediaFormat(GetOpalG711_ULAW_64K(), map));
    EXPECT_TRUE(offer.AddMediaFormat(GetOpalG726_24K(), map));
    if (!eventsFirst) {
      EXPECT_TRUE(offer.AddMediaFormat(GetOpalRFC2833(), map));
    }

    OpalRTPPayloadMap back;
    ThroughText(offer).CreateRTPMap(1, back);
    EXPECT_EQ(back.GetPayloadType("UserInput/RFC2833"), 96);
    EXPECT_EQ(back.GetPayloadType("G.726-24k"), 97);
  }
}

// A number the map gives that the line already uses for another format is refused, never
// written twice.
TEST(SDPFormats, TakenNumberIsRefused) {
  OpalRTPPayloadMap map;
  map.SetAt("G.726-24k", RTP_DataFrame::PCMU);
  SDPMediaDescription md(kMedia, SDPMediaDescription::Audio);
  EXPECT_TRUE(md.AddMediaFormat(GetOpalG711_ULAW_64K(), map));
  EXPECT_FALSE(md.AddMediaFormat(GetOpalG726_24K(), map));
  EXPECT_TRUE(md.AddMediaFormat(GetOpalG711_ULAW_64K(), map)) << "the same format again";
  EXPECT_EQ(Listed(md.GetMediaFormats(1)), "G.711-uLaw-64k/0");
}
