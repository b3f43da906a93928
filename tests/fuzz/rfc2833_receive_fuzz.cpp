// Event packets of the handler's payload type in any mix (starts, continuations, ends, repeats,
// reordering, timestamps across the wrap, short payloads, unknown events), with time moving on
// the manual clock so that the 150 ms end timer fires in between: every start is ended at most
// once, nothing is read outside the payload, and nothing spins.
//
// Input: records of 8 bytes: milliseconds to advance, payload size (mod 9), four payload bytes
// (event, end bit and volume, duration), timestamp high byte, timestamp low byte.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/rfc2833.h"
#include "ptlib/ptime.h"

namespace {

struct ManualClock {
  ManualClock() { PClock::SetManual(true); }
};
ManualClock manualClock;

class Checked : public OpalRFC2833Proto {
public:
  Checked() : OpalRFC2833Proto(PNotifier()) { SetPayloadType(RTP_DataFrame::PayloadTypes(101)); }
  // The end timer may fire while this object goes; it must not find the overrides gone.
  ~Checked() override { StopTimers(); }
  // Called with the handler's lock held, on the filter's or the timer's thread.
  void OnStartReceive(char tone) override {
    if (tone == '\0')
      std::abort();
    started = true;
  }
  void OnEndReceive(char tone, unsigned, unsigned) override {
    if (tone == '\0' || !started)
      std::abort();  // an end without a start, or a second end for one start
    started = false;
  }
  std::atomic<bool> started{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Checked handler;
  for (size_t at = 0; at + 8 <= size; at += 8) {
    PClock::Advance(PTimeInterval(data[at]));
    const PINDEX payload = data[at + 1] % 9;
    RTP_DataFrame frame(payload);
    std::memcpy(frame.GetPayloadPtr(), data + at + 2, size_t(std::min<PINDEX>(payload, 4)));
    frame.SetPayloadType(RTP_DataFrame::PayloadTypes(101));
    frame.SetTimestamp(DWORD(data[at + 6]) << 24 | data[at + 7]);
    frame.SetSequenceNumber(WORD(at));
    BOOL continueFlag = TRUE;
    handler.GetReceiveHandler()(frame, FilterFlagArgument(continueFlag));
    // An event packet is taken out; anything else goes on to the decoder.
    const bool event = payload >= 4 && data[at + 2] <= 16;
    if ((continueFlag == FALSE) != event)
      std::abort();
  }
  return 0;
}
