#include "ptlibex/dtmf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kMaxSeconds = 60.0;
constexpr double kNyquist = PTones::SampleRate / 2.0;

// A plain decimal number ("2", "0.4"), nothing else around it.
bool ParseNumber(const std::string& text, double& value) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
    return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(value);
}

}  // namespace

size_t PTones::SamplesFor(double ms) {
  return static_cast<size_t>(std::lround(ms * double(SampleRate) / 1000.0));
}

void PTones::AddSilence(unsigned ms) {
  std::vector<short>& samples = GetVector();
  samples.resize(samples.size() + SamplesFor(ms), 0);
}

void PTones::AddFrequencies(const double* frequencies, size_t count, unsigned ms, unsigned volume) {
  const double amplitude = double(SineAmplitude) * std::min(volume, MaxVolume) / 100.0;
  std::vector<short>& samples = GetVector();
  const size_t start = samples.size();
  const size_t n = SamplesFor(ms);
  samples.resize(start + n);
  for (size_t i = 0; i < n; ++i) {
    double v = 0;
    for (size_t f = 0; f < count; ++f)
      v += std::sin(2 * kPi * frequencies[f] * static_cast<double>(i) / double(SampleRate));
    samples[start + i] =
        static_cast<short>(std::clamp(std::lround(amplitude * v), -32768L, 32767L));
  }
}

BOOL PTones::Generate(const PString& description, unsigned volume) {
  const std::string text = description.c_str();
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    return FALSE;

  std::vector<double> frequencies;
  size_t from = 0;
  for (;;) {
    size_t plus = text.find('+', from);
    size_t end = plus == std::string::npos || plus > colon ? colon : plus;
    double f = 0;
    if (!ParseNumber(text.substr(from, end - from), f) || f <= 0 || f >= kNyquist)
      return FALSE;
    frequencies.push_back(f);
    if (end == colon)
      break;
    from = end + 1;
  }

  const std::string times = text.substr(colon + 1);
  const size_t dash = times.find('-');
  double on = 0, off = 0;
  if (!ParseNumber(times.substr(0, dash), on) ||
      (dash != std::string::npos && !ParseNumber(times.substr(dash + 1), off)) ||
      on > kMaxSeconds || off > kMaxSeconds)
    return FALSE;

  AddFrequencies(frequencies.data(), frequencies.size(), unsigned(std::lround(on * 1000)), volume);
  AddSilence(unsigned(std::lround(off * 1000)));
  return TRUE;
}

PDTMFEncoder::PDTMFEncoder(const char* digits, unsigned ms) {
  for (const char* p = digits; p != nullptr && *p != '\0'; ++p)
    if (AddTone(*p, ms))
      AddSilence(ms);
}

bool PDTMFEncoder::KeyFrequencies(char key, double& row, double& column) {
  static const char kKeys[] = "123A456B789C*0#D";
  static const double kRows[4] = {697, 770, 852, 941};
  static const double kColumns[4] = {1209, 1336, 1477, 1633};
  const char* at = key != '\0' ? std::strchr(kKeys, key) : nullptr;
  if (at == nullptr)
    return false;
  const size_t index = static_cast<size_t>(at - kKeys);
  row = kRows[index / 4];
  column = kColumns[index % 4];
  return true;
}

BOOL PDTMFEncoder::AddTone(char key, unsigned ms, unsigned volume) {
  double pair[2];
  if (!KeyFrequencies(key, pair[0], pair[1]))
    return FALSE;
  AddFrequencies(pair, 2, ms, volume);
  return TRUE;
}
