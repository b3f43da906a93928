// Transcoders: the registrations, packet sizes and the frame rules of each codec, the output
// frames' timing and payload types, cutting at the maximum output size, the formats a call can
// reach, and the failure traces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "opal/codecs.h"
#include "opal/ippcodec.h"
#include "opal/mediafmts.h"
#include "ptlib/ptime.h"
#include "support/trace_capture.h"

using talvox::test::TraceCapture;

namespace {

// Tables of codec pairs and packets drive most tests here: a row names its formats by accessor
// function, so no format is fetched until a test runs. Make asks the factory for a transcoder,
// Frame wraps bytes as an RTP packet, and Convert or ConvertFrames runs it, after which sizes,
// headers and traces are compared with the row. Input comes from Tone for encoders, and mostly
// from Encoded for decoders, so many decoder rows depend on the matching encoder working.
// Transcoders keep state between packets, so tests make a new one wherever an earlier packet could
// change the outcome. Trace captures begin before the action whose lines they check.
typedef const OpalAudioFormat& (*Accessor)();

// Both sizes are bytes of one optimal block, and the two must cover the same time. PCM-16 at 8000
// Hz takes 16 bytes a millisecond, so 320 bytes are 20 ms or 160 samples; at 3 bits a sample
// G.726-24k needs 60 bytes for them.
struct RegistrationRow {
  Accessor input;
  Accessor output;
  const char* cls;
  PINDEX optimalIn;
  PINDEX optimalOut;
};

// In the order of registration, each codec's decoder first.
const RegistrationRow kRegistrations[] = {
    {GetOpalG711_ULAW_64K, GetOpalPCM16, "Opal_G711_uLaw_PCM", 160, 320},
    {GetOpalPCM16, GetOpalG711_ULAW_64K, "Opal_PCM_G711_uLaw", 320, 160},
    {GetOpalG711_ALAW_64K, GetOpalPCM16, "Opal_G711_ALaw_PCM", 160, 320},
    {GetOpalPCM16, GetOpalG711_ALAW_64K, "Opal_PCM_G711_ALaw", 320, 160},
    {GetOpalG7231, GetOpalPCM16, "Opal_IPP_G723_PCM", 24, 480},
    {GetOpalPCM16, GetOpalG7231, "Opal_IPP_PCM_G723", 480, 24},
    {GetOpalG729, GetOpalPCM16, "Opal_IPP_G729_PCM", 10, 160},
    {GetOpalPCM16, GetOpalG729, "Opal_IPP_PCM_G729", 160, 10},
    {GetOpalGSM0610, GetOpalPCM16, "Opal_GSM0610_PCM", 33, 320},
    {GetOpalPCM16, GetOpalGSM0610, "Opal_PCM_GSM0610", 320, 33},
    {GetOpalG726_40K, GetOpalPCM16, "Opal_G726_40_PCM", 100, 320},
    {GetOpalPCM16, GetOpalG726_40K, "Opal_PCM_G726_40", 320, 100},
    {GetOpalG726_32K, GetOpalPCM16, "Opal_G726_32_PCM", 80, 320},
    {GetOpalPCM16, GetOpalG726_32K, "Opal_PCM_G726_32", 320, 80},
    {GetOpalG726_24K, GetOpalPCM16, "Opal_G726_24_PCM", 60, 320},
    {GetOpalPCM16, GetOpalG726_24K, "Opal_PCM_G726_24", 320, 60},
    {GetOpalG726_16K, GetOpalPCM16, "Opal_G726_16_PCM", 40, 320},
    {GetOpalPCM16, GetOpalG726_16K, "Opal_PCM_G726_16", 320, 40},
    {GetOpaliLBC_13k3, GetOpalPCM16, "Opal_iLBC_13k3_PCM", 50, 480},
    {GetOpalPCM16, GetOpaliLBC_13k3, "Opal_PCM_iLBC_13k3", 480, 50},
    {GetOpaliLBC_15k2, GetOpalPCM16, "Opal_iLBC_15k2_PCM", 38, 320},
    {GetOpalPCM16, GetOpaliLBC_15k2, "Opal_PCM_iLBC_15k2", 320, 38},
};

// The caller owns the result. It is null when no transcoder is registered for the pair, so a test
// must check it before use unless the pair is known to exist.
std::unique_ptr<OpalTranscoder> Make(const OpalMediaFormat& in, const OpalMediaFormat& out) {
  return std::unique_ptr<OpalTranscoder>(OpalTranscoder::Create(in, out));
}

// A frame whose payload is the bytes given.
RTP_DataFrame Frame(const std::vector<BYTE>& payload, DWORD timestamp = 0, bool marker = false) {
  RTP_DataFrame f(PINDEX(payload.size()));
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // zero.
  if (!payload.empty())
    std::memcpy(f.GetPayloadPtr(), payload.data(), payload.size());
  f.SetTimestamp(timestamp);
  f.SetMarker(marker);
  return f;
}

// Returns a copy, so the bytes stay valid when the frame list is filled again or goes out of
// scope.
std::vector<BYTE> Payload(const RTP_DataFrame& f) {
  return std::vector<BYTE>(f.GetPayloadPtr(), f.GetPayloadPtr() + f.GetPayloadSize());
}

// `ms` of a 440 Hz tone as PCM-16 bytes.
std::vector<BYTE> Tone(unsigned ms) {
  // 8 samples of 2 bytes make a millisecond, so Tone(20) is 320 bytes, or 160 samples.
  std::vector<BYTE> pcm(ms * 16);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    // The first 8000 is the amplitude, well inside the 16-bit range so nothing clips; the last is
    // the sample rate.
    const auto s = int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(i) / 8000.0));
    std::memcpy(&pcm[2 * i], &s, 2);
  }
  return pcm;
}

// The payload of one conversion into a single frame; empty and `ok` false on failure.
std::vector<BYTE> Convert(OpalTranscoder& t, const std::vector<BYTE>& in, bool& ok) {
  RTP_DataFrameList out;
  ok = t.ConvertFrames(Frame(in), out) != FALSE;
  // `ok` tells only what ConvertFrames returned. A conversion into several frames leaves it true
  // and still gives an empty result, so callers have to check the size or content as well.
  if (!ok || out.GetSize() != 1)
    return {};
  return Payload(out[0]);
}

// Codec frames made by our own encoder from a tone.
std::vector<BYTE> Encoded(const OpalMediaFormat& codec, unsigned ms) {
  // `ms` must be a whole number of the codec's frames, as a framed encoder fails on a part frame.
  // A missing encoder leaves `ok` false and is reported below instead of being dereferenced.
  auto encoder = Make(GetOpalPCM16(), codec);
  bool ok = false;
  std::vector<BYTE> bits = encoder ? Convert(*encoder, Tone(ms), ok) : std::vector<BYTE>();
  EXPECT_TRUE(ok) << codec;
  return bits;
}

// The first vector is taken by value, so the caller's own copy is not extended.
std::vector<BYTE> Concat(std::vector<BYTE> a, const std::vector<BYTE>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The range is not checked: from + size must not pass the end of `a`. Cut(g729, 0, 15) gives one
// whole 10-byte frame and half of the next.
std::vector<BYTE> Cut(const std::vector<BYTE>& a, size_t from, size_t size) {
  return std::vector<BYTE>(a.begin() + long(from), a.begin() + long(from + size));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(TranscoderRegistrations, EveryPairMakesANewObjectOfItsClass) {
  std::vector<OpalMediaFormatPair> order = OpalTranscoderFactory::GetKeyListInRegistrationOrder();
  // More registrations may follow the table's, but its own must come first. This has to be an
  // ASSERT, because the loop indexes `order` by table row.
  ASSERT_GE(order.size(), PARRAYSIZE(kRegistrations));
  for (size_t i = 0; i < PARRAYSIZE(kRegistrations); ++i) {
    const RegistrationRow& row = kRegistrations[i];
    SCOPED_TRACE(row.cls);
    EXPECT_EQ(order[i], OpalMediaFormatPair(row.input(), row.output())) << "registration order";
    auto a = Make(row.input(), row.output());
    // Both objects are alive at once, so different addresses prove that Create does not hand out a
    // shared instance whose codec state two streams would mix.
    auto b = Make(row.input(), row.output());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_STREQ(a->GetClass(), row.cls);
    EXPECT_EQ(a->GetInputFormat(), row.input());
    EXPECT_EQ(a->GetOutputFormat(), row.output());
    EXPECT_EQ(a->GetOptimalDataFrameSize(TRUE), row.optimalIn);
    EXPECT_EQ(a->GetOptimalDataFrameSize(FALSE), row.optimalOut);
    EXPECT_TRUE(a->GetSetUpError().IsEmpty()) << a->GetSetUpError();
  }
}

// Create finds direct pairs only. Two codecs are not joined here, even though
// FindIntermediateFormat can name PCM-16 as the step between them.
TEST(TranscoderRegistrations, OnlyCodecAgainstPcm16) {
  EXPECT_EQ(Make(GetOpalG729(), GetOpalG7231()), nullptr);
  EXPECT_EQ(Make(GetOpalPCM16(), GetOpalL16_MONO_16KHZ()), nullptr);
  EXPECT_EQ(Make(GetOpalL16_MONO_16KHZ(), GetOpalPCM16()), nullptr);
  EXPECT_EQ(Make(GetOpalPCM16(), GetOpalRFC2833()), nullptr);
  EXPECT_EQ(Make(OpalMediaFormat(), GetOpalPCM16()), nullptr);

  // A second registration of a pair is refused and the first one keeps answering.
  OpalTranscoderFactory::Worker<Opal_PCM_G711_ALaw> again(
      OpalMediaFormatPair(GetOpalPCM16(), GetOpalG711_ULAW_64K()));
  EXPECT_FALSE(again.IsRegistered());
  // The refused worker was given the A-law class under the u-law key on purpose: the class name
  // then shows which of the two registrations answered.
  EXPECT_STREQ(Make(GetOpalPCM16(), GetOpalG711_ULAW_64K())->GetClass(), "Opal_PCM_G711_uLaw");
}

// ---------------------------------------------------------------------------------------------

struct PacketRow {
  const char* what;
  Accessor input;
  Accessor output;
  std::vector<BYTE> packet;
  int outputBytes;        // -1: the conversion fails
  const char* traceText;  // expected in the trace, or null
};

TEST(TranscoderPackets, SizesAndFrameRules) {
  // 60 ms at 10 ms a frame gives 60 bytes. The GSM, iLBC-13k3 and iLBC-15k2 samples below hold two
  // frames each: 2 × 33, 2 × 50 and 2 × 38 bytes.
  const std::vector<BYTE> g729 = Encoded(GetOpalG729(), 60);  // six 10-byte frames
  const std::vector<BYTE> sid = {0x5A, 0x13};                 // a G.729 Annex B silence frame
  const std::vector<BYTE> gsm = Encoded(GetOpalGSM0610(), 40);
  const std::vector<BYTE> ilbc30 = Encoded(GetOpaliLBC_13k3(), 60);
  const std::vector<BYTE> ilbc20 = Encoded(GetOpaliLBC_15k2(), 40);
  const std::vector<BYTE> g723 = Encoded(GetOpalG7231(), 30);
  // The low two bits of a frame's first byte select its length: 0 for 24 bytes, 1 for 20, 2 for 4
  // and 3 for 1. The mixed packet below is therefore 24 + 4 + 1 bytes, three frames, and decodes
  // to 3 × 480 = 1440 bytes.
  std::vector<BYTE> g723rate53(20, 0x11), g723sid = {0x02, 0x40, 0x12, 0x34}, g723none = {0x03};
  g723rate53[0] = 0x01;

  // The size in a refusal trace is what remained when the frame loop stopped. 15 bytes of G.729
  // leave 5 after one frame, 34 bytes of GSM leave 1 after 33, and 50 bytes given to the 38-byte
  // iLBC decoder leave 12. The 30 ms iLBC decoder is offered all 38 bytes at once, being short of
  // 50. One bad frame fails the whole packet, even when frames before it were converted.
  const PacketRow rows[] = {
      // G.729: 10-byte speech frames and one final 2-byte silence description.
      {"G.729 two frames", GetOpalG729, GetOpalPCM16, Cut(g729, 0, 20), 320, nullptr},
      {"G.729 two frames and SID", GetOpalG729, GetOpalPCM16, Concat(Cut(g729, 0, 20), sid), 480,
       nullptr},
      {"G.729 SID alone", GetOpalG729, GetOpalPCM16, sid, 160, nullptr},
      {"G.729 15 bytes", GetOpalG729, GetOpalPCM16, Cut(g729, 0, 15), -1,
       "G.729 Decoder\tUnsupported frame size: 5. Packet is ignored"},
      {"G.729 3 bytes", GetOpalG729, GetOpalPCM16, Cut(g729, 0, 3), -1,
       "G.729 Decoder\tUnsupported frame size: 3. Packet is ignored"},
      // G.723.1: the first byte's low bits give each frame's length.
      {"G.723.1 6.3k", GetOpalG7231, GetOpalPCM16, g723, 480, nullptr},
      {"G.723.1 5.3k", GetOpalG7231, GetOpalPCM16, g723rate53, 480, nullptr},
      {"G.723.1 SID", GetOpalG7231, GetOpalPCM16, g723sid, 480, nullptr},
      {"G.723.1 untransmitted", GetOpalG7231, GetOpalPCM16, g723none, 480, nullptr},
      {"G.723.1 mixed", GetOpalG7231, GetOpalPCM16, Concat(Concat(g723, g723sid), g723none), 1440,
       nullptr},
      {"G.723.1 cut short", GetOpalG7231, GetOpalPCM16, Cut(g723, 0, 10), -1,
       "IPP_Codec 'G.723.1' codec error: BadDataPointer"},
      // Encoders: whole frames of PCM.
      {"G.729 encoder", GetOpalPCM16, GetOpalG729, Tone(20), 20, nullptr},
      {"G.723.1 encoder", GetOpalPCM16, GetOpalG7231, Tone(30), 24, nullptr},
      {"G.729 encoder part frame", GetOpalPCM16, GetOpalG729, Tone(15), -1,
       "IPP_Codec 'G.729' codec error: BadDataPointer"},
      {"GSM encoder", GetOpalPCM16, GetOpalGSM0610, Tone(40), 66, nullptr},
      // GSM and iLBC: whole frames of their size.
      {"GSM two frames", GetOpalGSM0610, GetOpalPCM16, gsm, 640, nullptr},
      {"GSM 34 bytes", GetOpalGSM0610, GetOpalPCM16, Concat(Cut(gsm, 0, 33), {0xD0}), -1,
       "GSM-06.10 decoder refused a frame of 1 bytes"},
      {"iLBC 30 ms", GetOpaliLBC_13k3, GetOpalPCM16, Cut(ilbc30, 0, 50), 480, nullptr},
      {"iLBC 30 ms two", GetOpaliLBC_13k3, GetOpalPCM16, ilbc30, 960, nullptr},
      {"iLBC 20 ms", GetOpaliLBC_15k2, GetOpalPCM16, Cut(ilbc20, 0, 38), 320, nullptr},
      {"iLBC 20 ms into 30 ms", GetOpaliLBC_13k3, GetOpalPCM16, Cut(ilbc20, 0, 38), -1,
       "iLBC-13k3 decoder refused a frame of 38 bytes"},
      {"iLBC 30 ms into 20 ms", GetOpaliLBC_15k2, GetOpalPCM16, Cut(ilbc30, 0, 50), -1,
       "iLBC-15k2 decoder refused a frame of 12 bytes"},
      // Streamed: whole samples; bits short of a sample are dropped.
      {"G.726-24 partial byte",
       GetOpalG726_24K,
       GetOpalPCM16,
       {0x12, 0x34, 0x56, 0x78},
       20,
       nullptr},
      {"G.726-24 20 ms", GetOpalG726_24K, GetOpalPCM16, std::vector<BYTE>(60, 0x5A), 320, nullptr},
      {"G.726-24 encoder 10 samples", GetOpalPCM16, GetOpalG726_24K, Cut(Tone(10), 0, 20), 4,
       nullptr},
      {"G.726-40 one byte", GetOpalG726_40K, GetOpalPCM16, {0x1F}, 2, nullptr},
      {"G.711 odd PCM byte", GetOpalPCM16, GetOpalG711_ULAW_64K, Cut(Tone(21), 0, 321), 160,
       nullptr},
      {"G.711 one byte", GetOpalG711_ALAW_64K, GetOpalPCM16, {0xD5}, 2, nullptr},
      // An empty packet: one frame of zeros from a framed transcoder.
      {"GSM empty", GetOpalGSM0610, GetOpalPCM16, {}, 320, nullptr},
      {"G.729 empty", GetOpalG729, GetOpalPCM16, {}, 160, nullptr},
  };
  for (const PacketRow& row : rows) {
    SCOPED_TRACE(row.what);
    // A new capture for each row keeps the count below to this row's own lines.
    TraceCapture trace(3);
    auto t = Make(row.input(), row.output());
    ASSERT_NE(t, nullptr);
    bool ok = false;
    std::vector<BYTE> out = Convert(*t, row.packet, ok);
    EXPECT_EQ(ok, row.outputBytes >= 0);
    if (row.outputBytes >= 0) {
      // Streamed rows count bits. Four bytes of G.726-24 are 32 bits, so 10 samples of 3 bits, 20
      // bytes of PCM, with 2 bits dropped. The other way, 10 samples are 30 bits and round up to 4
      // bytes. One byte of G.726-40 holds a single 5-bit sample.
      EXPECT_EQ(out.size(), size_t(row.outputBytes));
    }
    if (row.traceText != nullptr) {
      EXPECT_EQ(trace.Count(row.traceText), 1u) << trace.Text();
    }
    // The length was checked above, so this compares the content alone with zeros.
    if (row.packet.empty()) {
      EXPECT_EQ(out, std::vector<BYTE>(out.size(), 0));
    }
  }
}

// The kit wrapper's creation traces and the names of its status codes.
TEST(TranscoderPackets, KitCodecSetUpAndStatusNames) {
  {
    TraceCapture trace(3);
    auto decoder = Make(GetOpalG729(), GetOpalPCM16());
    auto encoder = Make(GetOpalPCM16(), GetOpalG7231());
    EXPECT_TRUE(trace.Contains("Codec\tG.729 decoder created"));
    EXPECT_TRUE(trace.Contains("Codec\tG.723.1 encoder created"));
    // The text stops before the number, so the test does not depend on the kit's buffer size.
    EXPECT_TRUE(trace.Contains("IPP_Codec Create 'G.729' codec success. Max output size = "));
    EXPECT_TRUE(trace.Contains("IPP_Codec Create 'G.723.1' codec success. Max output size = "));
  }
  // The last two rows lie just outside the named codes, 2 above 1 and -10 below -9, and must give
  // the fallback name.
  struct {
    int status;
    const char* name;
  } rows[] = {{0, "NoError"},         {1, "StateNotChanged"},
              {-1, "BadDataPointer"}, {-3, "UnsupportedFrameType"},
              {-8, "NotInitialized"}, {-9, "UnsupportedEchoTail"},
              {2, "UnknownError"},    {-10, "UnknownError"}};
  for (const auto& r : rows)
    EXPECT_STREQ(Opal_IppCodec::GetStatusName(r.status), r.name) << r.status;
}

// A wrapper made for two codecs reports the assertion, traces the pair and never converts.
TEST(TranscoderPackets, KitCodecNeedsPcm16OnOneSide) {
  TraceCapture trace(3);
  // Has to exist before the constructor runs, since the assertion is raised there.
  PAssertCapture asserts;
  Opal_IppCodec wrong(GetOpalG729(), GetOpalG7231(), 10, 24, FALSE, 0);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_NE(asserts.Text(0).find("Unsupported media format"), std::string::npos);
  EXPECT_TRUE(trace.Contains("Opal_IppCodec\tUnsupported transcoding media format pair (at least "
                             "one of them should be PCM-16): G.729 --> G.723.1"));
  EXPECT_FALSE(wrong.GetSetUpError().IsEmpty());
  // The buffers match the sizes passed to the constructor, so the refusal below comes from the
  // missing set-up and not from a short buffer.
  BYTE in[10] = {}, out[24];
  PINDEX consumed = 10, created = 24;
  EXPECT_FALSE(wrong.ConvertFrame(in, consumed, out, created));
  EXPECT_TRUE(trace.Contains("IPP Codec is not initialised."));
}

// A frame converter that claims to have used nothing, or more than it was given, or to have
// made more than there was room for, fails the packet instead of looping or overrunning.
TEST(TranscoderPackets, FrameLoopRefusesImpossibleCounts) {
  // Stands in for a codec with a wrong count. On entry `consumed` holds the bytes offered and
  // `created` the room; on return they must hold what was used and made. The deltas shift these
  // answers while the call still reports success, so only the checks in the frame loop can catch
  // them.
  class Faulty : public OpalFramedTranscoder {
  public:
    Faulty(PINDEX usedDelta, PINDEX madeDelta)
        : OpalFramedTranscoder(GetOpalGSM0610(), GetOpalPCM16(), 33, 320), used(usedDelta),
          made(madeDelta) {}
    BOOL ConvertFrame(const BYTE*, PINDEX& consumed, BYTE*, PINDEX& created) override {
      ++calls;
      // A delta of -1 stands for "used nothing", not for one byte less. With 33 bytes offered, a
      // delta of 1 claims 34.
      consumed = used < 0 ? 0 : consumed + used;
      created += made;
      return TRUE;
    }
    PINDEX used, made;
    int calls = 0;
  };
  struct {
    PINDEX used, made;
    bool ok;
  } rows[] = {{0, 0, true}, {-1, 0, false}, {1, 0, false}, {0, 1, false}};
  for (const auto& r : rows) {
    TraceCapture trace(1);
    Faulty t(r.used, r.made);
    RTP_DataFrameList out;
    EXPECT_EQ(t.ConvertFrames(Frame(std::vector<BYTE>(66, 0xD0)), out), r.ok ? TRUE : FALSE)
        << r.used << " " << r.made;
    // 66 bytes are two GSM frames, so an honest converter is called twice. An impossible count
    // must end the loop at the first call, before its result is used to move on.
    EXPECT_EQ(t.calls, r.ok ? 2 : 1);
    EXPECT_EQ(trace.Contains("packet dropped"), !r.ok);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(TranscoderFrames, TimestampMarkerAndPayloadType) {
  auto encoder = Make(GetOpalPCM16(), GetOpalG726_24K());
  RTP_DataFrameList out;
  // The first conversion runs before any payload type is negotiated, and carries a timestamp and
  // marker that must pass through unchanged.
  ASSERT_TRUE(encoder->ConvertFrames(Frame(Tone(20), 12345, true), out));
  ASSERT_EQ(out.GetSize(), 1);
  EXPECT_EQ(out[0].GetTimestamp(), 12345u);
  EXPECT_TRUE(out[0].GetMarker());
  EXPECT_EQ(out[0].GetPayloadType(), RTP_DataFrame::DynamicBase) << "the placeholder";

  // The negotiated type: from a format that carries it, then from the map, which wins.
  OpalMediaFormat negotiated = GetOpalG726_24K();
  negotiated.SetPayloadType(RTP_DataFrame::PayloadTypes(110));
  EXPECT_TRUE(encoder->UpdateOutputMediaFormat(negotiated));
  // The refused update must also leave the accepted type alone: the next conversion still shows
  // 110.
  EXPECT_FALSE(encoder->UpdateOutputMediaFormat(GetOpalG729())) << "another format";
  ASSERT_TRUE(encoder->ConvertFrames(Frame(Tone(20), 500, false), out));
  EXPECT_EQ(out[0].GetPayloadType(), 110);
  EXPECT_FALSE(out[0].GetMarker());

  OpalRTPPayloadMap map;
  // The map is keyed by format name. Its 97 takes the place of the 110 set through the format
  // above.
  map.SetAt("G.726-24k", RTP_DataFrame::PayloadTypes(97));
  encoder->SetRTPPayloadMap(map);
  ASSERT_TRUE(encoder->ConvertFrames(Frame(Tone(20)), out));
  EXPECT_EQ(out[0].GetPayloadType(), 97);

  // This transcoder is new and was given no map, so 110 can only have come from the format passed
  // to Create.
  auto created = Make(GetOpalPCM16(), negotiated);
  ASSERT_TRUE(created->ConvertFrames(Frame(Tone(20)), out));
  EXPECT_EQ(out[0].GetPayloadType(), 110) << "Create keeps the caller's format";

  // No codec acts on commands.
  EXPECT_FALSE(encoder->ExecuteCommand(OpalMediaCommand("Flow Control")));
}

// Output beyond the maximum size is cut at whole units with advancing timestamps.
TEST(TranscoderFrames, CutAtTheMaximumOutputSize) {
  // Cuts fall on whole units below the limit. Six G.729 frames decode to 960 bytes; 400 has room
  // for two 160-byte frames, so 320 a piece, or 160 samples of timestamp. 40 ms in G.726-24 is 120
  // bytes; of 50 bytes only 48 end on a sample boundary, and they hold 128 samples. A limit of 1
  // is below one PCM sample, so each piece still carries one 2-byte sample.
  struct {
    const char* what;
    Accessor input;
    Accessor output;
    std::vector<BYTE> packet;
    PINDEX maxOutput;
    std::vector<PINDEX> sizes;
    // Added to the input timestamp, in samples rather than bytes.
    std::vector<DWORD> offsets;
  } rows[] = {
      {"G.729 decoder",
       GetOpalG729,
       GetOpalPCM16,
       Encoded(GetOpalG729(), 60),
       400,
       {320, 320, 320},
       {0, 160, 320}},
      {"G.726-24 encoder",
       GetOpalPCM16,
       GetOpalG726_24K,
       Tone(40),
       50,
       {48, 48, 24},
       {0, 128, 256}},
      {"G.711 decoder, room below one unit",
       GetOpalG711_ULAW_64K,
       GetOpalPCM16,
       std::vector<BYTE>(3, 0xFF),
       1,
       {2, 2, 2},
       {0, 1, 2}},
      {"room enough", GetOpalG729, GetOpalPCM16, Encoded(GetOpalG729(), 20), 320, {320}, {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto t = Make(row.input(), row.output());
    t->SetMaxOutputSize(row.maxOutput);
    bool ok = false;
    // The uncut reference comes from a second new transcoder, because converting the packet twice
    // in `t` would start the second run from changed codec state.
    std::vector<BYTE> whole = Convert(*Make(row.input(), row.output()), row.packet, ok);
    ASSERT_TRUE(ok);
    RTP_DataFrameList out;
    ASSERT_TRUE(t->ConvertFrames(Frame(row.packet, 8000, true), out));
    // An ASSERT, as the loop below indexes the row's lists by output frame.
    ASSERT_EQ(out.GetSize(), PINDEX(row.sizes.size()));
    std::vector<BYTE> joined;
    for (PINDEX i = 0; i < out.GetSize(); ++i) {
      EXPECT_EQ(out[i].GetPayloadSize(), row.sizes[i]) << i;
      EXPECT_EQ(out[i].GetTimestamp(), 8000 + row.offsets[i]) << i;
      // Only the first piece keeps the marker; repeating it would mark one packet as several
      // starts.
      EXPECT_EQ(out[i].GetMarker(), i == 0) << i;
      EXPECT_EQ(out[i].GetPayloadType(), t->GetOutputPayloadType());
      joined = Concat(joined, Payload(out[i]));
    }
    EXPECT_EQ(joined, whole) << "the pieces are the whole output in order";
  }
}

// ---------------------------------------------------------------------------------------------

TEST(TranscoderFormats, IntermediateFormat) {
  OpalMediaFormat middle;
  ASSERT_TRUE(
      OpalTranscoder::FindIntermediateFormat(GetOpalG729(), GetOpalG711_ULAW_64K(), middle));
  EXPECT_EQ(middle, GetOpalPCM16());
  // PCM-16 has no transcoder to the 16 kHz format, so there is no middle step to find.
  EXPECT_FALSE(
      OpalTranscoder::FindIntermediateFormat(GetOpalG729(), GetOpalL16_MONO_16KHZ(), middle));
  EXPECT_FALSE(OpalTranscoder::FindIntermediateFormat(GetOpalPCM16(), GetOpalG729(), middle))
      << "a direct pair needs no intermediate";
}

TEST(TranscoderFormats, PossibleFormatsInRegistrationOrder) {
  // Follows the codec order of kRegistrations, so a change of registration order has to be made in
  // both places.
  const std::string codecs = "G.711-uLaw-64k,G.711-ALaw-64k,G.723.1,G.729,GSM-06.10,G.726-40k,"
                             "G.726-32k,G.726-24k,G.726-16k,iLBC-13k3,iLBC-15k2";
  // Comparing the printed list checks order, duplicates and extra entries in one step.
  auto names = [](const OpalMediaFormatList& l) {
    std::ostringstream s;
    s << l;
    return s.str();
  };
  OpalMediaFormatList soundCard;
  soundCard += GetOpalPCM16();
  soundCard += GetOpalL16_MONO_16KHZ();
  soundCard += GetOpalL16_MONO_32KHZ();
  EXPECT_EQ(names(OpalTranscoder::GetPossibleFormats(soundCard)),
            "PCM-16,Linear-16-Mono-16kHz,Linear-16-Mono-32kHz," + codecs);

  // From a codec: PCM-16 in one step, every other codec through it.
  OpalMediaFormatList g729(GetOpalG729());
  // G.729 comes first because it was given, and must not appear again at its registration place
  // after G.723.1.
  EXPECT_EQ(names(OpalTranscoder::GetPossibleFormats(g729)),
            "G.729,PCM-16,G.711-uLaw-64k,G.711-ALaw-64k,G.723.1,GSM-06.10,G.726-40k,G.726-32k,"
            "G.726-24k,G.726-16k,iLBC-13k3,iLBC-15k2");

  // What no transcoder touches stays as given.
  OpalMediaFormatList events(GetOpalRFC2833());
  EXPECT_EQ(names(OpalTranscoder::GetPossibleFormats(events)), "UserInput/RFC2833");
  for (const OpalMediaFormat& f : OpalTranscoder::GetPossibleFormats(soundCard))
    EXPECT_TRUE(OpalTranscoder::IsAvailable(f)) << f;
}

// ---------------------------------------------------------------------------------------------

// A peer sending garbage gets one trace a second per transcoder, then a count of the rest.
TEST(TranscoderTraces, RepeatedFailuresAreTracedOncePerSecond) {
  // Time now moves only through Advance, so the 50 failures below fall in the same instant however
  // slow the machine is. Set before the transcoders are made, so they never see the real clock.
  PClock::SetManual(true);
  TraceCapture trace(3);
  auto decoder = Make(GetOpalG729(), GetOpalPCM16());
  auto other = Make(GetOpalG729(), GetOpalPCM16());
  const std::vector<BYTE> bad(15, 0x33);
  RTP_DataFrameList out;
  // The first failure is traced and the other 49 are only counted.
  for (int i = 0; i < 50; ++i)
    EXPECT_FALSE(decoder->ConvertFrames(Frame(bad), out));
  EXPECT_FALSE(other->ConvertFrames(Frame(bad), out));
  const std::string line = "G.729 Decoder\tUnsupported frame size: 5. Packet is ignored";
  EXPECT_EQ(trace.Count(line), 2u) << "one for each transcoder";

  // 999 ms after the traced failure is still inside the second, so this one is held back too and
  // brings the count to 49 + 1 = 50.
  PClock::Advance(PTimeInterval(999));
  EXPECT_FALSE(decoder->ConvertFrames(Frame(bad), out));
  EXPECT_EQ(trace.Count(line), 2u);
  PClock::Advance(PTimeInterval(1));
  EXPECT_FALSE(decoder->ConvertFrames(Frame(bad), out));
  // At exactly 1000 ms the line is written again with the number held back. The newline in the
  // text makes sure nothing follows the count.
  EXPECT_EQ(trace.Count(line + " (50 more left out)\n"), 1u) << trace.Text();
  EXPECT_FALSE(decoder->ConvertFrames(Frame(bad), out));
  // The line with the suffix contains `line` as well, so 3 is the two first traces plus that one.
  // The last failure adds none: a new second began with the trace just written.
  EXPECT_EQ(trace.Count(line), 3u);
  trace.Stop();
  // The clock is shared by the whole process; left manual, it would stand still for the tests that
  // run after this one.
  PClock::SetManual(false);
}
