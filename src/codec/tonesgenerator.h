// Local DTMF key tones mixed into the far end's decoded audio ("PCM-16") just before it is
// played, so that the user hears the keys pressed during a call.
//
// Each key queues 120 ms of its tone and 60 ms of silence. While anything is queued every
// frame becomes tone/2 + far/2 (so the far end is halved during the pauses as well); the first
// frame after the last queued sample empties the queue. While something is queued the far end's
// level is also looked at, and the first time it is heard (level code above 10) that is traced
// once for the life of the object; the tone still plays to its end.
#pragma once

#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlibex/dtmf.h"
#include "rtp/rtpframe.h"

class OpalTonesGenerator : public PObject {
  PCLASSINFO(OpalTonesGenerator, PObject);

public:
  OpalTonesGenerator();
  ~OpalTonesGenerator() override;

  // The filter to put on the speaker patch (stage "PCM-16").
  const PNotifier& GetReceiveHandler() const { return receiveHandler; }

  // Queues each character in turn (any thread). True.
  BOOL PlayTones(const PString& tones);
  // Queues a key (letters in either case) or, for any other character, the pause alone. True.
  BOOL PlayTone(char tone);
  // Drops whatever is queued. True.
  BOOL Stop();

  // The mean absolute sample value of a payload (see codec/audiolevel.h).
  static int GetAverageLevel(const BYTE* buffer, PINDEX size);
  // output = tone/2 + input/2 per sample, each half truncated toward zero; input and output
  // are host-order samples at any alignment and may be the same memory.
  static void MixTone(const short* tone, const BYTE* input, BYTE* output, PINDEX count);

  // Milliseconds of tone and of the pause after it, per key.
  static constexpr unsigned ToneMs = 120;
  static constexpr unsigned PauseMs = 60;

protected:
  PDECLARE_NOTIFIER(RTP_DataFrame, OpalTonesGenerator, ReceivedPacket);

private:
  BOOL StopLocked();

  PNotifier receiveHandler;
  PCriticalSection mutex;
  PDTMFEncoder tones;       // guarded by mutex
  PINDEX playPosition = 0;  // guarded by mutex
  bool signalSeen = false;  // guarded by mutex
  const unsigned threshold;
};
