// A whole call over the test room: a sound-card connection whose loudspeaker and microphone are
// the room's (RoomSound), and a network leg that sends the far end's speech as G.711 µ-law in
// 20 ms packets. The audio goes through the call's two real patches, with the connection's own
// filters in their places, unpaced on the manual process clock and in step with the devices.
// The echo canceller is the named kit engine; the other filters are the connection's defaults
// (no silence detection, no key tone).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/echocancel.h"
#include "codec/support/room.h"

namespace talvox::test {

struct RoomCallSettings {
  const char* engine = "speex";
  OpalEchoCanceler::Params echo;  // the manager's, for the call
  std::vector<int16_t> far;       // 8000 Hz; at least a second longer than micSamples
  size_t micSamples = 0;  // the call is cleared once the microphone patch has given out these
  int64_t loudspeakerLeadMs = 0;  // see RoomSound
};

struct RoomCallResult {
  std::string failure;  // empty when the call ran to the end
  // What the loudspeaker played; what the microphone recorded and the microphone patch's audio
  // after the connection's filters, sample for sample, micSamples of each. All three start
  // together on the room's time line.
  std::vector<int16_t> played, mic, out;
  // The pairing the canceller found: microphone sample n met played sample n - cancellerLag. It
  // starts cancelling with the first microphone block read once the first block played is the
  // minimum buffer time old, pairing it with that first played sample.
  size_t cancellerLag = 0;
  // Time spent in the canceller's two filters (with the disabled silence detector before it).
  double echoSeconds = 0;
  size_t underrunSamples = 0;  // silence the loudspeaker played for want of audio, in the call
};

// Needs the manual clock (PClock::SetManual).
RoomCallResult RunRoomCall(testaudio::Room room, const RoomCallSettings& settings);

}  // namespace talvox::test
