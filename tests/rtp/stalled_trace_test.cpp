// A session's trace lines and its receive lock beside a reader that must keep time: a trace line
// that a late packet brings, written to a stream that stalls as a busy disk does, holds up no
// reader, and a reader that finds the receive lock held by an ordinary thread lends it its
// priority.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ptlib/ptrace.h"
#include "ptlib/thread.h"
#include "rtp/support/rtp_peer.h"
#include "support/blocked_thread.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::AsAMediaPatch;
using talvox::test::LastProcessor;
using talvox::test::Link;
using talvox::test::MakeFrame;
using talvox::test::OpenLoopbackSession;
using talvox::test::OwnCpuTime;
using talvox::test::PinTo;
using talvox::test::WaitUntil;

using Duration = std::chrono::steady_clock::duration;

long Ms(Duration d) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The calling thread's time so far in the kernel's run queue, waiting for a processor
// (/proc/thread-self/schedstat; none where the kernel keeps no such figures).
std::chrono::nanoseconds RunQueueWait() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long running = 0, waiting = 0;
  in >> running >> waiting;
  return std::chrono::nanoseconds(waiting);
}

// How long a call of `read` held the calling thread up: its time, less what it waited for a
// processor (on a busy machine other programs' threads of its priority take turns with it).
template <typename Read>
Duration HeldUp(Read read) {
  const auto waited = RunQueueWait();
  const auto start = std::chrono::steady_clock::now();
  read();
  return std::chrono::steady_clock::now() - start - (RunQueueWait() - waited);
}

// Sends a frame every 20 ms, except that frame `first` and every `every`-th one after it come
// 200 ms after their turn, until stopped.
class PacedSender {
public:
  PacedSender(RTP_UDP& session, unsigned first, unsigned every)
      : session(session), first(first), every(every) {
    thread = std::thread([this] { Run(); });
  }
  ~PacedSender() {
    stop = true;
    thread.join();
  }

private:
  bool IsLate(unsigned n) const { return n >= first && (n - first) % every == 0; }
  void Run() {
    for (unsigned i = 0; !stop; ++i) {
      if (!IsLate(i))
        Send(i);
      if (i >= 10 && IsLate(i - 10))
        Send(i - 10);
      std::this_thread::sleep_for(20ms);
    }
  }
  void Send(unsigned i) {
    RTP_DataFrame frame = MakeFrame(i, i * 160);
    session.WriteData(frame);
  }

  RTP_UDP& session;
  const unsigned first, every;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// The speaker's patch reads every 20 ms while another thread asks a counter nonstop (it takes
// most packets, the late one too) and the line of the late packet stalls for 500 ms on its way
// to the stream. No read is held up for 20 ms, and that line and every one after it are
// written, in order.
TEST(RTPStalledTrace, AReaderKeepsTimeWhileTheLineOfALatePacketStalls) {
  talvox::test::TraceCapture trace(4);
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  b->SetJitterBufferSize(20 * 8, 200 * 8);

  std::atomic<bool> stalled{false}, stallOver{false};
  trace.OnWritten("after its play time", [&] {
    stalled = true;
    std::this_thread::sleep_for(500ms);  // a busy disk
    stallOver = true;
  });

  std::atomic<bool> stop{false};
  std::vector<Duration> reads;
  std::thread reader([&] {
    AsAMediaPatch();
    RTP_DataFrame frame(0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    int after = -1;  // reads since the stall was over
    for (unsigned i = 0; after < 10 && std::chrono::steady_clock::now() < end; ++i) {
      std::this_thread::sleep_for(20ms);  // the speaker's pace
      reads.push_back(HeldUp([&] { b->ReadBufferedData(i * 160, frame); }));
      if (after >= 0 || stallOver)
        ++after;
    }
  });
  std::thread counter([&] {
    while (!stop)
      (void)b->GetPacketsReceived();
  });
  {
    PacedSender sender(*a, 10, 1000000);  // one late packet
    EXPECT_TRUE(WaitUntil([&] { return stalled.load(); }, 20000ms));
    for (int i = 0; i < 10; ++i)
      PTRACE(1, "Probe\tmark " << i);
    reader.join();
  }
  stop = true;
  counter.join();
  trace.Stop();

  ASSERT_TRUE(stalled.load()) << "no late packet was traced";
  ASSERT_FALSE(reads.empty());
  const Duration longest = *std::max_element(reads.begin(), reads.end());
  EXPECT_LT(longest, 20ms) << Ms(longest) << " ms, " << reads.size() << " reads";

  const std::string text = trace.Text();
  size_t at = text.find("after its play time");
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < 10; ++i) {
    const std::string mark = "Probe\tmark " + std::to_string(i) + "\n";
    const size_t next = text.find(mark, at);
    ASSERT_NE(next, std::string::npos) << mark << "missing, or before the line before it";
    EXPECT_EQ(text.find(mark, next + 1), std::string::npos) << mark << "twice";
    at = next;
  }
}

// Three threads on one processor. A counter's caller (ordinary) takes a late packet and, at its
// trace line, holds the receive lock; a real-time thread of middle priority then takes the
// processor for 500 ms, with 5 ms of the holder's work left; the speaker's patch, above both,
// reads meanwhile. The read
// waits for the rest of the holder's work only, which the holder does at the reader's priority,
// not for the thread in the middle.
TEST(RTPStalledTrace, AReaderLendsItsPriorityToAnOrdinaryHolderOfTheReceiveLock) {
  const int processor = LastProcessor();
  ASSERT_GE(processor, 0);
  talvox::test::TraceCapture trace(4);
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  b->SetJitterBufferSize(20 * 8, 200 * 8);

  std::atomic<pid_t> counterThread{0};
  std::atomic<bool> holding{false}, middleRuns{false}, pinned{true}, realTime{true};
  // At the first late packet the counter's caller takes (the reader may take one too).
  std::function<void()> hold = [&] {
    if (talvox::test::CurrentThreadId() != counterThread) {
      trace.OnLine("after its play time", hold);
      return;
    }
    holding = true;
    // Until the middle thread has taken the processor (which leaves this one none), then 5 ms.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!middleRuns && std::chrono::steady_clock::now() < limit) {
    }
    const auto until = OwnCpuTime() + 5ms;
    while (OwnCpuTime() < until) {
    }
  };
  trace.OnLine("after its play time", hold);

  std::atomic<bool> stop{false};
  std::thread counter([&] {
    pinned = PinTo(processor) && pinned;
    counterThread = talvox::test::CurrentThreadId();
    while (!stop)
      (void)b->GetPacketsReceived();
  });
  std::thread middle([&] {
    pinned = PinTo(processor) && pinned;
    sched_param param{};
    param.sched_priority = 1;  // below the media patches' 2
    realTime = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0 && realTime;
    if (!WaitUntil([&] { return holding.load() || stop.load(); }, 30000ms) || stop)
      return;
    middleRuns = true;
    const auto end = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < end) {
    }
  });
  Duration measured{};
  bool didMeasure = false;
  std::thread reader([&] {
    pinned = PinTo(processor) && pinned;
    realTime = AsAMediaPatch() && realTime;
    RTP_DataFrame frame(0);
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (unsigned i = 0; !didMeasure && realTime && std::chrono::steady_clock::now() < end; ++i) {
      std::this_thread::sleep_for(20ms);  // the speaker's pace
      const bool whileHeld = middleRuns.load();
      const Duration took = HeldUp([&] { b->ReadBufferedData(i * 160, frame); });
      if (whileHeld) {
        measured = took;
        didMeasure = true;
      }
    }
  });
  {
    PacedSender sender(*a, 10, 10);
    reader.join();
  }
  stop = true;
  middle.join();
  counter.join();
  trace.Stop();

  if (!realTime)
    GTEST_SKIP() << "This process may not use SCHED_RR (no CAP_SYS_NICE, RLIMIT_RTPRIO below "
                    "2): a real-time reader cannot be tried";
  EXPECT_TRUE(pinned.load());
  ASSERT_TRUE(didMeasure) << "the counter's caller never held the lock at a late packet's line";
  EXPECT_LT(measured, 50ms) << Ms(measured) << " ms: the reader waited for the middle thread";
}

}  // namespace
