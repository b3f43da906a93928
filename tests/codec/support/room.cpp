/*
 * Simulates an acoustic echo path and measures how well an engine removes it. A WAV impulse
 * response is scaled to a chosen echo level, and recording convolves it with everything played so
 * far and adds noise. Playing must come before recording, because the microphone cannot run ahead
 * of the loudspeaker. The resulting microphone signal can go through an echo engine, and the
 * energies before and after give the reduction in dB.
 */
#include "codec/support/room.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "codec/support/audio.h"
#include "platform/echokit.h"

namespace testaudio {

std::vector<double> ReadWavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return {};
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // A size field that runs past the end of the file is cut to the bytes present.
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<double> samples(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = s / 32768.0;
      }
      return samples;
    }
    // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return {};
}

void EchoMeasure::Add(const std::vector<int16_t>& mic, const std::vector<int16_t>& out,
                      size_t settleSamples) {
  constexpr double kEchoActive = 330;  // -40 dBFS
  for (size_t at = settleSamples; at + 80 <= std::min(mic.size(), out.size()); at += 80) {
    // Only the microphone level gates a frame, so both sums cover the same frames however quiet
    // the output is.
    if (Rms(&mic[at], 80) < kEchoActive)
      continue;
    for (size_t i = at; i < at + 80; ++i) {
      micEnergy += double(mic[i]) * mic[i];
      outEnergy += double(out[i]) * out[i];
    }
  }
}

std::vector<int16_t> CancelWithEngine(const char* engine, const std::vector<int16_t>& mic,
                                      const std::vector<int16_t>& far, size_t lag) {
  // Starting from a copy leaves the microphone audio wherever the engine does not run: unknown
  // name, failed Init, first `lag` samples, incomplete last frame.
  std::vector<int16_t> out(mic);
  const echokit::EchoFxns* fx = echokit::GetEchoFxns(engine);
  if (fx == nullptr)
    return out;
  echokit::Info info{};
  fx->GetInfo(nullptr, &info);
  echokit::Options o = info.defaults;
  o.sampleRate = 8000;
  o.echoTailMs = 200;
  int count = 0;
  fx->NumAlloc(&o, &count);
  std::vector<echokit::MemBank> banks(static_cast<size_t>(count));
  fx->MemAlloc(&o, banks.data());
  // aligned_alloc wants a multiple of the alignment, so 100 bytes become 128.
  for (auto& b : banks)
    b.mem = std::aligned_alloc(64, size_t(b.bytes + 63) / 64 * 64);
  echokit::Handle h = nullptr;
  if (fx->Init(&o, banks.data(), &h) == 0) {
    for (size_t at = lag; at + 80 <= mic.size() && at - lag + 80 <= far.size(); at += 80)
      fx->CancelEcho(h, &mic[at], &far[at - lag], &out[at]);
    fx->Release(h);
  }
  for (auto& b : banks)
    std::free(b.mem);
  return out;
}

double EchoMeasure::ErleDb() const {
  return 10 * std::log10(std::max(micEnergy, 1.0) / std::max(outEnergy, 1.0));
}

Room::Room(const std::vector<double>& impulseResponse, double echoGainDb, double noiseDbfs,
           unsigned seed)
    : response_(impulseResponse), noise_(WhiteNoise(8000 * 120, noiseDbfs, seed)) {
  double energy = 0;
  for (double v : response_)
    energy += v * v;
  // At -6 dB the scaled response has an energy of about 0.25; an all-zero response stays silent.
  const double scale = energy > 0 ? std::pow(10, echoGainDb / 20) / std::sqrt(energy) : 0;
  for (double& v : response_)
    v *= scale;
  while (firstTap_ < response_.size() && response_[firstTap_] == 0)
    ++firstTap_;
}

void Room::Play(const int16_t* samples, size_t count) {
  played_.insert(played_.end(), samples, samples + count);
}

std::vector<int16_t> Room::Record(size_t count) {
  // recorded_ never passes played_.size(), so the subtraction cannot wrap.
  count = std::min(count, played_.size() - recorded_);
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i, ++recorded_) {
    double v = noise_[recorded_ % noise_.size()];
    // Stopping at k == recorded_ treats everything before the first played sample as silence.
    for (size_t k = firstTap_; k < response_.size() && k <= recorded_; ++k)
      v += response_[k] * played_[recorded_ - k];
    out[i] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return out;
}

Room StandardRoom(const std::string& testDataDir) {
  return Room(ReadWavSamples(testDataDir + "/sound/room_ir.wav"), -6, -50);
}

}  // namespace testaudio
