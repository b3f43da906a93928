// The microphone side of a call as the RFC 2833 transmit filter sees it: encoded frames (PCMU,
// 20 ms) handed to the filter one after another on the manual clock, and what left, packet by
// packet, as an RTP sink would record it.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/rfc2833.h"
#include "codec/support/pcmframe.h"
#include "support/manual_clock.h"

namespace testaudio {

struct SentPacket {
  RTP_DataFrame frame;
  bool event = false;  // an event packet (else the audio frame as it came)
  bool marker = false;
  DWORD timestamp = 0;
  BYTE code = 0;
  BYTE flags = 0;  // end bit and volume
  unsigned duration = 0;
};

class Rfc2833Wire {
public:
  Rfc2833Wire(OpalRFC2833Proto& handler, talvox::test::ManualClock& clock, DWORD firstTimestamp)
      : handler_(handler), clock_(clock), timestamp_(firstTimestamp) {}

  // One frame through the filter, then 20 ms pass (the timers due by then have fired).
  SentPacket Next() {
    RTP_DataFrame frame(160);
    std::vector<BYTE> audio(160, 0xff);
    std::copy(audio.begin(), audio.end(), frame.GetPayloadPtr());
    frame.SetPayloadType(RTP_DataFrame::PCMU);
    frame.SetTimestamp(timestamp_);
    frame.SetSequenceNumber(sequence_++);
    frame.SetSyncSource(0x5eed1e55);
    RunFilter(handler_.GetTransmitHandler(), frame);
    SentPacket p;
    p.event = frame.GetPayloadType() != RTP_DataFrame::PCMU;
    p.marker = frame.GetMarker();
    p.timestamp = frame.GetTimestamp();
    if (p.event && frame.GetPayloadSize() == 4) {
      const BYTE* b = frame.GetPayloadPtr();
      p.code = b[0];
      p.flags = b[1];
      p.duration = unsigned(b[2] << 8 | b[3]);
    }
    p.frame = frame;
    timestamp_ += 160;
    clock_.AdvanceTimers(PTimeInterval(20));
    return p;
  }

  std::vector<SentPacket> Next(int frames) {
    std::vector<SentPacket> sent;
    for (int i = 0; i < frames; ++i)
      sent.push_back(Next());
    return sent;
  }

private:
  OpalRFC2833Proto& handler_;
  talvox::test::ManualClock& clock_;
  DWORD timestamp_;
  WORD sequence_ = 1;
};

}  // namespace testaudio
