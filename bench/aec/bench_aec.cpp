// Echo-canceller engines on one synthetic echo path: ERLE and CPU time per second of audio.
//
// The scene, at 8000 Hz: a speech-like far-end signal plays through a room whose impulse
// response starts after a delay of 50, 100 or 150 ms and decays exponentially over the next
// 50 ms; the microphone picks up that echo 6 dB down, white noise 50 dB below full scale and,
// in two double-talk stretches, a near-end talker. Each engine gets the same 10 ms frame pairs.
//
// ERLE is measured where only the far end talks, after the first 4 s of adaptation:
// 10 log10(microphone energy / output energy), averaged in energy over the three delays. The
// near-end loss in double talk (how much of the near talker the engine takes away) goes to
// stderr as a second criterion.
//
// Output, one line per engine:  erle <engine> <dB> realtime <fraction of real time>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/echokit.h"

namespace {

constexpr int kRate = 8000;
constexpr int kFrame = kRate / 100;
constexpr double kPi = 3.14159265358979323846;

struct Lcg {
  uint32_t s;
  double Next() {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s >> 8) / 8388608.0 - 1.0;
  }
};

// Syllables of voiced sound (glottal pulses through three formants) with pauses.
std::vector<double> Talker(size_t n, unsigned seed, double basePitch) {
  Lcg rng{seed};
  struct Res {
    double a1, a2, g, y1 = 0, y2 = 0;
    Res(double f, double bw) {
      double r = std::exp(-kPi * bw / kRate);
      a1 = 2 * r * std::cos(2 * kPi * f / kRate);
      a2 = -r * r;
      g = 1 - r;
    }
    double Step(double x) {
      double y = g * x + a1 * y1 + a2 * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  } f1(500 + seed % 7 * 40, 90), f2(1500 - seed % 5 * 60, 120), f3(2500, 200);
  std::vector<double> x(n);
  double phase = 0, lp1 = 0, lp2 = 0, last = 0;
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kRate;
    double pos = std::fmod(t + seed * 0.07, 0.3);
    double src = 0, env = 0;
    if (pos < 0.22) {
      phase += (basePitch + 30 * std::sin(2 * kPi * 0.5 * t)) / kRate;
      if (phase >= 1) {
        phase -= 1;
        src = 1;
      }
      env = std::sin(kPi * pos / 0.22);
      lp1 = 0.95 * lp1 + src;
      lp2 = 0.95 * lp2 + lp1;
      src = (lp2 - last) * 10 + 0.05 * rng.Next();
      last = lp2;
    }
    x[i] = env * (f1.Step(src) + 0.6 * f2.Step(src) + 0.3 * f3.Step(src));
  }
  double peak = 1e-9;
  for (double v : x)
    peak = std::max(peak, std::fabs(v));
  for (double& v : x)
    v /= peak;
  return x;
}

struct Scene {
  std::vector<int16_t> far, mic, nearOnly;
  std::vector<bool> farOnly, doubleTalk;  // per frame
};

Scene MakeScene(int delayMs, double seconds) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  Scene s;
  std::vector<double> far = Talker(n, 21, 120), near = Talker(n, 22, 210);
  // Room: delay, then 50 ms of exponentially decaying random taps (time constant 12 ms).
  Lcg rng{77};
  const int delay = delayMs * kRate / 1000;
  std::vector<double> ir(delay + kRate / 20, 0.0);
  for (size_t k = delay; k < ir.size(); ++k)
    ir[k] = rng.Next() * std::exp(-static_cast<double>(k - delay) / (0.012 * kRate));
  double norm = 0;
  for (double v : ir)
    norm += v * v;
  for (double& v : ir)
    v *= 0.5 / std::sqrt(norm);  // echo 6 dB below the far signal
  s.far.resize(n);
  s.mic.resize(n);
  s.nearOnly.resize(n);
  const size_t frames = n / kFrame;
  s.farOnly.assign(frames, false);
  s.doubleTalk.assign(frames, false);
  Lcg noise{5};
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kRate;
    bool talk = (t >= 8 && t < 10) || (t >= 13 && t < 15);
    double f = 16000 * far[i];
    s.far[i] = static_cast<int16_t>(f);
    double echo = 0;
    for (size_t k = delay; k < ir.size() && k <= i; ++k)
      echo += ir[k] * 16000 * far[i - k];
    double nearTalk = talk ? 12000 * near[i] : 0.0;
    double m = echo + nearTalk + 32768 * std::pow(10, -50 / 20.0) * noise.Next();
    s.mic[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, m)));
    s.nearOnly[i] = static_cast<int16_t>(nearTalk);
  }
  for (size_t k = 0; k < frames; ++k) {
    double t = static_cast<double>(k * kFrame) / kRate;
    double fe = 0, ne = 0;
    for (int i = 0; i < kFrame; ++i) {
      fe += double(s.far[k * kFrame + i]) * s.far[k * kFrame + i];
      ne += double(s.nearOnly[k * kFrame + i]) * s.nearOnly[k * kFrame + i];
    }
    bool farActive = fe / kFrame > 300.0 * 300.0;
    s.farOnly[k] = t >= 4 && farActive && ne == 0;
    s.doubleTalk[k] = t >= 4 && ne / kFrame > 300.0 * 300.0;
  }
  return s;
}

struct Result {
  double micEnergy = 0, outEnergy = 0;  // far-only frames
  double nearEnergy = 0, nearErr = 0;   // double-talk frames: near talker vs output
  double cpuSeconds = 0;
  double audioSeconds = 0;
  bool ok = true;
};

void Run(const char* engine, const Scene& s, Result& r) {
  const echokit::EchoFxns* fx = echokit::GetEchoFxns(engine);
  echokit::Info info{};
  fx->GetInfo(nullptr, &info);
  echokit::Options o = info.defaults;
  o.sampleRate = kRate;
  o.echoTailMs = 200;
  int count = 0;
  fx->NumAlloc(&o, &count);
  std::vector<echokit::MemBank> banks(count);
  fx->MemAlloc(&o, banks.data());
  for (auto& b : banks)
    b.mem = std::aligned_alloc(64, (b.bytes + 63) / 64 * 64);
  echokit::Handle h = nullptr;
  if (fx->Init(&o, banks.data(), &h) != 0) {
    r.ok = false;
    return;
  }
  std::vector<int16_t> out(s.mic.size());
  const size_t frames = s.mic.size() / kFrame;
  auto start = std::chrono::steady_clock::now();
  for (size_t k = 0; k < frames; ++k)
    if (fx->CancelEcho(h, &s.mic[k * kFrame], &s.far[k * kFrame], &out[k * kFrame]) != 0)
      r.ok = false;
  r.cpuSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.audioSeconds += static_cast<double>(frames * kFrame) / kRate;
  fx->Release(h);
  for (auto& b : banks)
    std::free(b.mem);
  for (size_t k = 0; k < frames; ++k) {
    for (int i = 0; i < kFrame; ++i) {
      size_t j = k * kFrame + i;
      if (s.farOnly[k]) {
        r.micEnergy += double(s.mic[j]) * s.mic[j];
        r.outEnergy += double(out[j]) * out[j];
      }
      if (s.doubleTalk[k]) {
        r.nearEnergy += double(s.nearOnly[j]) * s.nearOnly[j];
        r.nearErr += double(out[j]) * out[j];
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const char* engines[] = {"speex", "webrtc"};
  Result results[2];
  for (int delay : {50, 100, 150}) {
    Scene scene = MakeScene(delay, seconds);
    for (int e = 0; e < 2; ++e) {
      Result one;
      Run(engines[e], scene, one);
      std::fprintf(stderr, "# %s delay %d ms: erle %.1f dB, near talker kept %.1f dB\n", engines[e],
                   delay, 10 * std::log10(one.micEnergy / std::max(one.outEnergy, 1.0)),
                   10 * std::log10(std::max(one.nearErr, 1.0) / std::max(one.nearEnergy, 1.0)));
      Result& r = results[e];
      r.micEnergy += one.micEnergy;
      r.outEnergy += one.outEnergy;
      r.nearEnergy += one.nearEnergy;
      r.nearErr += one.nearErr;
      r.cpuSeconds += one.cpuSeconds;
      r.audioSeconds += one.audioSeconds;
      r.ok = r.ok && one.ok;
    }
  }
  int rc = 0;
  for (int e = 0; e < 2; ++e) {
    const Result& r = results[e];
    if (!r.ok) {
      std::fprintf(stderr, "# %s failed\n", engines[e]);
      rc = 1;
    }
    std::printf("erle %s %.1f realtime %.4f\n", engines[e],
                10 * std::log10(r.micEnergy / std::max(r.outEnergy, 1.0)),
                r.cpuSeconds / r.audioSeconds);
  }
  std::fprintf(stderr, "# default engine: %s\n", echokit::DefaultEchoEngine());
  return rc;
}
