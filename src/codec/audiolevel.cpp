#include "codec/audiolevel.h"

#include <algorithm>
#include <cstring>

#include "codec/g711.h"

int PCM16MeanLevel(const BYTE* payload, PINDEX bytes) {
  const PINDEX samples = bytes / 2;
  if (samples <= 0)
    return 0;
  long long sum = 0;
  for (PINDEX i = 0; i < samples; ++i) {
    int16_t s;
    std::memcpy(&s, payload + 2 * i, sizeof s);
    sum += s < 0 ? -int(s) : int(s);
  }
  return int(sum / samples);
}

unsigned PCM16LevelCode(int meanLevel) {
  const int16_t level = int16_t(std::clamp(meanLevel, 0, 32767));
  return unsigned(~G711_Linear2ULaw(level)) & 0x7f;
}
