// Datagram sequences from several senders into a session, on a clock the input drives: the
// source rule, the counters and the jitter buffer take anything without reading outside what
// came or holding more than their bounds, and reads with a buffer never wait.
//
// Input: a first byte for the buffer (0: none), then records of
//   flags (bit 0: RTCP; bits 1-2: the sender), milliseconds to advance, length (2 bytes), bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ptlib/ptime.h"
#include "rtp/rtpudp.h"

namespace {

struct ManualClock {
  ManualClock() { PClock::SetManual(true); }
};
ManualClock manualClock;

const PIPSocket::Address kSenders[4] = {
    PIPSocket::Address(127, 0, 0, 2), PIPSocket::Address(127, 0, 0, 2),
    PIPSocket::Address(127, 0, 0, 3), PIPSocket::Address(127, 0, 0, 4)};
const WORD kPorts[4] = {50000, 50002, 40000, 40002};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  RTP_UDP session(1);
  session.SetRemoteSocketInfo(kSenders[0], kPorts[0], TRUE);
  unsigned maxMs = data[0];
  if (maxMs != 0)
    session.SetJitterBufferSize(8 * (maxMs % 64), 8 * maxMs, 8);

  size_t at = 1;
  DWORD lastOverruns = 0;
  unsigned reads = 0;
  while (at + 4 <= size) {
    BYTE flags = data[at];
    PClock::Advance(PTimeInterval(data[at + 1]));
    size_t length = (size_t(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    if (length > size - at)
      length = size - at;
    int sender = (flags >> 1) & 3;
    session.OnReceivedDatagram(flags & 1, data + at, PINDEX(length), kSenders[sender],
                               WORD(kPorts[sender] + (flags & 1)));
    at += length;

    if (maxMs != 0) {
      RTP_DataFrame frame(0);
      if (!session.ReadBufferedData(DWORD(reads++), frame))
        std::abort();
      if (frame.GetPayloadSize() > RTP_UDP::MaxDatagram)
        std::abort();
    }
    DWORD overruns = session.GetJitterBufferOverruns();
    if (overruns < lastOverruns)
      std::abort();
    lastOverruns = overruns;
  }
  (void)session.GetPacketsLost();
  (void)session.GetAvgJitterTime();
  return 0;
}
