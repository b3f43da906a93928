// Who takes from a session's data socket, and how they wait for each other: the reader (a media
// patch, real-time where the process may), the receive thread and the callers of a counter. A
// taker that finds the socket taken sleeps, the holder does nothing there that can block, and the
// statistics hooks and trace lines that a take brings run on the receive thread once the socket
// is let go: every one of them, and never on the reader's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ptlib/thread.h"
#include "rtp/support/rtp_peer.h"
#include "support/blocked_thread.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::AsAMediaPatch;
using talvox::test::CurrentThreadId;
using talvox::test::LastProcessor;
using talvox::test::Link;
using talvox::test::MakeFrame;
using talvox::test::OpenLoopbackSession;
using talvox::test::OwnCpuTime;
using talvox::test::PinTo;
using talvox::test::WaitUntil;

// The receive threads of every session in the process ("RTP Jitter:%x").
const char kReceiveThreads[] = "RTP Jitter";

// A statistics hook that notes the threads it runs on and how often it ran; the first time it
// may take its time, as a trace line to a slow disk does.
class WatchedHook : public RTP_UserData {
public:
  explicit WatchedHook(std::chrono::milliseconds firstTakes = 0ms) : firstTakes(firstTakes) {}
  void OnRxStatistics(const RTP_Session&) const override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(CurrentThreadId());
    }
    if (++runs == 1 && firstTakes > 0ms) {
      inFirst = true;
      std::this_thread::sleep_for(firstTakes);
      inFirst = false;
    }
  }
  std::set<pid_t> Threads() const {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }

  const std::chrono::milliseconds firstTakes;
  mutable std::atomic<int> runs{0};
  mutable std::atomic<bool> inFirst{false};

private:
  mutable std::mutex mutex;
  mutable std::set<pid_t> threads;
};

// The hook runs on the receive thread, which took the packet while no reader read; a reader
// with a jitter buffer that comes meanwhile takes what has arrived and returns at once.
TEST(RTPTakers, AReaderWithABufferIsNotHeldByASlowStatisticsHook) {
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  b->SetJitterBufferSize(0, 80 * 8);
  WatchedHook hook(300ms);
  b->SetUserData(&hook, FALSE);
  b->SetRxStatisticsInterval(1);

  RTP_DataFrame frame = MakeFrame(1, 0);
  ASSERT_TRUE(a->WriteData(frame));
  ASSERT_TRUE(WaitUntil([&] { return hook.inFirst.load(); }));
  frame = MakeFrame(2, 160);
  ASSERT_TRUE(a->WriteData(frame));  // something for the reader to take

  const auto startCpu = OwnCpuTime();
  const auto start = std::chrono::steady_clock::now();
  RTP_DataFrame read(0);
  EXPECT_TRUE(b->ReadBufferedData(0, read));
  const auto took = std::chrono::steady_clock::now() - start;
  const auto cpu = OwnCpuTime() - startCpu;
  const bool hookStillRan = hook.inFirst.load();

  EXPECT_LT(took, 100ms) << "the read waited for the hook";
  EXPECT_LT(cpu, 20ms) << "the read spun";
  EXPECT_TRUE(hookStillRan) << "the read came after the hook: it measured nothing";
  EXPECT_TRUE(WaitUntil([&] { return hook.runs.load() == 2; })) << hook.runs.load();
  b.reset();  // before the hook goes
}

// A real-time reader (the speaker's patch) and an ordinary thread that asks a counter nonstop,
// both on one processor: whenever the reader finds the counter's caller holding the socket it
// must sleep (a real-time thread that yields in a loop lets no ordinary thread onto its
// processor, so the holder would never finish).
TEST(RTPTakers, ARealTimeReaderBesideACounterOnOneProcessorReadsInTime) {
  const int processor = LastProcessor();
  ASSERT_GE(processor, 0);

  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  b->SetJitterBufferSize(20 * 8, 200 * 8);

  std::atomic<bool> stop{false}, realTime{false}, pinned{true};
  std::vector<std::chrono::steady_clock::duration> reads;
  std::thread sender([&] {
    for (unsigned i = 0; !stop; ++i) {
      RTP_DataFrame frame = MakeFrame(i, i * 80);
      a->WriteData(frame);
      std::this_thread::sleep_for(10ms);  // the far end's pace
    }
  });
  std::thread counter([&] {
    pinned = PinTo(processor) && pinned;
    while (!stop)
      (void)b->GetPacketsReceived();
  });
  std::thread reader([&] {
    pinned = PinTo(processor) && pinned;
    realTime = AsAMediaPatch();
    if (!realTime)
      return;
    RTP_DataFrame frame(0);
    const auto end = std::chrono::steady_clock::now() + 2s;
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
      std::this_thread::sleep_for(20ms);  // the speaker's pace
      const auto start = std::chrono::steady_clock::now();
      b->ReadBufferedData(i * 160, frame);
      reads.push_back(std::chrono::steady_clock::now() - start);
    }
  });
  reader.join();
  stop = true;
  counter.join();
  sender.join();

  if (!realTime)
    GTEST_SKIP() << "This process may not use SCHED_RR (no CAP_SYS_NICE, RLIMIT_RTPRIO below "
                    "2): a real-time reader cannot be tried";
  EXPECT_TRUE(pinned.load());
  ASSERT_FALSE(reads.empty());
  const auto longest = *std::max_element(reads.begin(), reads.end());
  EXPECT_LE(longest, 10ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                           << " ms, " << reads.size() << " reads";
  EXPECT_GE(reads.size(), 50u);
  EXPECT_GT(b->GetPacketsReceived(), 100u);
}

// A caller of a counter takes a stranger's datagram while a reader reads; the trace line it
// brings stalls for a second (a slow disk) while packets keep coming every 10 ms and the reader
// has gone. Meanwhile the receive thread must sleep, not come back again and again to a socket
// that is readable but taken.
TEST(RTPTakers, TheReceiveThreadSleepsWhileATraceLineStalls) {
  talvox::test::TraceCapture trace(2);
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  talvox::test::UdpPeer stranger;
  ASSERT_TRUE(a && b && stranger.IsOpen());
  Link(*a, *b);
  b->SetJitterBufferSize(0, 80 * 8);

  // Before any reader the receive thread takes a's first packet. Then a reader reads, and a
  // datagram on the control socket brings the receive thread round to see it: from then on it
  // leaves the data socket to the reader and the counters' callers.
  RTP_DataFrame frame = MakeFrame(0, 0);
  ASSERT_TRUE(a->WriteData(frame));
  ASSERT_TRUE(WaitUntil([&] { return b->GetPacketsReceived() == 1; }));
  RTP_DataFrame read(0);
  ASSERT_TRUE(b->ReadBufferedData(0, read));
  ASSERT_TRUE(
      stranger.SendTo(std::vector<BYTE>(5, 0x80), b->GetLocalAddress(), b->GetLocalControlPort()));
  ASSERT_TRUE(WaitUntil([&] { return b->GetInvalidPackets() == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    for (pid_t thread : talvox::test::ThreadsNamed(kReceiveThreads))
      if (!talvox::test::IsBlockedIn(thread, talvox::test::PollCalls()))
        return false;
    return true;
  }));

  std::atomic<bool> stalled{false}, released{false};
  trace.OnLine("dropped RTP of a stranger", [&] {
    stalled = true;
    std::this_thread::sleep_for(1s);
    released = true;
  });
  ASSERT_TRUE(b->ReadBufferedData(0, read));
  ASSERT_TRUE(stranger.SendTo(talvox::test::RtpPacket(0x5678, 1, 0), b->GetLocalAddress(),
                              b->GetLocalDataPort()));
  std::thread counter([&] { (void)b->GetPacketsReceived(); });
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (unsigned i = 1; !stop; ++i) {
      frame = MakeFrame(i, i * 80);
      a->WriteData(frame);
      std::this_thread::sleep_for(10ms);
    }
  });

  EXPECT_TRUE(WaitUntil([&] { return stalled.load(); }));
  const auto before = talvox::test::CpuTimeOfThreadsNamed(kReceiveThreads);
  EXPECT_TRUE(WaitUntil([&] { return released.load(); }));
  const auto used = talvox::test::CpuTimeOfThreadsNamed(kReceiveThreads) - before;
  stop = true;
  sender.join();
  counter.join();

  EXPECT_LT(used, 200ms) << "of the second the trace line stalled";
  EXPECT_EQ(b->GetForeignPackets(), 1u);
}

// A counter's caller asks nonstop while the reader reads, pauses for longer than the receive
// thread leaves the socket to it (the counter's caller takes what comes at first, the receive
// thread the rest), reads again, and pauses briefly while the last packets come (the counter's
// caller takes them). Every packet is read once and in order, whoever took it, and the
// statistics hook runs once for each, on the receive thread, never on the reader's; also for
// the last ones, after which nothing more comes.
TEST(RTPTakers, EveryPacketOnceAndInOrderAsTheReaderPausesAndACounterAsks) {
  const unsigned kFirst = 50, kWhileAway = 100, kBack = 20, kLast = 20;
  const unsigned kPackets = kFirst + kWhileAway + kBack + kLast;
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  WatchedHook hook;
  b->SetUserData(&hook, FALSE);
  b->SetRxStatisticsInterval(1);

  std::atomic<bool> stop{false}, done{false};
  enum Phase { Reading, Away, Back, Paused };
  std::atomic<Phase> phase{Reading};
  std::atomic<pid_t> readerId{0};
  std::vector<unsigned> got;
  std::thread sender([&] {
    unsigned next = 0;
    auto send = [&](Phase when, unsigned count, std::chrono::milliseconds pace) {
      WaitUntil([&] { return phase == when || stop; }, 20000ms);
      for (unsigned end = next + count; next < end && !stop; ++next) {
        RTP_DataFrame frame = MakeFrame(next, next * 40, 40);
        a->WriteData(frame);
        std::this_thread::sleep_for(pace);
      }
    };
    send(Reading, kFirst, 5ms);
    send(Away, kWhileAway, 5ms);
    send(Back, kBack, 5ms);
    send(Paused, kLast, 0ms);
  });
  std::thread counter([&] {
    while (!stop)
      (void)b->GetPacketsReceived();
  });
  std::thread reader([&] {
    readerId = CurrentThreadId();
    RTP_DataFrame frame(0);
    while (got.size() < kPackets && b->ReadBufferedData(0, frame)) {
      got.push_back(frame.GetPayloadPtr()[0]);
      // The reader's absences are what is tried here: each is a sleep.
      if (got.size() == kFirst) {
        phase = Away;
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * RTP_UDP::ReaderGoneMs));
      } else if (got.size() == kFirst + kWhileAway) {
        phase = Back;
      } else if (got.size() == kFirst + kWhileAway + kBack) {
        phase = Paused;
        std::this_thread::sleep_for(std::chrono::milliseconds(RTP_UDP::ReaderGoneMs / 2));
      }
    }
    done = true;
  });
  EXPECT_TRUE(talvox::test::JoinReader(reader, done, *b, 20000ms));
  EXPECT_TRUE(WaitUntil([&] { return hook.runs.load() >= int(kPackets); })) << hook.runs.load();
  stop = true;
  sender.join();
  counter.join();

  ASSERT_EQ(got.size(), kPackets);
  for (unsigned i = 0; i < kPackets; ++i)
    EXPECT_EQ(got[i], i & 0xff) << i;
  EXPECT_EQ(b->GetPacketsReceived(), kPackets);
  EXPECT_EQ(hook.runs.load(), int(kPackets));
  EXPECT_EQ(hook.Threads().count(readerId), 0u) << "a hook ran on the reader's thread";
  b.reset();  // before the hook goes
}

}  // namespace
