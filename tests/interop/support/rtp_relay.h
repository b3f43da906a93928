// A media relay between two user agents on loopback, for tests that must see (or change) the
// RTP a call carries without capture rights. It holds an RTP/RTCP port pair for each side: what
// side A sends to its pair goes on to side B's real RTP (or RTCP) port from B's pair, and the
// other way round, so each agent sees only the relay. The agents are pointed at the relay by
// rewriting the media ports of their session descriptions on the signalling path (for instance
// KamailioRegistrar::Options::mediaPorts).
//
// What goes to a side goes to the ports that side was last seen sending from (its RTP from its
// RTP port, RTCP from its RTCP port: symmetric RTP, as user agents send it), and before that to
// the ports Start was given: a side that had to take another pair of its range is still reached.
//
// Its thread runs in the real-time class where the test may (support/real_time.h), as the peers
// on either side do.
//
// Every RTP packet passing through is kept (payload type and payload); a rewrite of the payload
// may be set per direction, applied after the copy is kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace interop {

class RtpRelay {
public:
  enum Direction { kAToB = 0, kBToA = 1 };
  struct Packet {
    unsigned payloadType = 0;
    uint16_t sequence = 0;
    std::vector<uint8_t> payload;
  };
  using Rewrite = std::function<void(std::vector<uint8_t>& payload)>;

  // Binds the two port pairs (even RTP ports); Ready() says whether that worked.
  RtpRelay();
  ~RtpRelay();
  RtpRelay(const RtpRelay&) = delete;
  RtpRelay& operator=(const RtpRelay&) = delete;

  bool Ready() const { return ready_; }
  // The relay's RTP port that side A (or B) is to send to.
  unsigned PortFacingA() const { return ports_[0]; }
  unsigned PortFacingB() const { return ports_[2]; }

  // Starts forwarding between the two sides' real RTP ports on 127.0.0.1 (RTCP on the next
  // port each). Rewrites, if any, are set before.
  void SetRewrite(Direction direction, Rewrite rewrite);
  bool Start(unsigned sideARtpPort, unsigned sideBRtpPort);
  void Stop();

  // Copies of the RTP packets that went the given way, as they arrived.
  std::vector<Packet> Packets(Direction direction) const;
  // Datagrams that were not RTP (too short, wrong version) and were dropped.
  size_t Dropped() const { return dropped_; }

private:
  void Run();
  void Forward(int index);

  int sockets_[4] = {-1, -1, -1, -1};  // A's RTP, A's RTCP, B's RTP, B's RTCP
  unsigned ports_[4] = {0, 0, 0, 0};
  unsigned targets_[4] = {0, 0, 0, 0};  // where what arrives on each socket goes
  unsigned latched_[4] = {0, 0, 0, 0};  // where what arrived on each socket came from (0: none)
  bool ready_ = false;
  Rewrite rewrites_[2];
  std::atomic<bool> running_{false};
  std::atomic<size_t> dropped_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Packet> packets_[2];
};

// G.726 at 32 kbit/s packs two 4-bit code words in each octet: RFC 3551 puts the first in the
// low bits, ITU-T I.366.2 (AAL2, "left" packing) in the high bits. Turning one order into the
// other swaps the halves of every octet.
void SwapG726Nibbles(std::vector<uint8_t>& payload);

}  // namespace interop
