#include "codec/signaldetect.h"

#include "codec/audiolevel.h"
#include "ptlib/ptrace.h"

OpalSignalDetector::OpalSignalDetector(const PNotifier& notifier, unsigned level)
    : receiveHandler(PCREATE_NOTIFIER(ReceivedPacket)), onDetected(notifier), threshold(level) {
  PTRACE(3, "SignalDetector\tHandler created");
}

OpalSignalDetector::~OpalSignalDetector() {
  PTRACE(3, "SignalDetector\tHandler destroyed");
}

void OpalSignalDetector::ReceivedPacket(RTP_DataFrame& frame, INT) {
  // Less than one sample is not measured.
  if (frame.GetPayloadSize() < 2 || detected.load(std::memory_order_relaxed))
    return;
  if (PCM16LevelCode(PCM16MeanLevel(frame.GetPayloadPtr(), frame.GetPayloadSize())) <= threshold)
    return;
  PTRACE(3, "SignalDetector\tThere is a signal inside incoming voice stream.");
  detected = true;
  if (!onDetected.IsNULL())
    onDetected(*this, 0);
}
