// The network end of the media path: an RTP stream over one direction of an RTP session, with
// the drift correction of the outgoing timestamps described in mediastrm.h.
#include <ostream>

#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "ptlib/ptrace.h"
#include "ptlib/timer.h"
#include "rtp/rtpsession.h"

namespace {

// Packets sent before the correction starts judging: the sound card's first buffers come in a
// burst.
constexpr unsigned kSettlePackets = 50;
constexpr PInt64 kResyncMs = 2000;
constexpr PInt64 kThresholdMs = 50;
constexpr PInt64 kStepMs = 10;

}  // namespace

OpalRTPMediaStream::OpalRTPMediaStream(const OpalMediaFormat& format, BOOL source,
                                       RTP_Session& session, unsigned minJitter, unsigned maxJitter)
    : OpalMediaStream(format, session.GetSessionID(), source), rtpSession(&session),
      minAudioJitterDelay(minJitter), maxAudioJitterDelay(maxJitter) {}

BOOL OpalRTPMediaStream::Open() {
  if (IsOpen())
    return TRUE;
  rtpSession->Reopen(IsSource());
  return OpalMediaStream::Open();
}

// The session's direction closes first, so that a read blocked in it ends and the patch thread
// lets go of the patch lock.
BOOL OpalRTPMediaStream::Close() {
  PTRACE(3, "Media\tClosing RTP for " << *this);
  rtpSession->Close(IsSource());
  return OpalMediaStream::Close();
}

BOOL OpalRTPMediaStream::ReadPacket(RTP_DataFrame& packet) {
  if (IsSink()) {
    PTRACE(1, "Media\tTried to read from sink media stream");
    return FALSE;
  }
  if (!rtpSession->ReadBufferedData(timestamp.load(), packet))
    return FALSE;
  timestamp = packet.GetTimestamp();
  return TRUE;
}

BOOL OpalRTPMediaStream::CorrectDrift(RTP_DataFrame& packet) {
  const PInt64 now = PTimer::Tick().GetMilliSeconds();
  const PInt64 units = PInt64(mediaFormat.GetClockRate() / 1000);
  ++packetsWritten;
  if (packetsWritten == 1) {
    referenceTick = now;
    referenceTimestamp = packet.GetTimestamp();
    timestampOffset = 0;
    return TRUE;
  }
  if (packetsWritten <= kSettlePackets)
    return TRUE;

  // The telephone-event type of the catalogue; a negotiated other type counts as audio.
  if (packet.GetPayloadType() != GetOpalRFC2833().GetPayloadType()) {
    const PInt64 advance =
        PInt64(DWORD(packet.GetTimestamp() - referenceTimestamp)) + timestampOffset;
    const PInt64 elapsed = PInt64(DWORD(now - referenceTick)) * units;
    if (advance > elapsed + kResyncMs * units || advance + kResyncMs * units < elapsed) {
      referenceTick = now;
      referenceTimestamp = packet.GetTimestamp();
      timestampOffset = 0;
    } else if (advance > elapsed + kThresholdMs * units) {
      timestampOffset -= int32_t(kStepMs * units);
      PTRACE(5, "OpalRTPMediaStream\tAdjusting rtp timestamp for "
                    << timestampOffset << " time units. Reason is inaccurate clock on sound-card");
      PTRACE(5, "OpalRTPMediaStream\tDiscarding RTP packet for sending: " << packet);
      return FALSE;
    } else if (advance + kThresholdMs * units < elapsed) {
      timestampOffset += int32_t(kStepMs * units);
      PTRACE(5, "OpalRTPMediaStream\tAdjusting rtp timestamp for "
                    << timestampOffset << " time units. Reason is inaccurate clock on sound-card");
    }
  }
  packet.SetTimestamp(DWORD(packet.GetTimestamp() + DWORD(timestampOffset)));
  return TRUE;
}

BOOL OpalRTPMediaStream::WritePacket(RTP_DataFrame& packet) {
  if (IsPaused())
    packet.SetPayloadSize(0);
  if (IsSource()) {
    PTRACE(1, "Media\tTried to write to source media stream");
    return FALSE;
  }
  timestamp = packet.GetTimestamp();
  if (!CorrectDrift(packet))
    return TRUE;
  if (packet.GetPayloadSize() == 0)
    return TRUE;
  return rtpSession->WriteData(packet);
}

BOOL OpalRTPMediaStream::SetDataSize(PINDEX dataSize) {
  if (dataSize <= 0)
    return FALSE;
  if (IsSource() || dataSize > MaxRTPDataSize)
    dataSize = MaxRTPDataSize;
  return OpalMediaStream::SetDataSize(dataSize);
}

void OpalRTPMediaStream::EnableJitterBuffer() const {
  if (!mediaFormat.NeedsJitterBuffer())
    return;
  const unsigned units = mediaFormat.GetClockRate() / 1000;
  rtpSession->SetJitterBufferSize(minAudioJitterDelay * units, maxAudioJitterDelay * units, units,
                                  30000);
}

unsigned OpalRTPMediaStream::GetJitterBufferOverruns() const {
  return rtpSession->GetJitterBufferOverruns();
}
