// The sound-card end of the media path: a raw stream over a byte channel.
//
// Writing at 8000 Hz: every whole 10 ms block goes through the G.711 Appendix I concealment
// (codec/g711plc.h) as good audio, and a silence request plays one concealed block, so a lost
// packet sounds like the speech around it and what the card plays lags by 30 samples. Other
// clock rates are written unchanged and play zeros for a silence request. Each block the channel
// accepted also goes through the patch's played-audio chain (the echo canceller's far end).
#include <cstdlib>
#include <cstring>

#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "ptlib/ptrace.h"
#include "ptlib/sound.h"

namespace {
// The block the concealment works on, and the silence written for a missing packet: 10 ms of
// 16-bit samples (160 bytes at 8000 Hz).
constexpr unsigned kBlockMs = 10;
constexpr unsigned kBytesPerSample = 2;
// The one clock rate the concealment (G.711 Appendix I) is made for.
constexpr unsigned kConcealmentClockRate = 8000;
static_assert(kConcealmentClockRate * kBlockMs / 1000 == G711Concealment::kFrameSamples);
}  // namespace

OpalRawMediaStream::OpalRawMediaStream(const OpalMediaFormat& format, unsigned session, BOOL source,
                                       PChannel* chan, BOOL autoDelete)
    : OpalMediaStream(format, session, source), channel(chan) {
  if (chan != nullptr && autoDelete)
    chan->safeAutoDelete = TRUE;
}

// The channel is not closed here: it closes when its last reference goes.
OpalRawMediaStream::~OpalRawMediaStream() {
  PWaitAndSignal lock(channelMutex);
  channel = nullptr;
}

PSafePtr<PChannel> OpalRawMediaStream::GetChannel() const {
  PWaitAndSignal lock(channelMutex);
  return channel;
}

BOOL OpalRawMediaStream::Close() {
  PTRACE(1, "Media\tClosing raw media stream " << *this);
  if (!OpalMediaStream::Close()) {
    PTRACE(1, "Media\tFailed to close raw media stream " << *this);
    return FALSE;
  }
  PWaitAndSignal lock(channelMutex);
  BOOL ok = !channel.IsNULL() && channel->Close();
  PTRACE(1,
         "Media\tClosed raw media stream (return = " << (ok ? "TRUE" : "FALSE") << ") " << *this);
  return ok;
}

BOOL OpalRawMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length) {
  PSafePtr<PChannel> chan = GetChannel();
  return ReadChannelData(chan, data, size, length);
}

BOOL OpalRawMediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written) {
  PSafePtr<PChannel> chan = GetChannel();
  return WriteChannelData(chan, data, length, written);
}

BOOL OpalRawMediaStream::ReadChannelData(PChannel* chan, BYTE* data, PINDEX size, PINDEX& length) {
  length = 0;
  if (IsSink()) {
    PTRACE(1, "Media\tTried to read from sink media stream");
    return FALSE;
  }
  PWaitAndSignal lock(channelMutex);
  if (!IsOpen() || chan == nullptr)
    return FALSE;
  while (length < size) {
    if (!chan->Read(data + length, size - length))
      return FALSE;
    const PINDEX got = chan->GetLastReadCount();
    // A read that succeeds with nothing would come round again for ever, holding this lock.
    if (got <= 0) {
      PTRACE(1, "Media\tChannel read returned no data on " << *this);
      return FALSE;
    }
    length += got;
  }
  AddLevel(data, length);
  return TRUE;
}

BOOL OpalRawMediaStream::WriteChannelData(PChannel* chan, const BYTE* data, PINDEX length,
                                          PINDEX& written) {
  written = 0;
  if (IsSource()) {
    PTRACE(1, "Media\tTried to write to source media stream");
    return FALSE;
  }
  PWaitAndSignal lock(channelMutex);
  if (!IsOpen() || chan == nullptr)
    return FALSE;

  const unsigned clockRate = mediaFormat.GetClockRate();
  const PINDEX block = PINDEX(clockRate * (kBlockMs * kBytesPerSample) / 1000);
  const bool conceal = clockRate == kConcealmentClockRate;
  if (data != nullptr && length > 0) {
    workBuffer.assign(data, data + length);
    if (conceal)
      for (PINDEX at = 0; at + block <= length; at += block)
        concealment.AddGoodFrame(reinterpret_cast<int16_t*>(workBuffer.data() + at));
  } else {
    workBuffer.assign(size_t(block), 0);
    if (conceal)
      concealment.ConcealLostFrame(reinterpret_cast<int16_t*>(workBuffer.data()));
  }

  PSafePtr<OpalMediaPatch> patch = GetPatch();
  auto* sound = patch.IsNULL() ? nullptr : dynamic_cast<PSoundChannel*>(chan);
  const PINDEX total = PINDEX(workBuffer.size());
  while (written < total) {
    if (!chan->Write(workBuffer.data() + written, total - written))
      return FALSE;
    const PINDEX n = chan->GetLastWriteCount();
    if (n <= 0)
      return FALSE;
    if (!patch.IsNULL()) {
      playedFrame.SetPayloadSize(n);
      // The played-audio chain reads the frame's timestamp as the clock units left before the
      // block is heard (0: the channel cannot tell), which lines the echo canceller up.
      const unsigned delayMs = sound != nullptr ? sound->GetPlaybackDelay() : 0;
      playedFrame.SetTimestamp(DWORD(uint64_t(delayMs) * clockRate / 1000));
      std::memcpy(playedFrame.GetPayloadPtr(), workBuffer.data() + written, size_t(n));
      patch->FilterPlayedFrame(playedFrame, mediaFormat);
    }
    written += n;
  }
  AddLevel(workBuffer.data(), written);
  return TRUE;
}

void OpalRawMediaStream::AddLevel(const BYTE* data, PINDEX bytes) {
  const PINDEX samples = bytes / 2;
  for (PINDEX i = 0; i < samples; ++i) {
    int16_t sample;
    std::memcpy(&sample, data + 2 * i, sizeof(sample));
    levelSum += PUInt64(std::abs(int(sample)));
  }
  levelSamples += int(samples);
}

unsigned OpalRawMediaStream::GetAverageSignalLevel() {
  PWaitAndSignal lock(channelMutex);
  if (levelSamples == 0)
    return UINT_MAX;
  const PUInt64 average = levelSum / PUInt64(levelSamples);
  levelSum = average;
  levelSamples = 1;
  return unsigned(average);
}

// ---------------------------------------------------------------------------------------------

OpalAudioMediaStream::OpalAudioMediaStream(const OpalMediaFormat& format, unsigned session,
                                           BOOL source, PINDEX buffers, PSoundChannel* chan,
                                           BOOL autoDelete)
    : OpalRawMediaStream(format, session, source, chan, autoDelete), soundChannelBuffers(buffers) {}

BOOL OpalAudioMediaStream::SetDataSize(PINDEX dataSize) {
  if (dataSize <= 0)
    return FALSE;
  PSafePtr<PChannel> chan = GetChannel();
  auto* sound = dynamic_cast<PSoundChannel*>(static_cast<PChannel*>(chan));
  if (sound != nullptr)
    sound->SetBuffers(dataSize, soundChannelBuffers);
  return OpalMediaStream::SetDataSize(dataSize);
}
