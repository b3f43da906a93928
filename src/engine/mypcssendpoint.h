// The engine's sound-card party of every call (prefix "pc"): it tells the engine about incoming
// calls and remote ringing, names its connections "PCSS/<n>" from a counter of its own (1 for the
// first of each endpoint), and sizes the sound card's buffers to about 30 ms of audio.
//
// Buffers (MyAudioMediaStream::SetDataSize), for a data size of D bytes per read or write:
//   frame time  f = D x 1000 / (clock rate x bytes per sample x channels)   (ms, rounded down)
//   f >= 10:    buffer = D x 30 / f, taken down to a multiple of 4 bytes per channel
//   f <  10:    buffer = D
//   count:      the connection's depth ("Audio"/"SoundBuffersDepth"); twice that for playing
// so 160, 320 and 480 bytes of 8000 Hz mono give 480-byte buffers, 3 for the microphone and 6
// for the speaker with the default depth. The count comes from the depth every time, so a size
// set again does not double it again. A format without a clock rate, or a channel that reports
// no channels or under 8 bits a sample, is refused (level-2 trace).
#pragma once

#include <atomic>

#include "opal/mediastrm.h"
#include "opal/pcss.h"

class MyOpalManager;

class MyPCSSEndPoint : public OpalPCSSEndPoint {
  PCLASSINFO(MyPCSSEndPoint, OpalPCSSEndPoint);

public:
  static constexpr unsigned DefaultBufferDepth = 3;

  explicit MyPCSSEndPoint(MyOpalManager& manager);
  ~MyPCSSEndPoint() override;

  // "PCSS/<n>" with the next number (any thread).
  PString GetNextConnectionToken();

  OpalPCSSConnection* CreateConnection(OpalCall& call, const PString& playDevice,
                                       const PString& recordDevice, void* userData) override;
  // Empty: the engine names every destination itself.
  PString OnGetDestination(const OpalPCSSConnection& connection) override;
  void OnShowIncoming(const OpalPCSSConnection& connection) override;
  BOOL OnShowOutgoing(const OpalPCSSConnection& connection) override;
  // Besides the end reason (the base), the engine reports the device and clears the call.
  void OnSoundChannelFailed(const OpalPCSSConnection& connection, BOOL isSource,
                            const PString& device, const PString& error) override;
  MyOpalManager& GetEngine() const { return engine; }

private:
  std::atomic<int> tokenCounter{0};
  MyOpalManager& engine;
};

class MyPCSSConnection : public OpalPCSSConnection {
  PCLASSINFO(MyPCSSConnection, OpalPCSSConnection);

public:
  MyPCSSConnection(OpalCall& call, OpalPCSSEndPoint& endpoint, const PString& playDevice,
                   const PString& recordDevice);

  // A MyAudioMediaStream owning the channel for the audio session; none for other sessions or
  // when the device does not open.
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                     BOOL isSource) override;
};

class MyAudioMediaStream : public OpalAudioMediaStream {
  PCLASSINFO(MyAudioMediaStream, OpalAudioMediaStream);

public:
  // buffers: the connection's depth.
  MyAudioMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, BOOL isSource,
                     PINDEX buffers, PSoundChannel* channel, BOOL autoDelete = TRUE);

  BOOL SetDataSize(PINDEX dataSize) override;
  PINDEX GetSoundChannelBuffers() const { return soundChannelBuffers; }

private:
  const PINDEX depth;
};
