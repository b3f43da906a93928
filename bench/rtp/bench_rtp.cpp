// The RTP layer's two figures, each against a reference measured in the same run.
//
// 1. The jitter buffer on ten minutes of 20 ms packets per network profile, on virtual time,
//    read as a call reads (a frame every 20 ms, 10 ms of concealment after an empty read),
//    configured with a 20 ms minimum and a 200 ms maximum:
//      jitter <profile> delay_ms <mean> min_ms <configured> need_ms <p99 transit spread>
//             ratio <delay / max(min, need)> late_pct <x> overrun_pct <y>
//    need is what an oracle would have to wait to play 99% of the packets on time: the 99th
//    percentile of each packet's transit over the fastest one. Late packets are those that came
//    after the reader had asked for them.
// 2. CPU time per packet of WriteData -> loopback -> ReadBufferedData (which takes what the
//    socket holds, as a reading media patch does: with recvmmsg, up to 16 datagrams and their
//    kernel arrival times a call, until a call takes fewer), against plain socket calls on the
//    same datagrams, which read each datagram and its sender and nothing more (no arrival time,
//    no header checked, no source rule, no counters), all in one process:
//      rtp_per_packet ours_ns <x> raw_ns <y> ratio <x/y>
//        a burst of 32 packets sent, then 32 read; the reference reads with one recvfrom per
//        packet (32 system calls against our 3), so the ratio shows batching as much as our
//        layer;
//      rtp_per_packet_batched ours_ns <x> raw_ns <y> ratio <x/y>
//        the same bursts; the reference reads with recvmmsg 16 at a time, as ours does;
//      rtp_per_packet_single ours_ns <x> raw_ns <y> ratio <x/y>
//        one packet sent, then read, as in a call (a packet every 20 ms finds the socket
//        holding one); the reference plain sendto and recvfrom.
//    Each is the fastest of three rounds, taking turns; no ratio when the reference took no
//    time. In the run of the README's Benchmarks table the three ratios were 0.91, 1.14 and
//    1.28: our layer costs from a seventh to about a quarter more than the system calls it makes.
// and the buffer's rule as numbers:
//      jitter_rule j_multiple <k> shrink_pace_ms <ms per dropped frame> target_fall_ms <tau>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "rtp/jitter.h"
#include "rtp/rtpudp.h"
#include "rtp/support/jitter_sim.h"
#include "support/free_ports.h"

namespace {

using talvox::test::Arrival;

const int kPackets = 30000;  // ten minutes of 20 ms packets
const unsigned kMinMs = 20, kMaxMs = 200;

struct Lcg {
  uint64_t s;
  double Uniform() {  // [0, 1)
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return double(s >> 11) / 9007199254740992.0;
  }
};

std::vector<Arrival> Profile(const char* name) {
  std::string p(name);
  Lcg rng{42};
  double drift = p == "drift+0.1%" ? 0.001 : 0;
  std::vector<Arrival> stream =
      talvox::test::SteadyStream(kPackets, 0, 1000, 80000, 0x1234, 20, 8, drift);
  int64_t previous = 0;
  for (Arrival& a : stream) {
    double extra = 0;
    if (p == "uniform0-20")
      extra = 20 * rng.Uniform();
    else if (p == "uniform0-60")
      extra = 60 * rng.Uniform();
    else if (p == "pareto") {
      // Queueing delay with a heavy tail (Pareto, 1 ms scale, shape 1.5), first in first out:
      // a long delay holds the packets behind it, which then come in a burst.
      extra = std::min(300.0, 1.0 / std::pow(1 - rng.Uniform(), 1 / 1.5) - 1);
    } else if (p == "stall300/10s") {
      int64_t second = a.sentTick % 10000;
      if (second >= 5000 && second < 5300)
        extra = double(5300 - second);
    }
    a.tick = a.sentTick + int64_t(std::lround(extra));
    if (p == "pareto")
      a.tick = std::max(a.tick, previous);
    previous = a.tick;
  }
  return stream;
}

void JitterProfile(const char* name) {
  std::vector<Arrival> arrivals = Profile(name);
  std::vector<int64_t> spread;
  int64_t fastest = INT64_MAX;
  spread.reserve(arrivals.size());
  for (const Arrival& a : arrivals)
    fastest = std::min(fastest, a.tick - a.sentTick);
  for (const Arrival& a : arrivals)
    spread.push_back(a.tick - a.sentTick - fastest);
  std::sort(spread.begin(), spread.end());
  double need = double(spread[spread.size() * 99 / 100]);

  RTP_JitterBuffer buffer(kMinMs * 8, kMaxMs * 8, 8);
  talvox::test::JitterRun run =
      talvox::test::RunJitter(buffer, arrivals, arrivals.back().tick + 5000);
  double delay = run.meanDelay - double(fastest);
  double pushed = double(buffer.GetPushed());
  std::printf("jitter %s delay_ms %.1f min_ms %u need_ms %.1f ratio %.2f late_pct %.2f "
              "overrun_pct %.2f\n",
              name, delay, kMinMs, need, delay / std::max(double(kMinMs), need),
              100.0 * buffer.GetLatePackets() / pushed, 100.0 * buffer.GetOverruns() / pushed);
}

int64_t CpuNanos() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

const int kCostPackets = 20000, kBurst = 32;

// How the packets go: a burst of kBurst sent, then kBurst read; or one sent, then read.
enum class Pace { Burst, Single };

double OursPerPacket(Pace pace) {
  auto a = std::make_unique<RTP_UDP>(1), b = std::make_unique<RTP_UDP>(1);
  const PIPSocket::Address local(127, 0, 0, 1);
  if (!a->Open(local, 0, 0, 0) || !b->Open(local, 0, 0, 0)) {
    std::fprintf(stderr, "bench_rtp: no RTP sessions on loopback\n");
    std::exit(1);
  }
  a->SetRemoteSocketInfo(local, b->GetLocalDataPort(), TRUE);
  b->SetRemoteSocketInfo(local, a->GetLocalDataPort(), TRUE);
  RTP_DataFrame frame(160), received(0);
  const int each = pace == Pace::Burst ? kBurst : 1;
  int64_t start = CpuNanos();
  for (int done = 0; done < kCostPackets; done += each) {
    for (int i = 0; i < each; ++i) {
      frame.SetTimestamp(DWORD(done + i) * 160);
      a->WriteData(frame);
    }
    for (int i = 0; i < each; ++i)
      b->ReadBufferedData(0, received);
  }
  return double(CpuNanos() - start) / kCostPackets;
}

// How the reference reads what has come: one recvfrom per datagram, or recvmmsg kMaxBatch at a
// time until a call takes fewer (as our session's socket takes a burst).
enum class Reads { OnePerPacket, Batched };
const unsigned kMaxBatch = RTP_UDP::MaxBurst;

double RawPerPacket(Pace pace, Reads reads) {
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0), rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(talvox::test::BindLoopback(rx));
  if (sa.sin_port == 0) {
    std::fprintf(stderr, "bench_rtp: no loopback port for the plain sockets\n");
    std::exit(1);
  }
  std::vector<uint8_t> datagram(172, 0x55), buffer(size_t(kMaxBatch) * 8192);
  sockaddr_in senders[kMaxBatch];
  iovec vectors[kMaxBatch];
  mmsghdr headers[kMaxBatch];
  auto readBatches = [&] {
    for (unsigned got = kMaxBatch; got == kMaxBatch;) {
      for (unsigned i = 0; i < kMaxBatch; ++i) {
        vectors[i] = {buffer.data() + size_t(i) * 8192, 8192};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_name = &senders[i];
        headers[i].msg_hdr.msg_namelen = sizeof senders[i];
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = ::recvmmsg(rx, headers, kMaxBatch, MSG_DONTWAIT, nullptr);
      got = n > 0 ? unsigned(n) : 0;
    }
  };
  const int each = pace == Pace::Burst ? kBurst : 1;
  int64_t start = CpuNanos();
  for (int done = 0; done < kCostPackets; done += each) {
    for (int i = 0; i < each; ++i)
      ::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa),
               sizeof sa);
    if (reads == Reads::Batched) {
      readBatches();
      continue;
    }
    for (int i = 0; i < each; ++i) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ::recvfrom(rx, buffer.data(), 8192, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    }
  }
  double perPacket = double(CpuNanos() - start) / kCostPackets;
  ::close(tx);
  ::close(rx);
  return perPacket;
}

// "<figure> ours_ns <x> raw_ns <y> ratio <x/y>", without the ratio when the reference took no
// time to measure.
void PrintCost(const char* figure, double ours, double raw) {
  std::printf("%s ours_ns %.0f raw_ns %.0f", figure, ours, raw);
  if (raw > 0)
    std::printf(" ratio %.2f", ours / raw);
  std::printf("\n");
}

}  // namespace

int main() {
  for (const char* profile :
       {"none", "uniform0-20", "uniform0-60", "pareto", "stall300/10s", "drift+0.1%"})
    JitterProfile(profile);
  std::printf("jitter_rule j_multiple %.0f shrink_pace_ms %lld target_fall_ms %.0f\n",
              RTP_JitterBuffer::JitterMultiple, (long long)RTP_JitterBuffer::ShrinkPaceMs,
              RTP_JitterBuffer::TargetFallMs);

  // The best of three rounds each, taking turns: a shared machine only ever adds time.
  double burst = 1e18, single = 1e18, rawEach = 1e18, rawBatched = 1e18, rawSingle = 1e18;
  for (int round = 0; round < 3; ++round) {
    rawEach = std::min(rawEach, RawPerPacket(Pace::Burst, Reads::OnePerPacket));
    rawBatched = std::min(rawBatched, RawPerPacket(Pace::Burst, Reads::Batched));
    burst = std::min(burst, OursPerPacket(Pace::Burst));
    rawSingle = std::min(rawSingle, RawPerPacket(Pace::Single, Reads::OnePerPacket));
    single = std::min(single, OursPerPacket(Pace::Single));
  }
  PrintCost("rtp_per_packet", burst, rawEach);
  PrintCost("rtp_per_packet_batched", burst, rawBatched);
  PrintCost("rtp_per_packet_single", single, rawSingle);
  return 0;
}
