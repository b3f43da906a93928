// WAV files come from beside the executable (ring tones) and may be anything: opening and
// reading one must either work or fail with a reason, never read outside the file's data.
#include "ptlib/wavfile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input lives in an anonymous memory file of this process, opened by its /proc name: no
  // two runs share it, and nothing is left behind however the run ends.
  static const int fd = ::memfd_create("talvox-wavfuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0)
    return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != ssize_t(size))
    return 0;
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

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
