// Every speech decoder takes frames straight from RTP: any bytes, any length. The first byte
// picks the engine, the rest is a sequence of frames of the engine's size (with the odd short
// or missing one), fed to one decoder so its state carries from frame to frame.
#include "codec/speechengines.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string_view> names = GetSpeechEngineNames();
  if (size < 2 || names.empty())
    return 0;
  const std::unique_ptr<SpeechEngine> engine = CreateSpeechEngine(names[data[0] % names.size()]);
  if (!engine)
    return 0;
  ++data;
  --size;

  std::vector<int16_t> pcm(engine->GetSamplesPerFrame() * 4);
  const size_t frame = engine->GetBytesPerFrame();
  while (size > 0) {
    // The low bits of a control byte choose: a whole frame, a cut frame, or a lost one.
    const uint8_t control = data[0];
    ++data;
    --size;
    size_t take = frame;
    if ((control & 3) == 1)
      take = control >> 2;
    if ((control & 3) == 2) {
      engine->Decode(nullptr, 0, pcm.data(), pcm.size());
      continue;
    }
    if (take > size)
      take = size;
    const std::vector<uint8_t> copy(data, data + take);  // exact size, so ASan sees overreads
    engine->Decode(copy.data(), copy.size(), pcm.data(), pcm.size());
    data += take;
    size -= take;
  }
  return 0;
}
