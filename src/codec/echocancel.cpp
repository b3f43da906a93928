#include "codec/echocancel.h"

#include "ptlib/ptrace.h"

OpalEchoCanceler::OpalEchoCanceler(const char* engine)
    : PAec(engine), receiveHandler(PCREATE_NOTIFIER(ReceivedPacket)),
      sendHandler(PCREATE_NOTIFIER(SentPacket)) {
  PTRACE(3, "Echo Canceler\tHandler created");
}

OpalEchoCanceler::OpalEchoCanceler(const echokit::EchoFxns* kit)
    : PAec(kit), receiveHandler(PCREATE_NOTIFIER(ReceivedPacket)),
      sendHandler(PCREATE_NOTIFIER(SentPacket)) {
  PTRACE(3, "Echo Canceler\tHandler created");
}

void OpalEchoCanceler::SetParameters(const Params& params) {
  mode = params.mode;
  minBufferTime = params.minBufferTime;
  maxBufferTime = params.maxBufferTime;
  SetBufferTime(params.minBufferTime, params.maxBufferTime);
}

OpalEchoCanceler::Params OpalEchoCanceler::GetParameters() const {
  Params params;
  params.mode = mode.load();
  params.minBufferTime = minBufferTime.load();
  params.maxBufferTime = maxBufferTime.load();
  return params;
}

void OpalEchoCanceler::ReceivedPacket(RTP_DataFrame& frame, INT) {
  if (mode.load(std::memory_order_relaxed) == NoCancelation || frame.GetPayloadSize() == 0)
    return;
  Capture(frame.GetPayloadPtr(), frame.GetPayloadSize());
}

void OpalEchoCanceler::SentPacket(RTP_DataFrame& frame, INT) {
  if (mode.load(std::memory_order_relaxed) == NoCancelation || frame.GetPayloadSize() == 0)
    return;
  // A played frame's timestamp: the clock units before it is heard (0: not known).
  const int rate = GetSampleRate();
  Playback(frame.GetPayloadPtr(), frame.GetPayloadSize(),
           int(uint64_t(frame.GetTimestamp()) * 1000 / unsigned(rate > 0 ? rate : 8000)));
}
