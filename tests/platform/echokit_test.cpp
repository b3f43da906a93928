// The echo-canceller kit: set-up rules and what each engine does to a simple echo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codeckit.h"
#include "platform/echokit.h"

namespace {

struct Canceller {
  const echokit::EchoFxns* fx;
  std::vector<echokit::MemBank> banks;
  echokit::Handle handle = nullptr;
  int status;

  Canceller(const char* engine, int rate = 8000, int tail = 200, int bits = 16, int shrink = 0) {
    fx = echokit::GetEchoFxns(engine);
    echokit::Info info{};
    fx->GetInfo(nullptr, &info);
    echokit::Options o = info.defaults;
    o.sampleRate = rate;
    o.echoTailMs = tail;
    o.bitsPerSample = bits;
    int count = 0;
    fx->NumAlloc(&o, &count);
    banks.resize(count);
    fx->MemAlloc(&o, banks.data());
    for (auto& b : banks) {
      b.bytes -= shrink;
      b.mem = std::aligned_alloc(64, (b.bytes + 64) / 64 * 64);
    }
    status = fx->Init(&o, banks.data(), &handle);
  }
  ~Canceller() {
    if (status == codeckit::NoError)
      fx->Release(handle);
    for (auto& b : banks)
      std::free(b.mem);
  }
};

// Speech-shaped noise in syllables (4 per second), deterministic.
std::vector<int16_t> Talk(size_t n, int rate, unsigned seed, double level) {
  std::vector<int16_t> x(n);
  uint32_t s = seed;
  double lp = 0;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    double w = static_cast<double>(s >> 8) / 8388608.0 - 1.0;
    lp = 0.7 * lp + w;
    double env = std::max(0.0, std::sin(2 * 3.14159265 * 2.0 * i / rate));
    x[i] = static_cast<int16_t>(level * env * lp / 2.0);
  }
  return x;
}

double Energy(const std::vector<int16_t>& v, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i)
    e += double(v[i]) * v[i];
  return e;
}

TEST(EchoKit, EnginesByName) {
  EXPECT_NE(echokit::GetEchoFxns("speex"), nullptr);
  EXPECT_NE(echokit::GetEchoFxns("webrtc"), nullptr);
  EXPECT_EQ(echokit::GetEchoFxns("IPP_EC_FP"), echokit::GetEchoFxns(echokit::DefaultEchoEngine()));
  EXPECT_EQ(echokit::GetEchoFxns("IPP_EC_INT"), nullptr);
  EXPECT_EQ(echokit::GetEchoFxns(nullptr), nullptr);
}

TEST(EchoKit, RefusedSetUps) {
  struct {
    int rate, tail, bits, shrink;
    int status;
  } rows[] = {
      {8000, 200, 16, 0, codeckit::NoError},
      {16000, 200, 16, 0, codeckit::NoError},
      {32000, 200, 16, 0, codeckit::UnsupportedPCMType},
      {8000, 200, 8, 0, codeckit::UnsupportedPCMType},
      {8000, 250, 16, 0, codeckit::UnsupportedEchoTail},
      {8000, 0, 16, 0, codeckit::UnsupportedEchoTail},
      {8000, 200, 16, 1, codeckit::BadDataPointer},
  };
  for (const char* engine : {"speex", "webrtc"}) {
    for (const auto& r : rows) {
      Canceller c(engine, r.rate, r.tail, r.bits, r.shrink);
      EXPECT_EQ(c.status, r.status) << engine << " rate " << r.rate << " tail " << r.tail;
    }
  }
}

TEST(EchoKit, BadCallsAreRefused) {
  for (const char* engine : {"speex", "webrtc"}) {
    Canceller c(engine);
    ASSERT_EQ(c.status, codeckit::NoError);
    short frame[80] = {};
    EXPECT_EQ(c.fx->CancelEcho(c.handle, nullptr, frame, frame), codeckit::BadDataPointer);
    EXPECT_EQ(c.fx->CancelEcho(c.handle, frame, nullptr, frame), codeckit::BadDataPointer);
    EXPECT_EQ(c.fx->CancelEcho(nullptr, frame, frame, frame), codeckit::InvalidHandler);
    EXPECT_EQ(c.fx->Release(c.handle), codeckit::NoError);
    EXPECT_EQ(c.fx->CancelEcho(c.handle, frame, frame, frame), codeckit::InvalidHandler);
    c.status = codeckit::InvalidHandler;  // already released
  }
}

class EchoEngineTest : public ::testing::TestWithParam<std::pair<const char*, int>> {};

// A 40 ms delayed, 6 dB weaker echo of the far talker is taken down by at least 10 dB once
// the engine has adapted (bench_aec measures the engines in detail); a near talker with a
// silent far end passes.
TEST_P(EchoEngineTest, RemovesEchoKeepsNearTalker) {
  auto [engine, rate] = GetParam();
  const int frame = rate / 100;
  const size_t n = static_cast<size_t>(rate) * 6;
  std::vector<int16_t> far = Talk(n, rate, 3, 12000);
  std::vector<int16_t> mic(n, 0);
  const size_t delay = rate / 25;
  for (size_t i = delay + 2; i < n; ++i)
    mic[i] = static_cast<int16_t>(0.35 * far[i - delay] + 0.15 * far[i - delay - 2]);
  Canceller c(engine, rate);
  ASSERT_EQ(c.status, codeckit::NoError);
  std::vector<int16_t> out(n);
  for (size_t k = 0; k + frame <= n; k += frame)
    ASSERT_EQ(c.fx->CancelEcho(c.handle, &mic[k], &far[k], &out[k]), codeckit::NoError);
  double erle = 10 * std::log10(Energy(mic, n / 2, n) / std::max(Energy(out, n / 2, n), 1.0));
  std::printf("%s at %d Hz: ERLE %.1f dB\n", engine, rate, erle);
  EXPECT_GT(erle, 10.0);

  Canceller fresh(engine, rate);
  std::vector<int16_t> near = Talk(n, rate, 9, 8000), silent(frame, 0);
  for (size_t k = 0; k + frame <= n; k += frame)
    ASSERT_EQ(fresh.fx->CancelEcho(fresh.handle, &near[k], silent.data(), &out[k]),
              codeckit::NoError);
  double kept = 10 * std::log10(Energy(out, n / 2, n) / Energy(near, n / 2, n));
  EXPECT_GT(kept, -3.0) << engine;
}

INSTANTIATE_TEST_SUITE_P(Engines, EchoEngineTest,
                         ::testing::Values(std::pair{"speex", 8000}, std::pair{"speex", 16000},
                                           std::pair{"webrtc", 8000}, std::pair{"webrtc", 16000}),
                         [](const auto& info) {
                           return std::string(info.param.first) + "_" +
                                  std::to_string(info.param.second);
                         });

}  // namespace
