// RTP frames of 16-bit PCM for the tests of the audio filters, and running one filter on a
// frame as a patch's chain does.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ptlib/notifier.h"
#include "rtp/rtpframe.h"

namespace testaudio {

inline RTP_DataFrame PcmFrame(const int16_t* samples, size_t count, DWORD timestamp = 0) {
  RTP_DataFrame frame(PINDEX(count * 2));
  std::memcpy(frame.GetPayloadPtr(), samples, count * 2);
  frame.SetTimestamp(timestamp);
  return frame;
}

inline std::vector<int16_t> PcmOf(const RTP_DataFrame& frame) {
  std::vector<int16_t> samples(size_t(frame.GetPayloadSize() / 2));
  std::memcpy(samples.data(), frame.GetPayloadPtr(), samples.size() * 2);
  return samples;
}

// Calls the filter with the frame and a continue flag that starts true; returns the flag.
inline BOOL RunFilter(const PNotifier& filter, RTP_DataFrame& frame) {
  BOOL continueFlag = TRUE;
  filter(frame, FilterFlagArgument(continueFlag));
  return continueFlag;
}

}  // namespace testaudio
