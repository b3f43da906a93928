#include "codec/rfc2833.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "ptlib/ptrace.h"

namespace {

const char kTones[] = "0123456789*#ABCD!";
constexpr BYTE kVolume = 10;
constexpr BYTE kEndBit = 0x80;
constexpr uint32_t kOfferedEvents = 0xffff;  // 0-15

}  // namespace

OpalRFC2833Proto::OpalRFC2833Proto(const PNotifier& notifier)
    : receiveNotifier(notifier), txEvents(kOfferedEvents),
      receiveHandler(PCREATE_NOTIFIER(ReceivedPacket)),
      transmitHandler(PCREATE_NOTIFIER(TransmitPacket)) {
  receiveTimer.SetNotifier(PCREATE_NOTIFIER(ReceiveTimeout));
  transmitTimer.SetNotifier(PCREATE_NOTIFIER(TransmitEnded));
  nextToneTimer.SetNotifier(PCREATE_NOTIFIER(TransmitNext));
  PTRACE(3, "RFC2833\tHandler created");
}

OpalRFC2833Proto::~OpalRFC2833Proto() {
  StopTimers();
}

void OpalRFC2833Proto::StopTimers() {
  // The timers' notifiers call into this object: none may be running once it goes.
  receiveTimer.Stop();
  transmitTimer.Stop();
  nextToneTimer.Stop();
}

char OpalRFC2833Proto::ToneOf(unsigned code) {
  return code < NumEvents ? kTones[code] : '\0';
}

int OpalRFC2833Proto::CodeOf(char tone) {
  const char* at = tone != '\0' ? std::strchr(kTones, tone) : nullptr;
  return at != nullptr ? int(at - kTones) : -1;
}

void OpalRFC2833Proto::SetPayloadType(RTP_DataFrame::PayloadTypes type) {
  if (PAssert(type <= RTP_DataFrame::IllegalPayloadType, PInvalidParameter))
    payloadType = type;
}

BOOL OpalRFC2833Proto::SetTxEvents(const PString& events) {
  uint32_t set = 0;
  const std::string text = events.c_str();
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? comma : comma - from);
    const size_t dash = item.find('-');
    const std::string first = item.substr(0, dash);
    const std::string last = dash == std::string::npos ? first : item.substr(dash + 1);
    for (const std::string& n : {first, last})
      if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
        return FALSE;
    const int low = std::atoi(first.c_str()), high = std::atoi(last.c_str());
    if (low > high || high > 255)
      return FALSE;
    for (int e = low; e <= high && e < NumEvents; ++e)
      set |= 1u << e;
    if (comma == std::string::npos)
      break;
    from = comma + 1;
  }
  PWaitAndSignal lock(mutex);
  txEvents = set;
  return TRUE;
}

BOOL OpalRFC2833Proto::SendTone(char tone, unsigned duration) {
  return BeginTransmit(tone, duration);
}

BOOL OpalRFC2833Proto::BeginTransmit(char tone, unsigned duration) {
  PWaitAndSignal lock(mutex);

  const int code = CodeOf(tone);
  if (code < 0) {
    PTRACE(1, "RFC2833\tInvalid tone character.");
    return FALSE;
  }
  // With no payload type the packets would go out as PCMU (type 0) audio.
  if (payloadType.load() == RTP_DataFrame::IllegalPayloadType) {
    PTRACE(2, "RFC2833\tNo payload type for telephone events: tone not sent.");
    return FALSE;
  }
  if ((txEvents & (1u << code)) == 0) {
    PTRACE(2, "RFC2833\tEvent " << code << " not accepted by the remote party: tone not sent.");
    return FALSE;
  }

  if (transmitState.load() == TransmitIdle && pendingTones.empty()) {
    transmitCode = BYTE(code);
    transmitTimestampSet = false;
    // A tone of no length would never end.
    transmitDuration = duration != 0 ? duration : InterToneGapMs;
    transmitState = TransmitStarting;
    transmitTimer = PTimeInterval(transmitDuration);
    return TRUE;
  }

  PTRACE(3, "RFC2833\tAdded DTMF char to pending list for trasmitting '*'");
  pendingTones.push_back(BYTE(code));
  return TRUE;
}

BOOL OpalRFC2833Proto::EndTransmit() {
  PWaitAndSignal lock(mutex);
  if (transmitState.load() != TransmitSending)
    PTRACE(1, "RFC2833\tAttempt to stop send tone while not sending.");
  endPacketsSent = 0;
  transmitState = TransmitEnding;
  return TRUE;
}

void OpalRFC2833Proto::TransmitEnded(PTimer&, INT) {
  EndTransmit();
}

void OpalRFC2833Proto::TransmitNext(PTimer&, INT) {
  PWaitAndSignal lock(mutex);
  if (transmitState.load() != TransmitPause) {
    PTRACE(1, "RFC2833\tAttempt to transmit next character while not in correct state.");
    return;
  }
  if (pendingTones.empty()) {
    transmitState = TransmitIdle;
    return;
  }
  transmitCode = pendingTones.front();
  pendingTones.pop_front();
  transmitTimestampSet = false;
  transmitState = TransmitStarting;
  transmitTimer = PTimeInterval(transmitDuration);
  PTRACE(3, "RFC2833\tTransmit started for pending DTMF char '*'");
}

void OpalRFC2833Proto::TransmitPacket(RTP_DataFrame& frame, INT) {
  // Audio frames pass at the cost of one atomic read.
  int state = transmitState.load();
  if (state == TransmitIdle || state == TransmitPause)
    return;

  unsigned duration = 0;
  {
    PWaitAndSignal lock(mutex);
    state = transmitState.load();
    const int type = payloadType.load();
    if (state == TransmitIdle || state == TransmitPause ||
        type == RTP_DataFrame::IllegalPayloadType)
      return;

    // A tone may start on timestamp 0, so whether it has its timestamp is a flag of its own.
    const unsigned ts = frame.GetTimestamp();
    if (!transmitTimestampSet) {
      transmitTimestamp = ts;
      transmitTimestampSet = true;
    }
    frame.SetTimestamp(transmitTimestamp);
    frame.SetPayloadType(RTP_DataFrame::PayloadTypes(type));
    frame.SetPayloadSize(4);
    frame.SetMarker(state == TransmitStarting);
    BYTE* payload = frame.GetPayloadPtr();
    payload[0] = transmitCode;
    payload[1] = kVolume;

    switch (state) {
      case TransmitStarting: transmitState = TransmitSending; break;
      case TransmitSending: duration = ts - transmitTimestamp; break;
      case TransmitEnding:
        payload[1] |= kEndBit;
        if (endPacketsSent == 0) {
          endDuration = ts - transmitTimestamp;
          PTRACE(3, "RFC2833\tTransmit ended for DTMF char '*'");
        }
        duration = endDuration;
        if (++endPacketsSent == EndPackets) {
          transmitState = TransmitPause;
          nextToneTimer = PTimeInterval(InterToneGapMs);
        }
        break;
      default: break;
    }
  }
  BYTE* payload = frame.GetPayloadPtr();
  payload[2] = BYTE(duration >> 8);
  payload[3] = BYTE(duration);
}

void OpalRFC2833Proto::ReceivedPacket(RTP_DataFrame& frame, INT flagArgument) {
  const int type = payloadType.load();
  if (type == RTP_DataFrame::IllegalPayloadType || frame.GetPayloadType() != type)
    return;

  PWaitAndSignal lock(mutex);
  if (frame.GetPayloadSize() < 4) {
    PTRACE(1, "RFC2833\tIgnoring packet, too small.");
    return;
  }
  const BYTE* payload = frame.GetPayloadPtr();
  if (payload[0] >= NumEvents) {
    PTRACE(2, "RFC2833\tIgnoring packet, unsupported event.");
    return;
  }

  if (BOOL* continueFlag = FilterContinueFlag(flagArgument))
    *continueFlag = FALSE;
  receivedTone = ToneOf(payload[0]);
  receivedDuration = unsigned(payload[2] << 8 | payload[3]);
  const unsigned ts = frame.GetTimestamp();
  const unsigned seq = frame.GetSequenceNumber();

  // Only an event actually received can be repeated: the first may well have timestamp 0.
  if (receiveTimestampValid && ts == receiveTimestamp) {
    receiveTimer = PTimeInterval(ReceiveTimeoutMs);
    if (receiveComplete) {
      PTRACE(3, "RFC2833\tIgnoring duplicate packet. Timestamp=" << ts << " seqnum=" << seq);
      return;
    }
  } else {
    PTRACE(3, "RFC2833\tReceived start tone=*. Timestamp=" << ts << " seqnum=" << seq);
    OnStartReceive(receivedTone);
    receiveTimestamp = ts;
    receiveTimestampValid = true;
    receiveComplete = false;
    receiveTimer = PTimeInterval(ReceiveTimeoutMs);
  }

  if ((payload[1] & kEndBit) != 0) {
    receiveComplete = true;
    receiveTimer.Stop(FALSE);  // its notifier may be waiting for this lock
    PTRACE(3, "RFC2833\tReceived end tone=* duration=" << receivedDuration << ". Timestamp=" << ts
                                                       << " seqnum=" << seq);
    OnEndReceive(receivedTone, receivedDuration, receiveTimestamp);
  } else {
    PTRACE(1, "RFC2833\tIgnoring packet, not end of event. Timestamp=" << ts << " seqnum=" << seq);
  }
}

void OpalRFC2833Proto::ReceiveTimeout(PTimer& timer, INT) {
  PWaitAndSignal lock(mutex);
  // Restarted by a packet while this call waited for the lock: the event goes on.
  if (timer.IsRunning())
    return;
  if (!receiveComplete) {
    receiveComplete = true;
    PTRACE(3, "RFC2833\tTimeout tone=* duration=" << receivedDuration);
    OnEndReceive(receivedTone, receivedDuration, receiveTimestamp);
  }
}

void OpalRFC2833Proto::OnStartReceive(char tone) {
  OpalRFC2833Info info(tone);
  if (!receiveNotifier.IsNULL())
    receiveNotifier(info, 0);
}

void OpalRFC2833Proto::OnEndReceive(char tone, unsigned duration, unsigned timestamp) {
  OpalRFC2833Info info(tone, duration, timestamp);
  if (!receiveNotifier.IsNULL())
    receiveNotifier(info, 0);
}
