// Datagram sequences from several senders into an open session on loopback, on a clock the input
// drives: the datagrams between two steps of the clock reach the data socket together and are
// taken as a reading media patch takes them, a burst at a time; RTCP goes straight to the
// session. The source rule, the counters and the jitter buffer take anything without reading
// outside what came or holding more than their bounds, and reads with a buffer never wait.
//
// Input: a first byte for the buffer (0: none), then records of
//   flags (bit 0: RTCP; bits 1-2: the sender), milliseconds to advance, length (2 bytes), bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ptlib/ptime.h"
#include "rtp/rtpudp.h"

namespace {

struct ManualClock {
  ManualClock() { PClock::SetManual(true); }
};
ManualClock manualClock;

// Two senders on one address, two more on addresses of their own; ports the system chose.
struct Senders {
  std::unique_ptr<PUDPSocket> sockets[4];
  PIPSocket::Address addresses[4] = {
      PIPSocket::Address(127, 0, 0, 2), PIPSocket::Address(127, 0, 0, 2),
      PIPSocket::Address(127, 0, 0, 3), PIPSocket::Address(127, 0, 0, 4)};
  WORD ports[4] = {};

  Senders() {
    for (int i = 0; i < 4; ++i) {
      sockets[i] = std::make_unique<PUDPSocket>();
      if (!sockets[i]->Listen(addresses[i], 5, 0))
        std::abort();
      ports[i] = sockets[i]->GetPort();
    }
  }
};

// A session whose reader's taking the fuzzer calls itself.
class Session : public RTP_UDP {
public:
  Session() : RTP_UDP(1) {}
  void Take() { TakeArrived(ByReader); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Senders senders;
  if (size < 1)
    return 0;
  Session session;
  if (!session.Open(PIPSocket::Address(127, 0, 0, 1), 0, 0, 0))
    std::abort();
  session.SetRemoteSocketInfo(senders.addresses[0], senders.ports[0], TRUE);
  unsigned maxMs = data[0];
  if (maxMs != 0)
    session.SetJitterBufferSize(8 * (maxMs % 64), 8 * maxMs, 8);

  DWORD lastOverruns = 0;
  unsigned reads = 0;
  // What reached the socket before the clock moves on is one burst: a reader with a buffer takes
  // it as it reads, and without one it is taken as a reading patch would take it.
  auto takeBurst = [&] {
    if (maxMs == 0) {
      session.Take();
    } else {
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
  };
  size_t at = 1;
  while (at + 4 <= size) {
    BYTE flags = data[at];
    const BYTE advanceMs = data[at + 1];
    size_t length = (size_t(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    if (length > size - at)
      length = size - at;
    if (advanceMs != 0) {
      takeBurst();
      PClock::Advance(PTimeInterval(advanceMs));
    }
    const int sender = (flags >> 1) & 3;
    if (flags & 1)
      session.OnReceivedDatagram(TRUE, data + at, PINDEX(length), senders.addresses[sender],
                                 WORD(senders.ports[sender] + 1));
    else
      senders.sockets[sender]->WriteTo(data + at, PINDEX(length), session.GetLocalAddress(),
                                       session.GetLocalDataPort());
    at += length;
  }
  takeBurst();
  (void)session.GetPacketsLost();
  (void)session.GetAvgJitterTime();
  return 0;
}
