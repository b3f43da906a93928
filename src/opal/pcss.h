// The call's party on the local sound card (prefix "pc"): its connection plays the far end's
// audio on one device and records the microphone from another, and owns the call's audio filters
// (silence detection, echo cancelling, local key tones, the far-end signal detector), which it
// puts into the call's two patches in a fixed order:
//   microphone patch: silence detector, echo canceller's near end (both on "PCM-16");
//   speaker patch:    tones generator, then signal detector (both on "PCM-16"), and the echo
//                     canceller's far end on every block actually played.
// A silent block thus reaches the echo canceller empty and is skipped by it. The telephone-event
// handlers are the network leg's to attach.
//
// Devices are opened by name ("Fake:null", "PortAudio:..."), so a fake device serves a headless
// run. The application subclasses both classes.
#pragma once

#include "opal/connection.h"
#include "opal/endpoint.h"
#include "ptlib/sound.h"

class OpalPCSSEndPoint;

class OpalPCSSConnection : public OpalConnection {
  PCLASSINFO(OpalPCSSConnection, OpalConnection);

public:
  OpalPCSSConnection(OpalCall& call, OpalPCSSEndPoint& endpoint, const PString& playDevice,
                     const PString& recordDevice);
  ~OpalPCSSConnection() override;

  // First in the call: an outgoing call from the sound card, routed by the call. Otherwise an
  // incoming call shown to the user, alerting.
  BOOL SetUpConnection() override;
  BOOL SetAlerting(const PString& calleeName, BOOL withMedia) override;
  // Established when media streams exist already, else connected.
  BOOL SetConnected() override;
  PString GetDestinationAddress() override;
  OpalMediaFormatList GetMediaFormats() const override;
  // A sound-card stream for the audio session; none for other sessions or a device that does
  // not open.
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                     BOOL isSource) override;
  // The filter wiring described above, then the endpoint's hook.
  void OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) override;
  BOOL SetAudioVolume(BOOL isSource, unsigned percent) override;
  unsigned GetAudioSignalLevel(BOOL isSource) override;
  BOOL SendUserInputString(const PString& value) override;

  // The user answers: only from alerting.
  virtual void AcceptIncoming();
  virtual PSoundChannel* CreateSoundChannel(const OpalMediaFormat& mediaFormat, BOOL isSource);

  const PString& GetSoundChannelPlayDevice() const { return soundChannelPlayDevice; }
  const PString& GetSoundChannelRecordDevice() const { return soundChannelRecordDevice; }
  unsigned GetSoundChannelBuffers() const { return soundChannelBuffers; }

protected:
  // The audio stream of that direction, when it is a sound-card stream.
  PSafePtr<OpalMediaStream> GetAudioStream(BOOL isSource) const;
  PDECLARE_NOTIFIER(OpalSignalDetector, OpalPCSSConnection, SignalDetected);

  OpalPCSSEndPoint& endpoint;
  PString soundChannelPlayDevice;
  PString soundChannelRecordDevice;
  unsigned soundChannelBuffers;
};

class OpalPCSSEndPoint : public OpalEndPoint {
  PCLASSINFO(OpalPCSSEndPoint, OpalEndPoint);

public:
  explicit OpalPCSSEndPoint(OpalManager& manager, const char* prefix = "pc");
  ~OpalPCSSEndPoint() override;

  // A connection on the endpoint's devices (CreateConnection); the first in the call sets itself
  // up at once.
  BOOL MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr) override;
  // A new connection of the call on the two devices; applications make their own class here.
  virtual OpalPCSSConnection* CreateConnection(OpalCall& call, const PString& playDevice,
                                               const PString& recordDevice, void* userData);
  // "PCM-16", "Linear-16-Mono-16kHz", "Linear-16-Mono-32kHz".
  virtual OpalMediaFormatList GetMediaFormats() const;

  // The device of that direction opened by name at the format's clock rate, mono, 16 bit; null
  // (traced) when it does not open.
  virtual PSoundChannel* CreateSoundChannel(const OpalPCSSConnection& connection,
                                            const OpalMediaFormat& mediaFormat, BOOL isSource);
  // A device of the call that does not open ends the call: every connection of it takes
  // EndedByNoSoundDevice as its end reason at once, so that whatever the network leg sends next
  // (a final answer, a BYE) names the device, not the media formats. Clearing the call is the
  // application's: this runs inside the opening of the call's media.
  virtual void OnSoundChannelFailed(const OpalPCSSConnection& connection, BOOL isSource,
                                    const PString& device, const PString& error);

  // The user interface's part; the defaults show nothing.
  virtual PString OnGetDestination(const OpalPCSSConnection& connection);
  virtual void OnShowIncoming(const OpalPCSSConnection& connection);
  virtual BOOL OnShowOutgoing(const OpalPCSSConnection& connection);
  virtual BOOL OnShowUserInput(const OpalPCSSConnection& connection, const PString& value);
  virtual void OnPatchMediaStream(const OpalPCSSConnection& connection, BOOL isSource,
                                  OpalMediaPatch& patch);

  // Device names for connections made afterwards ("" until set: no device opens).
  PString GetSoundChannelPlayDevice() const;
  void SetSoundChannelPlayDevice(const PString& name);
  PString GetSoundChannelRecordDevice() const;
  void SetSoundChannelRecordDevice(const PString& name);
  unsigned GetSoundChannelBufferDepth() const { return soundChannelBuffers.load(); }
  // 0 asserts and keeps the old depth.
  void SetSoundChannelBufferDepth(unsigned depth);

protected:
  mutable PCriticalSection deviceMutex;
  PString soundChannelPlayDevice;
  PString soundChannelRecordDevice;
  std::atomic<unsigned> soundChannelBuffers{2};
};
