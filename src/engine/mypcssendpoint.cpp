/*
 * Joins the sound card to the engine for each call. The endpoint creates the connections, and
 * passes incoming calls, remote ringing and device failures on to the engine. A connection takes
 * its token from the endpoint while it is constructed; for the audio session it opens the sound
 * channel, reports the device to the engine and wraps the channel in a stream. That stream keeps
 * the connection's buffer depth and works out the card's buffers from it whenever its data size is
 * set.
 */
#include "engine/mypcssendpoint.h"

#include "engine/myopalmanager.h"
#include "ptlib/ptrace.h"

namespace {

constexpr unsigned kAudioSession = 1;
// The sound card's buffers hold about this much audio for frames of 10 ms or more.
constexpr PINDEX kBufferMs = 30;
constexpr PINDEX kScaleFromMs = 10;

}  // namespace

// ---------------------------------------------------------------------------------------------

MyPCSSEndPoint::MyPCSSEndPoint(MyOpalManager& manager)
    : OpalPCSSEndPoint(manager, "pc"), engine(manager) {
  SetSoundChannelBufferDepth(DefaultBufferDepth);
}

MyPCSSEndPoint::~MyPCSSEndPoint() = default;

PString MyPCSSEndPoint::GetNextConnectionToken() {
  // The increment and the read are one atomic step, so two calls set up at the same moment on
  // different threads cannot share a token.
  return psprintf("PCSS/%u", unsigned(++tokenCounter));
}

OpalPCSSConnection* MyPCSSEndPoint::CreateConnection(OpalCall& call, const PString& playDevice,
                                                     const PString& recordDevice, void*) {
  return new MyPCSSConnection(call, *this, playDevice, recordDevice);
}

PString MyPCSSEndPoint::OnGetDestination(const OpalPCSSConnection&) {
  return PString();
}

void MyPCSSEndPoint::OnShowIncoming(const OpalPCSSConnection& connection) {
  engine.OnIncomingCall(const_cast<OpalPCSSConnection&>(connection));
}

BOOL MyPCSSEndPoint::OnShowOutgoing(const OpalPCSSConnection& connection) {
  return engine.OnOutgoingCallRinging(const_cast<OpalPCSSConnection&>(connection));
}

void MyPCSSEndPoint::OnSoundChannelFailed(const OpalPCSSConnection& connection, BOOL isSource,
                                          const PString& device, const PString& error) {
  OpalPCSSEndPoint::OnSoundChannelFailed(connection, isSource, device, error);
  engine.OnSoundDeviceFailed(connection.GetCall(), isSource != FALSE, device, error);
}

// ---------------------------------------------------------------------------------------------

MyPCSSConnection::MyPCSSConnection(OpalCall& call, OpalPCSSEndPoint& ep, const PString& playDevice,
                                   const PString& recordDevice)
    : OpalPCSSConnection(call, ep, playDevice, recordDevice) {
  // Before the endpoint lists the connection under its token.
  if (auto* mine = dynamic_cast<MyPCSSEndPoint*>(&ep))
    callToken = mine->GetNextConnectionToken();
}

OpalMediaStream* MyPCSSConnection::CreateMediaStream(const OpalMediaFormat& mediaFormat,
                                                     unsigned sessionID, BOOL isSource) {
  if (sessionID != kAudioSession)
    return OpalPCSSConnection::CreateMediaStream(mediaFormat, sessionID, isSource);
  PSoundChannel* channel = CreateSoundChannel(mediaFormat, isSource);
  if (channel == nullptr)
    return nullptr;
  // The constructor accepts any OpalPCSSEndPoint, so the type is tested again: with another kind
  // of endpoint the stream is still made, but the engine hears nothing. A source stream records,
  // so its report names the recording device.
  if (auto* mine = dynamic_cast<MyPCSSEndPoint*>(&endpoint))
    mine->GetEngine().OnSoundDeviceOpened(isSource != FALSE, isSource ? soundChannelRecordDevice
                                                                      : soundChannelPlayDevice);
  return new MyAudioMediaStream(mediaFormat, sessionID, isSource, soundChannelBuffers, channel,
                                TRUE);
}

// ---------------------------------------------------------------------------------------------

MyAudioMediaStream::MyAudioMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                       BOOL isSource, PINDEX buffers, PSoundChannel* channel,
                                       BOOL autoDelete)
    : OpalAudioMediaStream(mediaFormat, sessionID, isSource, buffers, channel, autoDelete),
      depth(buffers) {}

BOOL MyAudioMediaStream::SetDataSize(PINDEX dataSize) {
  PSafePtr<PChannel> held = GetChannel();
  // A null channel and a channel of another kind both end up null here, and the base class then
  // sets the size without touching card buffers.
  auto* sound = dynamic_cast<PSoundChannel*>(static_cast<PChannel*>(held));
  if (sound == nullptr) {
    PTRACE(3, "[MyAudioMediaStream::SetDataSize] child channel is not PSoundChannel descendant");
    return OpalAudioMediaStream::SetDataSize(dataSize);
  }

  const OpalMediaFormat format = GetMediaFormat();
  const PINDEX clockRate = PINDEX(format.GetClockRate());
  const PINDEX channels = PINDEX(sound->GetChannels());
  const PINDEX bytesPerSample = PINDEX(sound->GetSampleSize() / 8);
  // All three values are factors of the divisor below, and the clock rate also divides the sample
  // rate at the end, so a zero must stop here.
  if (clockRate <= 0 || channels <= 0 || bytesPerSample <= 0) {
    PTRACE(2, "Media\tAudio " << (IsSource() ? "source" : "sink") << " data size " << dataSize
                              << " refused: clock rate " << clockRate << ", " << channels
                              << " channels, " << sound->GetSampleSize() << " bits a sample");
    return FALSE;
  }

  PINDEX count = depth;
  bool adjusted = false;
  if (IsSink()) {
    count = depth * 2;
    adjusted = true;
  }
  const PINDEX bytesPerSecond = clockRate * bytesPerSample * channels;
  // Whole milliseconds, rounded down: at 8000 Hz, mono, 16 bit, 160 bytes are 10 ms and get
  // scaled, while 159 bytes count as 9 and keep their size.
  const PINDEX frameMs = dataSize * 1000 / bytesPerSecond;
  PINDEX bufferSize = dataSize;
  if (frameMs >= kScaleFromMs) {
    bufferSize = dataSize * kBufferMs / frameMs;
    // Keeps the buffer on whole samples for every channel. With 330 bytes of 8000 Hz mono 16 bit
    // the frame counts as 20 ms, 330 * 30 / 20 gives 495, and 492 remains.
    bufferSize -= bufferSize % (4 * channels);
    adjusted = true;
  }
  if (adjusted) {
    PTRACE(3, "Media\tOutput SoundChannel Buffers are adjusted from "
                  << dataSize << "*" << soundChannelBuffers << " to " << bufferSize << "*"
                  << count);
    soundChannelBuffers = count;
  }
  PTRACE(3, "Media\tAudio " << (IsSource() ? "source" : "sink") << " data size set to  " << dataSize
                            << " bytes and " << soundChannelBuffers << " buffers.");
  // NOLINTNEXTLINE(bugprone-parent-virtual-call): buffers sized above, not the audio stream's way
  if (!OpalMediaStream::SetDataSize(dataSize))
    return FALSE;
  // The buffer size was worked out at the format's clock rate, but the card may run faster. At
  // 48000 Hz for an 8000 Hz format the ratio is 6, so 480 bytes become 2880 and still last 30 ms.
  const PINDEX rateRatio = PINDEX(sound->GetSampleRate() / unsigned(clockRate));
  return sound->SetBuffers(rateRatio * bufferSize, soundChannelBuffers);
}
