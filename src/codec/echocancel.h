// The echo canceller as two audio filters: the received-packet handler cancels the echo in each
// block recorded from the microphone (microphone patch, stage "PCM-16"); the sent-packet handler
// hands every block actually played to the canceller as the far end (the speaker patch's
// played-audio chain). Mode 0 turns both into no-ops; empty payloads are skipped.
#pragma once

#include <atomic>

#include "codec/paec.h"
#include "ptlib/notifier.h"
#include "rtp/rtpframe.h"

class OpalEchoCanceler : public PAec {
  PCLASSINFO(OpalEchoCanceler, PAec);

public:
  enum Mode { NoCancelation, Cancelation };

  // Buffer times in ms; 0 and 0 stand for 80 and 160.
  struct Params {
    int mode = NoCancelation;  // any value but 0 cancels
    int minBufferTime = 0;
    int maxBufferTime = 0;
  };

  // No cancellation until SetParameters.
  explicit OpalEchoCanceler(const char* engine = "IPP_EC_FP");
  explicit OpalEchoCanceler(const echokit::EchoFxns* kit);

  // Takes the mode and the window; an invalid window is refused by SetBufferTime (assertion,
  // old window kept) while the mode is still taken.
  void SetParameters(const Params& params);
  Params GetParameters() const;

  const PNotifier& GetReceiveHandler() const { return receiveHandler; }
  const PNotifier& GetSendHandler() const { return sendHandler; }

protected:
  PDECLARE_NOTIFIER(RTP_DataFrame, OpalEchoCanceler, ReceivedPacket);
  PDECLARE_NOTIFIER(RTP_DataFrame, OpalEchoCanceler, SentPacket);

private:
  PNotifier receiveHandler;
  PNotifier sendHandler;
  std::atomic<int> mode{NoCancelation};
  std::atomic<int> minBufferTime{0};
  std::atomic<int> maxBufferTime{0};
};
