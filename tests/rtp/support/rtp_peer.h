// Helpers of the RTP tests: two sessions talking on loopback, a plain UDP socket that plays a
// peer (sending from a chosen address, recording what comes back), a relay that loses packets,
// and a frame maker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ptlib/ptime.h"
#include "ptlib/socket.h"
#include "rtp/rtpudp.h"
#include "support/manual_clock.h"

namespace talvox::test {

// A frame of `size` payload bytes, each the low byte of `fill`, with the relative timestamp.
RTP_DataFrame MakeFrame(unsigned fill, DWORD timestamp, PINDEX size = 160,
                        RTP_DataFrame::PayloadTypes type = RTP_DataFrame::PCMU);

// A session opened on 127.0.0.1 on ports the system chooses.
std::unique_ptr<RTP_UDP> OpenLoopbackSession(unsigned id = 1);

// Points each session at the other.
void Link(RTP_UDP& a, RTP_UDP& b);

// Joins a thread that reads from `session` and sets `done` as it ends. One that has not ended
// within the limit is made to end by closing the session's reading, which ends a blocked read,
// so that a lost wake-up fails its test instead of hanging the test program (a reader that not
// even the close ends aborts it). True when the reader ended on its own.
bool JoinReader(std::thread& reader, const std::atomic<bool>& done, RTP_Session& session,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// A UDP socket on one loopback address (127.0.0.x) that records every datagram it receives.
class UdpPeer {
public:
  struct Datagram {
    std::vector<BYTE> bytes;
    PIPSocket::Address from;
    WORD port;
    int64_t tick;  // the process clock when it arrived
  };

  explicit UdpPeer(const PIPSocket::Address& address = PIPSocket::Address(127, 0, 0, 1),
                   WORD port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool IsOpen() const { return open_; }
  PIPSocket::Address GetAddress() const { return address_; }
  WORD GetPort() const { return socket_.GetPort(); }

  bool SendTo(const void* data, size_t size, const PIPSocket::Address& to, WORD port);
  bool SendTo(const std::vector<BYTE>& data, const PIPSocket::Address& to, WORD port) {
    return SendTo(data.data(), data.size(), to, port);
  }
  std::vector<Datagram> Received() const;
  size_t Count() const;
  // Waits for at least n datagrams (within 10 s).
  bool WaitFor(size_t n) const;

private:
  PUDPSocket socket_;
  PIPSocket::Address address_;
  bool open_ = false;
  mutable std::mutex mutex_;
  std::vector<Datagram> received_;
  std::thread reader_;
};

// Stands between two sessions on 127.0.0.1 as each one's remote: what session A sends to
// A-side ports goes on to session B from the B-side ports, and back, so each session sees the
// relay as its peer. Every dropEvery-th RTP packet from A to B is lost (0: none).
class LossyRelay {
public:
  explicit LossyRelay(unsigned dropEvery);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  bool IsOpen() const { return open_; }
  // Points the sessions at the relay and the relay at the sessions.
  void Connect(RTP_UDP& a, RTP_UDP& b);
  unsigned Dropped() const { return dropped_; }

private:
  void Run(PUDPSocket& fromA, PUDPSocket& fromB, bool data);

  PUDPSocket aData_, aControl_, bData_, bControl_;
  WORD aDataPort_ = 0, bDataPort_ = 0;  // the sessions' data ports
  std::atomic<bool> connected_{false};
  bool open_ = false;
  unsigned dropEvery_;
  std::atomic<unsigned> count_{0}, dropped_{0};
  std::thread dataThread_, controlThread_;
};

// RTP packet bytes as a peer would send them.
std::vector<BYTE> RtpPacket(DWORD ssrc, WORD sequence, DWORD timestamp, PINDEX payload = 160,
                            BYTE payloadType = 0);
// An RTCP compound of an RR (no report blocks) and an SDES CNAME.
std::vector<BYTE> RtcpReceiverReport(DWORD ssrc);

// For the tests that put a reader and other threads on one processor: the processor time of the
// calling thread so far, the last processor this process may run on (-1 when it cannot be told),
// a pin of the calling thread to a processor, and the priority a media patch asks for (true when
// the thread got the real-time class).
std::chrono::nanoseconds OwnCpuTime();
int LastProcessor();
bool PinTo(int processor);
bool AsAMediaPatch();

}  // namespace talvox::test
