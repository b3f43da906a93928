// Tells the connection, once per call, that the far end has started to send audible sound: the
// first decoded frame ("PCM-16") whose level code is above the threshold (10 on the sound card:
// a mean absolute sample value of 84 or more) fires the notifier, and nothing after it does.
// The engine stops its own ring-back tone on that signal. The frame itself is never changed.
//
// The notifier stands in for the connection, which lives in a layer above this one; it is
// called on the speaker patch's thread with this detector and 0.
#pragma once

#include <atomic>

#include "ptlib/notifier.h"
#include "rtp/rtpframe.h"

class OpalSignalDetector : public PObject {
  PCLASSINFO(OpalSignalDetector, PObject);

public:
  OpalSignalDetector(const PNotifier& onDetected, unsigned threshold);
  ~OpalSignalDetector() override;

  // The filter to put on the speaker patch after the tones generator (stage "PCM-16").
  const PNotifier& GetReceiveHandler() const { return receiveHandler; }
  BOOL HasDetected() const { return detected.load(); }

protected:
  PDECLARE_NOTIFIER(RTP_DataFrame, OpalSignalDetector, ReceivedPacket);

private:
  PNotifier receiveHandler;
  PNotifier onDetected;
  const unsigned threshold;
  std::atomic<bool> detected{false};
};
