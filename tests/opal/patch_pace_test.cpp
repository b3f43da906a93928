// The media patch's pace, whatever its streams claim: rounds that take next to no time run ahead
// of the process clock by 200 ms at most and then one frame per frame time, for frames of 10, 20
// and 30 ms and for the empty frames of a jitter buffer; a device that keeps time sets the pace
// itself, faster or slower than its format says, and is caught up at once after a hold-up. On
// one processor, a real-time patch whose sink returns at once leaves an ordinary thread beside
// it the processor.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "opal/support/media_fixtures.h"
#include "rtp/support/rtp_peer.h"
#include "support/blocked_thread.h"
#include "support/manual_clock.h"
#include "support/real_time.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::CpuTimeOf;
using talvox::test::MakeFrame;
using talvox::test::ManualClock;
using talvox::test::Own;
using talvox::test::TestMediaStream;
using talvox::test::TestRtpSession;
using talvox::test::TestSoundChannel;
using talvox::test::ThreadsNamed;
using talvox::test::WaitUntil;
using talvox::test::WaitUntilBlockedIn;

// How far ahead of the clock the patch may run (patch.h).
constexpr PInt64 kLeadMs = 200;

// Closes a source when the case ends, passed or not, so that no patch thread outlives it; with
// `driven` the clock moves meanwhile, for a source that waits on a device of the test clock.
class CloseAtEnd {
public:
  explicit CloseAtEnd(OpalMediaStream& source, bool driven = false)
      : source(source), driven(driven) {}
  ~CloseAtEnd() {
    if (driven)
      talvox::test::CloseDriven(source);
    else
      source.Close();
  }
  CloseAtEnd(const CloseAtEnd&) = delete;
  CloseAtEnd& operator=(const CloseAtEnd&) = delete;

private:
  OpalMediaStream& source;
  const bool driven;
};

// The one patch thread of the process (each case closes its patch before the next).
pid_t PatchThread() {
  const std::vector<pid_t> threads = ThreadsNamed("Media Patch");
  return threads.size() == 1 ? threads.front() : 0;
}

// Until the patch thread sleeps in its pause: the wait on the process clock is a timed wait on a
// futex, which nothing else in these patches waits on.
bool Paused() {
  const pid_t thread = PatchThread();
  return thread != 0 && WaitUntilBlockedIn(thread, {SYS_futex});
}

// The streams of one case: a source that hands out frames at once (scripted, or the empty frames
// of a jitter buffer), and a sink that takes each at once.
struct Unpaced {
  PSafePtr<TestRtpSession> session;
  PSafePtr<OpalMediaStream> source;
  PSafePtr<TestMediaStream> sink;
  PSafePtr<OpalMediaPatch> patch;
};

struct PaceRow {
  const char* name;
  const char* format;
  PINDEX frameBytes;  // 0: an RTP source whose jitter buffer has nothing yet
  bool sourceClaimsDevice, sinkClaimsDevice;
  PInt64 frameMs;
};

Unpaced MakeUnpaced(const PaceRow& row) {
  Unpaced u;
  const OpalMediaFormat format(row.format);
  if (row.frameBytes == 0) {
    u.session = Own(new TestRtpSession(1));
    u.source = Own<OpalMediaStream>(new OpalRTPMediaStream(format, TRUE, *u.session, 40, 120));
  } else {
    auto* source = new TestMediaStream(format, TRUE, row.sourceClaimsDevice);
    for (int i = 0; i < 100; ++i)
      source->Push(MakeFrame(0x55, 0, row.frameBytes, format.GetPayloadType()));
    u.source = Own<OpalMediaStream>(source);
  }
  u.sink = Own(new TestMediaStream(format, FALSE, row.sinkClaimsDevice));
  u.sink->SetDataSize(2000);  // takes the source's frames as they are
  u.patch = Own(new OpalMediaPatch(*u.source));
  return u;
}

// With the clock standing still, the patch moves frames until it is more than the lead ahead,
// then waits; each frame time of the clock lets one more frame through, and less lets none.
TEST(PatchPace, RoundsThatTakeNoTimeFollowTheClock) {
  const PaceRow rows[] = {
      {"10 ms frames, the sink claims a device", "PCM-16", 160, false, true, 10},
      {"20 ms frames, the source claims a device", "G.711-uLaw-64k", 160, true, false, 20},
      {"30 ms frames, both claim a device", "G.723.1", 24, true, true, 30},
      {"30 ms frames, neither claims one", "PCM-16", 480, false, false, 30},
      {"the empty frames of a jitter buffer", "G.711-uLaw-64k", 0, false, true, 10},
  };
  for (const PaceRow& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    Unpaced u = MakeUnpaced(row);
    ASSERT_TRUE(u.patch->AddSink(u.sink));
    CloseAtEnd closes(*u.source);
    ASSERT_TRUE(u.source->Start());
    auto written = [&] { return u.sink->WrittenCount(); };

    // The first round that puts it more than the lead ahead is the last before the pause.
    const size_t burst = size_t(kLeadMs / row.frameMs + 1);
    ASSERT_TRUE(WaitUntil([&] { return written() >= burst; }));
    ASSERT_TRUE(Paused());
    EXPECT_EQ(written(), burst);

    clock.Advance(PInt64(burst) * row.frameMs - kLeadMs);  // back to the lead
    EXPECT_TRUE(WaitUntil([&] { return written() == burst + 1; }));
    for (size_t n = burst + 1; n < burst + 4; ++n) {
      ASSERT_TRUE(Paused());
      clock.Advance(row.frameMs - 1);
      std::this_thread::sleep_for(20ms);  // the pause looks at the clock every few ms
      EXPECT_EQ(written(), n) << "a frame came before its time";
      clock.Advance(1);
      EXPECT_TRUE(WaitUntil([&] { return written() == n + 1; })) << written();
    }
    EXPECT_TRUE(u.source->Close());  // ends the pause at once, the clock standing still
    EXPECT_FALSE(u.patch->IsRunning());
  }
}

// Holds the patch thread on one frame until the test lets it go.
class Holder : public PObject {
  PCLASSINFO(Holder, PObject);

public:
  explicit Holder(unsigned frame) : frame(frame) {}
  PDECLARE_NOTIFIER(RTP_DataFrame, Holder, Hold) {
    (void)note;
    (void)extra;
    std::unique_lock<std::mutex> lock(mutex);
    if (++seen != frame)
      return;
    holding = true;
    changed.wait(lock, [this] { return released; });
    holding = false;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }

  const unsigned frame;  // 0: none
  std::atomic<bool> holding{false};

private:
  std::mutex mutex;
  std::condition_variable changed;
  unsigned seen = 0;
  bool released = false;
};

// A sound device as source, whose clock runs at its own rate: 320 bytes of PCM-16 take it 20 ms
// at 8000 samples a second, 16 ms at 10000, 26 ms at 6400. The patch reads each block as the
// device has it, however fast or slow that is, and a frame it was held up on leaves the device
// blocks ahead that it takes at once. The clock moves a millisecond at a time, each step once the
// patch has read all the device has.
TEST(PatchPace, ADeviceSetsThePaceItself) {
  const struct Row {
    const char* name;
    unsigned deviceRate;
    PInt64 blockMs;
    unsigned holdFrame;  // held for 100 ms of the clock
  } rows[] = {
      {"a device at its format's pace", 8000, 20, 0},
      {"a device a fifth faster", 10000, 16, 0},
      {"a device a quarter slower", 6400, 26, 0},
      {"a device the patch was held up on", 8000, 20, 3},
  };
  constexpr PInt64 kRunMs = 1500;
  constexpr PInt64 kHoldMs = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    auto* channel = new TestSoundChannel(true, row.deviceRate);
    PSafePtr<OpalMediaStream> source =
        Own<OpalMediaStream>(new OpalAudioMediaStream(GetOpalPCM16(), 1, TRUE, 2, channel));
    ASSERT_TRUE(source->SetDataSize(320));
    PSafePtr<TestMediaStream> sink = Own(new TestMediaStream(GetOpalPCM16(), FALSE));
    sink->SetDataSize(2000);
    PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
    ASSERT_TRUE(patch->AddSink(sink));
    Holder holder(row.holdFrame);
    patch->AddFilter(PCREATE_NOTIFIER2(&holder, Hold));
    CloseAtEnd closes(*source, true);

    const PInt64 start = PClock::TickMilliseconds();
    ASSERT_TRUE(source->Start());
    // Every block the device has by now has been read, and the patch waits for the next one (or
    // on the hold).
    auto caughtUp = [&] {
      const unsigned due = unsigned((PClock::TickMilliseconds() - start) / row.blockMs);
      return WaitUntil(
          [&] {
            return channel->GetReads() == due &&
                   (channel->IsReadWaiting() || holder.holding.load());
          },
          2000ms);
    };
    ASSERT_TRUE(caughtUp());
    for (PInt64 ms = 0; ms < kRunMs;) {
      clock.Advance(1);
      ++ms;
      ASSERT_TRUE(caughtUp()) << "at " << ms << " ms: " << channel->GetReads() << " blocks read";
      if (!holder.holding.load())
        continue;
      for (PInt64 held = 0; held < kHoldMs; ++held, ++ms)
        clock.Advance(1);  // the device goes on meanwhile
      holder.Release();
      ASSERT_TRUE(caughtUp()) << "the blocks the device had meanwhile were not read at once: "
                              << channel->GetReads() << " at " << ms << " ms";
    }
    EXPECT_EQ(channel->GetReads(), unsigned(kRunMs / row.blockMs));
  }
}

// An ordinary thread that keeps its processor busy and counts the processor time it has had.
class Busy {
public:
  Busy()
      : thread([this] {
          const auto start = talvox::test::OwnCpuTime();
          while (!stop.load())
            cpuMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        talvox::test::OwnCpuTime() - start)
                        .count();
        }) {}
  ~Busy() {
    stop = true;
    thread.join();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  long long CpuMs() const { return cpuMs.load(); }

private:
  std::atomic<bool> stop{false};
  std::atomic<long long> cpuMs{0};
  std::thread thread;  // last: it starts once the rest is there
};

// The shape that hung a bench of many calls: an RTP source whose jitter buffer gives an empty
// frame at once (the far end sends nothing) and a sink that says it is a device but returns at
// once. Its patch thread, real-time where the process may have that, shares one processor with
// an ordinary thread, which must still have it nearly all the time: the patch waits on the clock
// between frames instead of going round again at once.
TEST(PatchPace, ARealTimePatchLeavesAnOrdinaryThreadItsProcessor) {
  const int processor = talvox::test::LastProcessor();
  ASSERT_GE(processor, 0);
  PSafePtr<TestRtpSession> session = Own(new TestRtpSession(1));
  PSafePtr<OpalMediaStream> source =
      Own<OpalMediaStream>(new OpalRTPMediaStream(GetOpalG711_ULAW_64K(), TRUE, *session, 40, 120));
  PSafePtr<TestMediaStream> sink = Own(new TestMediaStream(GetOpalG711_ULAW_64K(), FALSE, true));
  sink->SetDataSize(2000);
  PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
  ASSERT_TRUE(patch->AddSink(sink));
  CloseAtEnd closes(*source);

  // Both threads are started from this one while it is on the one processor, and keep to it.
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_TRUE(talvox::test::PinTo(processor));
  const bool started = source->Start();
  Busy ordinary;
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_TRUE(started);

  pid_t patchThread = 0;
  ASSERT_TRUE(WaitUntil([&] { return (patchThread = PatchThread()) != 0; }));
  if (!talvox::test::RealTimeLauncher().empty()) {
    EXPECT_EQ(sched_getscheduler(patchThread) & ~SCHED_RESET_ON_FORK, SCHED_RR);
  }
  // Measured once the patch has run ahead of the clock by its lead.
  ASSERT_TRUE(WaitUntil([&] { return sink->WrittenCount() > size_t(kLeadMs / 10); }, 60000ms));
  const auto patchCpuBefore = CpuTimeOf(patchThread);
  const long long ordinaryBefore = ordinary.CpuMs();
  const size_t writtenBefore = sink->WrittenCount();
  const auto start = std::chrono::steady_clock::now();
  const bool ran = WaitUntil([&] { return ordinary.CpuMs() >= ordinaryBefore + 300; }, 60000ms);
  const auto patchCpu = CpuTimeOf(patchThread) - patchCpuBefore;
  const long long ordinaryCpu = ordinary.CpuMs() - ordinaryBefore;
  const long long elapsedMs = talvox::test::MsSince(start);
  const size_t written = sink->WrittenCount() - writtenBefore;

  EXPECT_TRUE(ran) << "the ordinary thread had " << ordinaryCpu << " ms of its processor in "
                   << elapsedMs << " ms";
  EXPECT_LT(patchCpu.count() * 5, ordinaryCpu)
      << "the patch thread took " << patchCpu.count() << " ms of the processor, the ordinary "
      << "thread " << ordinaryCpu << " ms";
  // An empty frame stands for 10 ms: one a frame time, and at most the lead besides had the
  // patch fallen behind it.
  EXPECT_GT(written, 0u);
  EXPECT_LE(written, size_t((elapsedMs + kLeadMs) / 10 + 2)) << "in " << elapsedMs << " ms";
}

}  // namespace
