// Packets from the far end, after decoding, as the sound-card sink gets them: any timestamps,
// payload types and sizes. The sink must never read beyond a payload, and every write must end
// (a gap is filled in 10 ms steps only up to 8000 units).
//
// Input: records of 7 bytes (timestamp, 4 bytes; payload type, 1; payload size, 2), each followed
// by nothing else: the payload is filled from the record itself.
#include <cstdint>
#include <cstring>

#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "ptlib/sound.h"

namespace {

// Takes every byte at once: nothing here waits for a device.
class NullSoundChannel : public PSoundChannel {
  PCLASSINFO(NullSoundChannel, PSoundChannel);

public:
  BOOL IsOpen() const override { return TRUE; }
  BOOL Close() override { return TRUE; }
  BOOL Write(const void*, PINDEX len) override {
    lastWriteCount = len;
    return TRUE;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096)
    return 0;
  // The first byte picks the sink's format (8000 Hz with concealment, 16000 Hz without, or one
  // with a payload type to check) and whether it is paused.
  const OpalMediaFormat* formats[] = {&GetOpalPCM16(), &GetOpalL16_MONO_16KHZ(),
                                      &GetOpalG711_ULAW_64K()};
  OpalAudioMediaStream sink(*formats[data[0] % 3], 1, FALSE, 2, new NullSoundChannel);
  sink.Open();
  if (data[0] & 0x80)
    sink.SetPaused(TRUE);
  ++data;
  --size;
  for (; size >= 7; data += 7, size -= 7) {
    DWORD timestamp;
    std::memcpy(&timestamp, data, 4);
    const auto type = RTP_DataFrame::PayloadTypes(data[4] & 0x7f);
    const PINDEX payload = PINDEX((data[5] | (data[6] << 8)) % 2000);
    RTP_DataFrame frame(payload);
    for (PINDEX i = 0; i < payload; ++i)
      frame.GetPayloadPtr()[i] = data[i % 7];
    frame.SetTimestamp(timestamp);
    frame.SetPayloadType(type);
    sink.WritePacket(frame);
  }
  sink.Close();
  return 0;
}
