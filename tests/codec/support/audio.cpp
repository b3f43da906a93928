#include "codec/support/audio.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace testaudio {

// Measured on the 3 s test signal (segSNR / correlation): G.711 36 / 0.9999; G.726-16 11.5 /
// 0.968, -24 14.9 / 0.980, -32 18.2 / 0.988, -40 22.0 / 0.994; GSM 06.10 17.2 / 0.995;
// G.729A 7.0 / 0.916; G.723.1 14.5 / 0.993. Each threshold sits a few dB (or a few hundredths)
// below, near what the coder is known for on speech: log PCM about 35 dB; ADPCM roughly
// 5 dB more per extra bit of code word; RPE-LTP near 15 dB. The CELP coders (G.729A,
// G.723.1) match the spectrum rather than the waveform, so their SNR is not asked; their
// correlation and level contour must still follow the input (a coder fed wrong frame sizes
// or byte orders falls to about 0). iLBC (both modes) reaches 7.0 / 0.92 against this raw
// input: its encoder high-passes the input at 90 Hz, which takes the lowest harmonics of the
// signal's voiced parts, so only correlation and contour are asked, as of the CELP coders.
const RoundTripQuality* QualityFor(std::string_view engineName) {
  static const struct {
    std::string_view name;
    RoundTripQuality quality;
  } kRows[] = {
      {"G.711-uLaw", {33.0, 0.999, 0.99}}, {"G.711-ALaw", {33.0, 0.999, 0.99}},
      {"G.726-16k", {9.0, 0.93, 0.97}},    {"G.726-24k", {12.0, 0.96, 0.97}},
      {"G.726-32k", {16.0, 0.98, 0.98}},   {"G.726-40k", {20.0, 0.99, 0.98}},
      {"GSM-06.10", {14.0, 0.99, 0.98}},   {"G.729A", {-100.0, 0.85, 0.95}},
      {"G.723.1", {-100.0, 0.95, 0.95}},   {"iLBC-13k3", {-100.0, 0.85, 0.95}},
      {"iLBC-15k2", {-100.0, 0.85, 0.95}},
  };
  for (const auto& row : kRows)
    if (row.name == engineName)
      return &row.quality;
  return nullptr;
}

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Lcg {
  uint32_t state;
  double Next() {  // -1 .. 1
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  }
};

struct Resonator {
  double a1, a2, gain, y1 = 0, y2 = 0;
  Resonator(double freq, double bandwidth) {
    double r = std::exp(-kPi * bandwidth / 8000.0);
    a1 = 2 * r * std::cos(2 * kPi * freq / 8000.0);
    a2 = -r * r;
    gain = 1 - r;
  }
  double Step(double x) {
    double y = gain * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Glottal flow (an impulse through two one-pole low-passes) radiated from the lips (a first
// difference): the -6 dB per octave tilt of voiced speech.
struct Glottis {
  double lp1 = 0, lp2 = 0, last = 0;
  double Step(double x) {
    lp1 = 0.95 * lp1 + x;
    lp2 = 0.95 * lp2 + lp1;
    double y = lp2 - last;
    last = lp2;
    return y;
  }
};

// Second-order Butterworth high-pass at 250 Hz: the lower edge of the telephone band (and
// below it G.729's input high-pass at 140 Hz would take the fundamental out of the waveform).
void TelephoneBand(std::vector<double>& x) {
  const double w = std::tan(kPi * 250.0 / 8000.0);
  const double n = 1.0 / (1.0 + std::sqrt(2.0) * w + w * w);
  const double b0 = n, b1 = -2.0 * n, b2 = n;
  const double a1 = 2.0 * (w * w - 1.0) * n, a2 = (1.0 - std::sqrt(2.0) * w + w * w) * n;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& v : x) {
    double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    v = y;
  }
}

std::vector<int16_t> Normalise(const std::vector<double>& x, double peak) {
  double max = 1e-9;
  for (double v : x)
    max = std::max(max, std::fabs(v));
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    out[i] = static_cast<int16_t>(std::lround(x[i] / max * peak));
  return out;
}

}  // namespace

std::vector<int16_t> SpeechLike(size_t samples, unsigned seed, double peak) {
  Lcg rng{seed * 2654435761u + 12345u};
  Resonator f1(600, 90), f2(1400, 120), f3(2600, 200);
  Glottis glottis;
  std::vector<double> x(samples);
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    double t = static_cast<double>(i) / 8000.0;
    // Syllables of 250 ms: 170 ms voiced, 40 ms fricative, 40 ms pause.
    double inSyllable = std::fmod(t, 0.25);
    int syllable = static_cast<int>(t / 0.25);
    double source = 0, env = 0;
    if (inSyllable < 0.17) {
      double pitch = 110 + 40 * std::sin(2 * kPi * 0.7 * t) + 15 * (syllable % 3);
      phase += pitch / 8000.0;
      if (phase >= 1.0) {
        phase -= 1.0;
        source = 1.0;
      }
      env = std::sin(kPi * inSyllable / 0.17);
      source = glottis.Step(source) * 10.0 + 0.05 * rng.Next();
    } else if (inSyllable < 0.21) {
      env = 0.25 * std::sin(kPi * (inSyllable - 0.17) / 0.04);
      source = rng.Next() * 2.0;
    } else {
      source = 0.002 * rng.Next();
      env = 1.0;
    }
    x[i] = env * (f1.Step(source) + 0.6 * f2.Step(source) + 0.3 * f3.Step(source));
  }
  TelephoneBand(x);
  return Normalise(x, peak);
}

std::vector<int16_t> Vowel(size_t samples, double periodSamples, double peak) {
  Resonator f1(700, 80), f2(1200, 100), f3(2500, 150);
  Glottis glottis;
  std::vector<double> x(samples);
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    double source = 0;
    phase += 1.0 / periodSamples;
    if (phase >= 1.0) {
      phase -= 1.0;
      source = 1.0;
    }
    source = glottis.Step(source);
    x[i] = f1.Step(source) + 0.5 * f2.Step(source) + 0.25 * f3.Step(source);
  }
  return Normalise(x, peak);
}

std::vector<int16_t> WhiteNoise(size_t samples, double dbfs, unsigned seed) {
  Lcg rng{seed * 2654435761u + 777u};
  const double rms = 32768.0 * std::pow(10.0, dbfs / 20.0);
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    // Box-Muller on two uniform draws in (0, 1].
    double u1 = (rng.Next() + 1.0) / 2.0, u2 = (rng.Next() + 1.0) / 2.0;
    u1 = std::max(u1, 1e-12);
    double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(2 * kPi * u2);
    out[i] = static_cast<int16_t>(std::clamp(std::lround(g * rms), -32768L, 32767L));
  }
  return out;
}

double Rms(const int16_t* samples, size_t count) {
  if (count == 0)
    return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

double RmsDbfs(const int16_t* samples, size_t count) {
  return 20.0 * std::log10(std::max(Rms(samples, count), 1e-9) / 32768.0);
}

double GoertzelAmplitude(const int16_t* samples, size_t count, double frequency) {
  const double w = 2 * kPi * frequency / 8000.0;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < count; ++i) {
    double s = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(count);
}

double Correlation(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int lag) {
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i + lag < out.size() && i < ref.size(); ++i) {
    double a = ref[i], b = out[i + lag];
    sxy += a * b;
    sxx += a * a;
    syy += b * b;
  }
  return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0.0;
}

int BestLag(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int maxLag) {
  int best = 0;
  double bestCorr = -2;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double c = Correlation(ref, out, lag);
    if (c > bestCorr) {
      bestCorr = c;
      best = lag;
    }
  }
  return best;
}

double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int lag) {
  const size_t seg = 80;
  double sum = 0;
  int count = 0;
  for (size_t start = 0; start + seg + lag <= out.size() && start + seg <= ref.size();
       start += seg) {
    double sig = 0, err = 0;
    for (size_t i = start; i < start + seg; ++i) {
      double a = ref[i], b = out[i + lag];
      sig += a * a;
      err += (a - b) * (a - b);
    }
    if (sig / seg < 100.0 * 100.0)  // below about -50 dBFS: a pause
      continue;
    double snr = 10 * std::log10(sig / std::max(err, 1.0));
    sum += std::clamp(snr, -10.0, 40.0);
    ++count;
  }
  return count > 0 ? sum / count : 0.0;
}

double EnvelopeCorrelation(const std::vector<int16_t>& ref, const std::vector<int16_t>& out,
                           int lag) {
  const size_t seg = 160;
  std::vector<int16_t> a, b;  // contours in dB, as samples for Correlation
  for (size_t start = 0; start + seg + lag <= out.size() && start + seg <= ref.size();
       start += seg) {
    double ea = 0, eb = 0;
    for (size_t i = start; i < start + seg; ++i) {
      ea += double(ref[i]) * ref[i];
      eb += double(out[i + lag]) * out[i + lag];
    }
    auto db = [&](double e) {
      return static_cast<int16_t>(
          std::lround(100.0 * std::max(20.0, 10 * std::log10(e / seg + 1e-9))));
    };
    a.push_back(db(ea));
    b.push_back(db(eb));
  }
  // Correlation of deviations from the mean.
  auto centre = [](std::vector<int16_t>& v) {
    double m = 0;
    for (int16_t x : v)
      m += x;
    m /= std::max<size_t>(v.size(), 1);
    for (int16_t& x : v)
      x = static_cast<int16_t>(std::lround(x - m));
  };
  centre(a);
  centre(b);
  return Correlation(a, b, 0);
}

bool AvDecode(const std::string& decoder, int bitsPerCodedSample,
              const std::vector<std::vector<uint8_t>>& packets, std::vector<int16_t>& pcm) {
  av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_decoder_by_name(decoder.c_str());
  if (codec == nullptr)
    return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  ctx->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  ctx->bits_per_coded_sample = bitsPerCodedSample;
  if (!packets.empty())
    ctx->block_align = static_cast<int>(packets[0].size());
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (size_t p = 0; ok && p < packets.size(); ++p) {
    if (av_new_packet(pkt, static_cast<int>(packets[p].size())) < 0) {
      ok = false;
      break;
    }
    std::copy(packets[p].begin(), packets[p].end(), pkt->data);
    ok = avcodec_send_packet(ctx, pkt) == 0;
    av_packet_unref(pkt);
    while (ok && avcodec_receive_frame(ctx, frame) == 0) {
      for (int i = 0; i < frame->nb_samples; ++i) {
        switch (frame->format) {
          case AV_SAMPLE_FMT_S16:
          case AV_SAMPLE_FMT_S16P:
            pcm.push_back(reinterpret_cast<const int16_t*>(frame->data[0])[i]);
            break;
          case AV_SAMPLE_FMT_FLT:
          case AV_SAMPLE_FMT_FLTP: {
            float v = reinterpret_cast<const float*>(frame->data[0])[i] * 32768.0f;
            pcm.push_back(static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
            break;
          }
          default: ok = false;
        }
      }
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

}  // namespace testaudio
