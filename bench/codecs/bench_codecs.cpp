// Cost of the speech engines: one second of audio encoded and decoded frame by frame through
// each engine, against the same frames through the codec library called directly, in the
// same run. The ratio is our wrapper's overhead; the fraction is the engine's share of real
// time on one core.
//
// Then the cost of the transcoders a call uses: the same audio encoded in the packets the
// media patch gives each encoder and decoded packet by packet, as RTP frames, against the
// engine called directly on the same frames.
//
// Output, one line per codec:  overhead <codec> <ratio> realtime <fraction>
//                              transcoder <format> <ratio>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}
#include <spandsp.h>

#include "codec/g711.h"
#include "codec/speechengines.h"
#include "opal/mediafmts.h"
#include "opal/transcoders.h"

namespace {

constexpr int kRate = 8000;

std::vector<int16_t> Signal(size_t n) {
  std::vector<int16_t> x(n);
  double phase = 0;
  uint32_t s = 1;
  for (size_t i = 0; i < n; ++i) {
    phase += (120 + 40 * std::sin(i * 0.0004)) / kRate;
    s = s * 1664525u + 1013904223u;
    double noise = static_cast<double>(s >> 8) / 8388608.0 - 1.0;
    x[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * phase) +
                                2000 * std::sin(6 * M_PI * phase) + 300 * noise);
  }
  return x;
}

// Runs one whole pass over the signal; returns seconds.
using Pass = std::function<void()>;

double Time(const Pass& pass) {
  auto t0 = std::chrono::steady_clock::now();
  pass();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

volatile int g_sink;  // keeps the results alive

// A direct library loop for one codec: set up, one pass, clean up.
struct Raw {
  std::function<void(const std::vector<int16_t>&)> run;
};

// G.711 has no library: the reference is the per-sample coder functions in a plain loop.
template <uint8_t (*Enc)(int16_t), int16_t (*Dec)(uint8_t)>
Raw RawG711() {
  return {[](const std::vector<int16_t>& in) {
    uint8_t bits[80];
    int16_t pcm[80];
    int acc = 0;
    for (size_t pos = 0; pos + 80 <= in.size(); pos += 80) {
      for (int i = 0; i < 80; ++i)
        bits[i] = Enc(in[pos + i]);
      for (int i = 0; i < 80; ++i)
        pcm[i] = Dec(bits[i]);
      acc += pcm[5];
    }
    g_sink = acc;
  }};
}

Raw RawG726(int rate) {
  return {[rate](const std::vector<int16_t>& in) {
    g726_state_t* e = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
    g726_state_t* d = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
    uint8_t bits[50];
    int16_t pcm[80];
    int acc = 0;
    for (size_t pos = 0; pos + 80 <= in.size(); pos += 80) {
      int n = g726_encode(e, bits, &in[pos], 80);
      acc += g726_decode(d, pcm, bits, n) + pcm[5];
    }
    g726_free(e);
    g726_free(d);
    g_sink = acc;
  }};
}

Raw RawGsm() {
  return {[](const std::vector<int16_t>& in) {
    gsm e = gsm_create(), d = gsm_create();
    gsm_byte bits[33];
    gsm_signal frame[160], pcm[160];
    int acc = 0;
    for (size_t pos = 0; pos + 160 <= in.size(); pos += 160) {
      std::memcpy(frame, &in[pos], sizeof(frame));
      gsm_encode(e, frame, bits);
      acc += gsm_decode(d, bits, pcm) + pcm[5];
    }
    gsm_destroy(e);
    gsm_destroy(d);
    g_sink = acc;
  }};
}

Raw RawG729() {
  return {[](const std::vector<int16_t>& in) {
    auto* e = initBcg729EncoderChannel(0);
    auto* d = initBcg729DecoderChannel();
    uint8_t bits[10], len = 0;
    int16_t pcm[80];
    int acc = 0;
    for (size_t pos = 0; pos + 80 <= in.size(); pos += 80) {
      bcg729Encoder(e, &in[pos], bits, &len);
      bcg729Decoder(d, bits, len, 0, 0, 0, pcm);
      acc += pcm[5];
    }
    closeBcg729EncoderChannel(e);
    closeBcg729DecoderChannel(d);
    g_sink = acc;
  }};
}

Raw RawG7231() {
  return {[](const std::vector<int16_t>& in) {
    const AVCodec* ec = avcodec_find_encoder(AV_CODEC_ID_G723_1);
    const AVCodec* dc = avcodec_find_decoder(AV_CODEC_ID_G723_1);
    AVCodecContext* e = avcodec_alloc_context3(ec);
    AVCodecContext* d = avcodec_alloc_context3(dc);
    for (AVCodecContext* c : {e, d}) {
      c->sample_rate = kRate;
      c->ch_layout = AV_CHANNEL_LAYOUT_MONO;
      c->sample_fmt = AV_SAMPLE_FMT_S16;
      c->bit_rate = 6300;
    }
    avcodec_open2(e, ec, nullptr);
    avcodec_open2(d, dc, nullptr);
    AVFrame* f = av_frame_alloc();
    AVFrame* out = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    int acc = 0;
    for (size_t pos = 0; pos + 240 <= in.size(); pos += 240) {
      f->nb_samples = 240;
      f->format = AV_SAMPLE_FMT_S16;
      f->sample_rate = kRate;
      av_channel_layout_copy(&f->ch_layout, &e->ch_layout);
      if (f->data[0] == nullptr)
        av_frame_get_buffer(f, 0);
      av_frame_make_writable(f);
      std::memcpy(f->data[0], &in[pos], 480);
      avcodec_send_frame(e, f);
      if (avcodec_receive_packet(e, p) == 0) {
        avcodec_send_packet(d, p);
        av_packet_unref(p);
        if (avcodec_receive_frame(d, out) == 0) {
          acc += reinterpret_cast<int16_t*>(out->data[0])[5];
          av_frame_unref(out);
        }
      }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    av_frame_free(&out);
    avcodec_free_context(&e);
    avcodec_free_context(&d);
    g_sink = acc;
  }};
}

void ThroughEngine(const std::string& name, const std::vector<int16_t>& in) {
  auto engine = CreateSpeechEngine(name);
  const unsigned n = engine->GetSamplesPerFrame();
  std::vector<uint8_t> bits(engine->GetBytesPerFrame());
  std::vector<int16_t> pcm(n);
  int acc = 0;
  for (size_t pos = 0; pos + n <= in.size(); pos += n) {
    int len = engine->Encode(&in[pos], n, bits.data(), bits.size());
    acc += engine->Decode(bits.data(), len, pcm.data(), pcm.size()) + pcm[5];
  }
  g_sink = acc;
}

// PCM-16 in packets of the size the media patch feeds this encoder: its optimal input times the
// frames-per-packet factor that static payload types get.
std::vector<RTP_DataFrame> PatchPackets(const OpalTranscoder& encoder,
                                        const OpalMediaFormat& format,
                                        const std::vector<int16_t>& in) {
  const PINDEX optimal = encoder.GetOptimalDataFrameSize(TRUE);
  unsigned factor = 1;
  if (format.GetPayloadType() < 35) {
    unsigned wanted = format.GetFrameTime() * 2 *
                      unsigned(format.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()));
    factor = std::max(1u, (wanted + unsigned(optimal) - 1) / unsigned(optimal));
  }
  const size_t bytes = size_t(optimal) * factor;
  std::vector<RTP_DataFrame> packets;
  DWORD timestamp = 0;
  for (size_t at = 0; (at + bytes) / 2 <= in.size(); at += bytes) {
    RTP_DataFrame frame(static_cast<PINDEX>(bytes));
    std::memcpy(frame.GetPayloadPtr(), reinterpret_cast<const BYTE*>(in.data()) + at, bytes);
    frame.SetTimestamp(timestamp);
    timestamp += DWORD(bytes / 2);
    packets.push_back(std::move(frame));
  }
  return packets;
}

void ThroughTranscoders(const OpalMediaFormat& format, const std::vector<RTP_DataFrame>& packets) {
  std::unique_ptr<OpalTranscoder> encoder(OpalTranscoder::Create(GetOpalPCM16(), format));
  std::unique_ptr<OpalTranscoder> decoder(OpalTranscoder::Create(format, GetOpalPCM16()));
  RTP_DataFrameList coded, pcm;
  int acc = 0;
  for (const RTP_DataFrame& packet : packets) {
    encoder->ConvertFrames(packet, coded);
    decoder->ConvertFrames(coded[0], pcm);
    acc += pcm[0].GetPayloadPtr()[5];
  }
  g_sink = acc;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_FATAL);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::vector<int16_t> in = Signal(static_cast<size_t>(seconds * kRate));
  struct Row {
    const char* name;
    Raw raw;
  } rows[] = {
      {"G.711-uLaw", RawG711<G711_Linear2ULaw, G711_ULaw2Linear>()},
      {"G.711-ALaw", RawG711<G711_Linear2ALaw, G711_ALaw2Linear>()},
      {"G.726-16k", RawG726(16000)},
      {"G.726-24k", RawG726(24000)},
      {"G.726-32k", RawG726(32000)},
      {"G.726-40k", RawG726(40000)},
      {"GSM-06.10", RawGsm()},
      {"G.729A", RawG729()},
      {"G.723.1", RawG7231()},
  };
  for (const Row& row : rows) {
    // Alternate the two and keep the fastest pass of each: the least disturbed measurement.
    double raw = 1e9, ours = 1e9;
    for (int r = 0; r < rounds; ++r) {
      raw = std::min(raw, Time([&] { row.raw.run(in); }));
      ours = std::min(ours, Time([&] { ThroughEngine(row.name, in); }));
    }
    std::printf("overhead %s %.3f realtime %.5f\n", row.name, ours / raw, ours / seconds);
  }
  // iLBC is our own coder: there is no library call to compare with, only its share of real time.
  // bench_ilbc splits encode and decode and compares the decoder with libavcodec's.
  for (const char* name : {"iLBC-13k3", "iLBC-15k2"}) {
    double ours = 1e9;
    for (int r = 0; r < rounds; ++r)
      ours = std::min(ours, Time([&] { ThroughEngine(name, in); }));
    std::printf("realtime %s %.5f\n", name, ours / seconds);
  }

  struct {
    const OpalAudioFormat& (*format)();
    const char* engine;
  } transcoders[] = {
      {GetOpalG711_ULAW_64K, "G.711-uLaw"},
      {GetOpalG711_ALAW_64K, "G.711-ALaw"},
      {GetOpalG726_16K, "G.726-16k"},
      {GetOpalG726_24K, "G.726-24k"},
      {GetOpalG726_32K, "G.726-32k"},
      {GetOpalG726_40K, "G.726-40k"},
      {GetOpalGSM0610, "GSM-06.10"},
      {GetOpalG729, "G.729A"},
      {GetOpalG7231, "G.723.1"},
      {GetOpaliLBC_13k3, "iLBC-13k3"},
      {GetOpaliLBC_15k2, "iLBC-15k2"},
  };
  for (const auto& row : transcoders) {
    const OpalMediaFormat& format = row.format();
    std::unique_ptr<OpalTranscoder> sizer(OpalTranscoder::Create(GetOpalPCM16(), format));
    const std::vector<RTP_DataFrame> packets = PatchPackets(*sizer, format, in);
    double engine = 1e9, ours = 1e9;
    for (int r = 0; r < rounds; ++r) {
      engine = std::min(engine, Time([&] { ThroughEngine(row.engine, in); }));
      ours = std::min(ours, Time([&] { ThroughTranscoders(format, packets); }));
    }
    std::printf("transcoder %s %.3f\n", format.GetName().c_str(), ours / engine);
  }
  return 0;
}
