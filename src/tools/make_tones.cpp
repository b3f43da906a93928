// Writes the program's own tone files into a folder: the incoming-call ring ("ringin.wav"), the
// call-start tone ("callstart.wav") and the call-drop tone ("calldrop.wav"), each 8000 Hz,
// 16-bit mono PCM, as the ring tone player plays them.
//
//   talvox_make_tones <folder>
#include <cstdio>

#include "ptlib/wavfile.h"
#include "ptlibex/dtmf.h"

namespace {

struct Tone {
  const char* file;
  const char* parts[6];  // PTones descriptions, played in order; null ends the list
};

// A ring of two bursts and a pause (played in a loop), a rising pair of beeps, and three
// short low beeps like a busy tone.
const Tone kTones[] = {
    {"ringin.wav", {"400+450:0.4-0.2", "400+450:0.4-2", nullptr}},
    {"callstart.wav", {"660:0.08-0.04", "880:0.12-0.1", nullptr}},
    {"calldrop.wav", {"480+620:0.25-0.25", "480+620:0.25-0.25", "480+620:0.25-0.1", nullptr}},
};

bool Write(const PString& folder, const Tone& tone) {
  PTones samples;
  for (const char* const* part = tone.parts; *part != nullptr; ++part)
    if (!samples.Generate(*part)) {
      std::fprintf(stderr, "make_tones: bad tone \"%s\"\n", *part);
      return false;
    }
  const PString path = folder + "/" + tone.file;
  PWAVFile file(path, PFile::WriteOnly);
  if (!file.IsOpen()) {
    std::fprintf(stderr, "make_tones: cannot write %s\n", path.c_str());
    return false;
  }
  std::vector<BYTE> bytes;
  for (PINDEX i = 0; i < samples.GetSize(); ++i) {
    bytes.push_back(BYTE(uint16_t(samples[i]) & 0xFF));
    bytes.push_back(BYTE(uint16_t(samples[i]) >> 8));
  }
  return file.Write(bytes.data(), PINDEX(bytes.size())) && file.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: talvox_make_tones <folder>\n");
    return 2;
  }
  for (const Tone& tone : kTones)
    if (!Write(argv[1], tone))
      return 1;
  return 0;
}
