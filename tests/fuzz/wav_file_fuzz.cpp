// WAV files come from beside the executable (ring tones) and may be anything: opening and
// reading one must either work or fail with a reason, never read outside the file's data.
#include "ptlib/wavfile.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/talvox-wavfuzz-" + std::to_string(getpid()) + ".wav";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr)
    return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  PWAVFile wav;
  if (wav.Open(PString(path.c_str()), PFile::ReadOnly)) {
    char buffer[4096];
    for (int i = 0; i < 64 && wav.Read(buffer, sizeof buffer); ++i) {
    }
    wav.SetPosition(0);
    wav.RawRead(buffer, sizeof buffer);
  }
  return 0;
}
