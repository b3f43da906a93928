// DTMF tones as RFC 2833 telephone events (RFC 4733) inside a call's RTP stream.
//
// Sending: a tone replaces the outgoing encoded frames by event packets for its duration; all
// packets of one tone carry the timestamp of its first packet, the first one the marker bit and
// duration 0, the later ones the time elapsed since. When the tone's timer ends it, the end
// packet (end bit, volume 10, the final duration) goes out on three consecutive frames, as
// RFC 4733 2.5.1.4 asks, so that one lost packet does not cost the peer the duration. Then
// 120 ms of ordinary audio follow before the next queued tone starts; tones asked for meanwhile
// wait in order and are sent with the duration of the last tone that started at once. Nothing
// is sent while the payload type is not set, nor for an event the peer did not accept.
//
//   idle --SendTone--> starting --frame--> sending --timer--> ending --3 frames--> pause
//   pause --120 ms, tone queued--> starting;  pause --120 ms, none--> idle
// Timers alone send nothing: without outgoing frames a tone waits in its state.
//
// Receiving: event packets of the handler's payload type are taken out of the incoming stream
// (the chain's continue flag cleared) and reported to the receive notifier, once at the start
// of an event (duration 0) and once at its end: the end bit, or 150 ms without a packet of the
// event. Repeats of an ended event are dropped. Short packets and unknown events pass on.
//
// Event codes: "0123456789*#ABCD!" in that order (16 is flash); letters only in upper case.
// Digits never appear in traces: they are often PINs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlib/timer.h"
#include "rtp/rtpframe.h"

class OpalRFC2833Info : public PObject {
  PCLASSINFO(OpalRFC2833Info, PObject);

public:
  explicit OpalRFC2833Info(char tone, unsigned duration = 0, unsigned timestamp = 0)
      : tone(tone), duration(duration), timestamp(timestamp) {}

  char GetTone() const { return tone; }
  // RTP units; 0 in a start report.
  unsigned GetDuration() const { return duration; }
  unsigned GetTimestamp() const { return timestamp; }
  BOOL IsToneStart() const { return duration == 0; }

private:
  char tone;
  unsigned duration;
  unsigned timestamp;
};

class OpalRFC2833Proto : public PObject {
  PCLASSINFO(OpalRFC2833Proto, PObject);

public:
  enum { NumEvents = 17 };
  static constexpr unsigned ReceiveTimeoutMs = 150;
  static constexpr unsigned InterToneGapMs = 120;
  static constexpr int EndPackets = 3;

  // The notifier gets an OpalRFC2833Info and 0 for every start and end of a received tone,
  // called with the handler's lock held.
  explicit OpalRFC2833Proto(const PNotifier& receiveNotifier);
  ~OpalRFC2833Proto() override;

  // BeginTransmit.
  virtual BOOL SendTone(char tone, unsigned duration);
  // Starts the tone (duration in ms) at once when nothing is being sent, else queues it. False
  // for a character that is not a tone, while the payload type is not set, and for an event
  // outside the set the peer accepts.
  virtual BOOL BeginTransmit(char tone, unsigned duration);
  // Ends the tone being sent: its end packets go out with the next frames. True.
  virtual BOOL EndTransmit();
  virtual void OnStartReceive(char tone);
  virtual void OnEndReceive(char tone, unsigned duration, unsigned timestamp);

  // Stops the receive and transmit timers and waits for a notifier in progress. The destructor
  // calls it, but by then a subclass is gone: a subclass that overrides the hooks above calls it
  // first in its own destructor, so that a late end-of-tone timer never reaches a half-destroyed
  // object.
  void StopTimers();

  // 0 to 127; IllegalPayloadType (128, the value at construction) for "not set".
  RTP_DataFrame::PayloadTypes GetPayloadType() const {
    return RTP_DataFrame::PayloadTypes(payloadType.load());
  }
  void SetPayloadType(RTP_DataFrame::PayloadTypes type);

  // The events the peer accepts, in the form of the "telephone-event" fmtp line ("0-15",
  // "0-11,16"); "0-15" at construction, which is what this side offers. False for any other
  // text, and the set stays.
  BOOL SetTxEvents(const PString& events);

  // The filters: receive on the patch whose source is the incoming RTP stream (stage: its
  // encoded format), transmit on the patch that feeds the outgoing RTP stream (stage: the
  // encoded format of its sink).
  const PNotifier& GetReceiveHandler() const { return receiveHandler; }
  const PNotifier& GetTransmitHandler() const { return transmitHandler; }

  // The tone character of an event code 0 to 16, '\0' for any other.
  static char ToneOf(unsigned code);

protected:
  PDECLARE_NOTIFIER(RTP_DataFrame, OpalRFC2833Proto, ReceivedPacket);
  PDECLARE_NOTIFIER(RTP_DataFrame, OpalRFC2833Proto, TransmitPacket);
  PDECLARE_NOTIFIER(PTimer, OpalRFC2833Proto, ReceiveTimeout);
  PDECLARE_NOTIFIER(PTimer, OpalRFC2833Proto, TransmitEnded);
  PDECLARE_NOTIFIER(PTimer, OpalRFC2833Proto, TransmitNext);

  enum TransmitState {
    TransmitIdle,
    TransmitStarting,
    TransmitSending,
    TransmitEnding,
    TransmitPause
  };

private:
  static int CodeOf(char tone);

  std::atomic<int> payloadType{RTP_DataFrame::IllegalPayloadType};
  PCriticalSection mutex;  // guards everything below but the timers' own state
  PNotifier receiveNotifier;
  uint32_t txEvents;  // bit n: event n may be sent

  // Receiving.
  bool receiveComplete = true;
  bool receiveTimestampValid = false;  // an event has been received
  char receivedTone = '\0';
  unsigned receivedDuration = 0;
  unsigned receiveTimestamp = 0;
  PTimer receiveTimer;
  PNotifier receiveHandler;

  // Sending.
  std::atomic<int> transmitState{TransmitIdle};
  BYTE transmitCode = 0;
  std::deque<BYTE> pendingTones;
  bool transmitTimestampSet = false;
  unsigned transmitTimestamp = 0;
  unsigned transmitDuration = 0;
  int endPacketsSent = 0;
  unsigned endDuration = 0;
  PTimer transmitTimer;
  PTimer nextToneTimer;
  PNotifier transmitHandler;
};
