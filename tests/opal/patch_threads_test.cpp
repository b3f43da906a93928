// Media patches across threads: closing while the patch thread reads or writes, starting twice,
// the patch deleted on its own thread, a thread that does not stop, and the lock order between
// the patch lock and a stream's lock. Each case repeats, for the thread sanitizer's sake.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "opal/support/media_fixtures.h"
#include "ptlib/thread.h"
#include "rtp/rtpudp.h"
#include "support/blocked_thread.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::ClockDriver;
using talvox::test::CurrentThreadId;
using talvox::test::ManualClock;
using talvox::test::Own;
using talvox::test::TestMediaStream;
using talvox::test::TestRtpSession;
using talvox::test::TestSoundChannel;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;
using talvox::test::WaitUntilBlockedIn;

constexpr int kRepeats = 50;

RTP_DataFrame PcmFrame(DWORD timestamp, PINDEX bytes = 320) {
  RTP_DataFrame frame(bytes);
  std::memset(frame.GetPayloadPtr(), 0x22, size_t(bytes));
  frame.SetTimestamp(timestamp);
  frame.SetPayloadType(RTP_DataFrame::MaxPayloadType);
  return frame;
}

TEST(PatchThreads, CloseTheSourceDuringAPacedRead) {
  ManualClock clock;
  for (int i = 0; i < kRepeats; ++i) {
    auto* channel = new TestSoundChannel(true);
    PSafePtr<OpalMediaStream> source =
        Own<OpalMediaStream>(new OpalAudioMediaStream(GetOpalPCM16(), 1, TRUE, 2, channel));
    PSafePtr<TestMediaStream> sink = Own(new TestMediaStream(GetOpalPCM16(), FALSE));
    sink->SetDataSize(2000);
    PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
    ASSERT_TRUE(patch->AddSink(sink));
    ASSERT_TRUE(source->Start());
    ClockDriver driver;
    ASSERT_TRUE(WaitUntil([&] { return channel->IsReadWaiting(); }));
    EXPECT_TRUE(source->Close());
    EXPECT_FALSE(patch->IsRunning());
    EXPECT_EQ(patch->GetSinkCount(), 0);
  }
}

TEST(PatchThreads, CloseOneSinkWhileTheOthersFlow) {
  for (int i = 0; i < kRepeats; ++i) {
    PSafePtr<TestMediaStream> source = Own(new TestMediaStream(GetOpalPCM16(), TRUE));
    PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
    PSafePtr<TestMediaStream> sinks[3];
    for (auto& sink : sinks) {
      sink = Own(new TestMediaStream(GetOpalG711_ULAW_64K(), FALSE));
      ASSERT_TRUE(patch->AddSink(sink));
    }
    ASSERT_TRUE(source->Start());
    for (auto& sink : sinks)
      ASSERT_TRUE(sink->Start());
    ASSERT_TRUE(WaitUntil([&] { return sinks[1]->WrittenCount() > 2; }));
    EXPECT_TRUE(sinks[1]->Close());
    const size_t closedAt = sinks[1]->WrittenCount();
    const size_t othersAt = sinks[2]->WrittenCount();
    EXPECT_TRUE(WaitUntil([&] {
      return sinks[0]->WrittenCount() > othersAt + 2 && sinks[2]->WrittenCount() > othersAt + 2;
    }));
    EXPECT_EQ(sinks[1]->WrittenCount(), closedAt);
    EXPECT_EQ(patch->GetSinkCount(), 2);
    source->Close();
  }
}

TEST(PatchThreads, StartFromTwoThreadsMakesOneThread) {
  for (int i = 0; i < kRepeats; ++i) {
    TraceCapture trace(3);
    PSafePtr<TestMediaStream> source = Own(new TestMediaStream(GetOpalPCM16(), TRUE));
    PSafePtr<TestMediaStream> sink = Own(new TestMediaStream(GetOpalG711_ULAW_64K(), FALSE));
    PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
    ASSERT_TRUE(patch->AddSink(sink));
    ASSERT_TRUE(source->Open());
    std::thread a([&] { sink->Start(); });
    std::thread b([&] { source->Start(); });
    a.join();
    b.join();
    source->Close();
    EXPECT_EQ(trace.Count("Patch\tCreating thread for "), 1u);
    EXPECT_EQ(trace.Count("Patch\tThead already started for "), 1u);
  }
}

// The patch thread's reference is the last one: the patch goes on that thread, which must
// neither wait for itself nor leak (the address sanitizer's leak check sees the rest).
TEST(PatchThreads, TheLastReferenceDroppedOnThePatchThread) {
  for (int i = 0; i < kRepeats; ++i) {
    TraceCapture trace(3);
    PSafePtr<TestMediaStream> source = Own(new TestMediaStream(GetOpalPCM16(), TRUE));
    PSafePtr<TestMediaStream> sink = Own(new TestMediaStream(GetOpalG711_ULAW_64K(), FALSE));
    {
      PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
      ASSERT_TRUE(patch->AddSink(sink));
      ASSERT_TRUE(source->Start());
      ASSERT_TRUE(WaitUntil([&] { return sink->WrittenCount() > 0; }));
      // The streams let go of the patch; the patch thread still holds it.
      source->SetPatch(nullptr);
      sink->SetPatch(nullptr);
    }
    PAssertCapture asserts;
    source->FailReads(true);
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains(" destroyed."); }));
    EXPECT_EQ(asserts.Count(), 0u);
  }
}

// A patch whose thread stays busy outside the patch lock past Close's wait.
class StuckPatch : public OpalMediaPatch {
public:
  StuckPatch(OpalMediaStream& source, std::atomic<bool>& release, std::atomic<int>& after)
      : OpalMediaPatch(source), release_(release), after_(after) {}
  ~StuckPatch() override { ++after_; }

protected:
  void PatchMain(PThread&, INT) override {
    started_ = true;
    while (!release_.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mine_ += 1;  // touches the patch after Close has given up on the thread
    after_ += mine_;
  }

public:
  std::atomic<bool> started_{false};

private:
  std::atomic<bool>& release_;
  std::atomic<int>& after_;
  int mine_ = 0;
};

TEST(PatchThreads, AThreadThatDoesNotStopOutlivesCloseButNotThePatch) {
  for (int i = 0; i < 5; ++i) {
    ManualClock clock;
    TraceCapture trace(3);
    PAssertCapture asserts;
    std::atomic<bool> release{false};
    std::atomic<int> after{0};
    PSafePtr<TestMediaStream> source = Own(new TestMediaStream(GetOpalPCM16(), TRUE));
    auto* stuck = new StuckPatch(*source, release, after);
    PSafePtr<StuckPatch> patch = Own(stuck);
    ASSERT_TRUE(source->Start());
    patch->Start();
    ASSERT_TRUE(WaitUntil([&] { return stuck->started_.load(); }));
    {
      ClockDriver driver(100);  // 10 s of the manual clock pass quickly
      source->Close();
    }
    EXPECT_EQ(asserts.Count(), 1u);
    EXPECT_NE(asserts.Last().find("Media patch thread not terminated."), std::string::npos);
    EXPECT_TRUE(trace.Contains("Patch\tMedia patch thread freezed "));
    patch = nullptr;  // the thread's reference keeps it
    EXPECT_EQ(after.load(), 0);
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return after.load() == 2; }));  // its last step, then deleted
  }
}

// The rule: a stream drops its own lock before it calls the patch, because the patch thread
// holds the patch lock while the gap fill takes the stream's lock. A filter holds the patch
// thread (and the patch lock) until the sink's Close has cleared its is-open flag; the frame then
// crosses a timestamp gap. Against the rule both threads would wait for ever: a watchdog ends
// the process with a failure instead.
TEST(PatchThreads, LockOrderBetweenPatchAndStream) {
  for (int i = 0; i < kRepeats; ++i) {
    PSafePtr<TestMediaStream> source = Own(new TestMediaStream(GetOpalPCM16(), TRUE));
    auto* channel = new TestSoundChannel(false);
    PSafePtr<OpalMediaStream> sink =
        Own<OpalMediaStream>(new OpalAudioMediaStream(GetOpalPCM16(), 1, FALSE, 2, channel));
    PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
    ASSERT_TRUE(patch->AddSink(sink));

    struct Holder : PObject {
      PDECLARE_NOTIFIER(RTP_DataFrame, Holder, Hold) {
        (void)extra;
        if (note.GetTimestamp() != 480)
          return;
        holding = true;
        while (sink->IsOpen())
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      OpalMediaStream* sink = nullptr;
      std::atomic<bool> holding{false};
    } holder;
    holder.sink = sink;
    patch->AddFilter(PCREATE_NOTIFIER2(&holder, Hold));

    source->Push(PcmFrame(0));
    source->Push(PcmFrame(160));
    source->Push(PcmFrame(480));
    ASSERT_TRUE(source->Start());
    ASSERT_TRUE(sink->Start());
    ASSERT_TRUE(WaitUntil([&] { return holder.holding.load(); }));

    std::atomic<bool> closed{false};
    std::thread closer([&] {
      sink->Close();
      closed = true;
    });
    if (!WaitUntil([&] { return closed.load(); }, std::chrono::milliseconds(5000))) {
      std::fprintf(stderr, "deadlock: the sink's Close and the patch thread wait for each other\n");
      ADD_FAILURE() << "deadlock";
      _exit(1);
    }
    closer.join();
    EXPECT_EQ(patch->GetSinkCount(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !patch->IsRunning(); }));
    source->Close();
  }
}

// A source paced like a sound card, whose pace the test sets: each read waits until the test
// lets one more through (or the stream closes), then hands out a frame of silence.
class GatedSource : public OpalMediaStream {
  PCLASSINFO(GatedSource, OpalMediaStream);

public:
  GatedSource() : OpalMediaStream(GetOpalG711_ULAW_64K(), 1, TRUE) {}

  void Allow(unsigned reads) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      allowed_ += reads;
    }
    changed_.notify_all();
  }
  unsigned GetReads() const { return reads_.load(); }
  // Whether the patch thread waits in a read for the test to let it through.
  bool IsWaiting() const { return waiting_.load(); }

  BOOL ReadPacket(RTP_DataFrame& frame) override {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    changed_.wait(lock, [this] { return !IsOpen() || reads_.load() < allowed_; });
    waiting_ = false;
    if (!IsOpen())
      return FALSE;
    ++reads_;
    frame.SetPayloadSize(160);
    std::memset(frame.GetPayloadPtr(), 0xff, 160);
    frame.SetTimestamp(reads_.load() * 160);
    frame.SetPayloadType(RTP_DataFrame::PCMU);
    return TRUE;
  }
  BOOL Close() override {
    BOOL ok = OpalMediaStream::Close();
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
    return ok;
  }
  BOOL IsSynchronous() const override { return TRUE; }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned allowed_ = 0;
  std::atomic<unsigned> reads_{0};
  std::atomic<bool> waiting_{false};
};

// A paced source keeps the patch lock through nearly all of each frame and used to take it again
// at once: a sink's Close (an RTP sink, as a re-INVITE remakes the media) waited until the
// scheduler happened to let it in, seconds under load. It gets in at the end of the frame being
// read, so one more frame lets it go.
TEST(PatchThreads, ASinkLeavingAPacedSourceGetsInAtTheNextFrame) {
  const bool rtpSinks[] = {true, false};
  for (bool rtpSink : rtpSinks) {
    SCOPED_TRACE(rtpSink ? "RTP sink" : "plain sink");
    for (int i = 0; i < 10; ++i) {
      PSafePtr<TestRtpSession> session = Own(new TestRtpSession);
      PSafePtr<GatedSource> source = Own(new GatedSource);
      PSafePtr<OpalMediaStream> sink =
          Own<OpalMediaStream>(rtpSink ? static_cast<OpalMediaStream*>(new OpalRTPMediaStream(
                                             GetOpalG711_ULAW_64K(), FALSE, *session, 0, 0))
                                       : new TestMediaStream(GetOpalG711_ULAW_64K(), FALSE));
      PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
      ASSERT_TRUE(patch->AddSink(sink));
      ASSERT_TRUE(source->Start());
      ASSERT_TRUE(sink->Start());
      source->Allow(3);
      // The thread holds the patch lock while it waits in its fourth read.
      ASSERT_TRUE(WaitUntil([&] { return source->GetReads() == 3 && source->IsWaiting(); }));

      std::atomic<pid_t> closerId{0};
      std::atomic<bool> closed{false};
      std::thread closer([&] {
        closerId = CurrentThreadId();
        sink->Close();
        closed = true;
      });
      ASSERT_TRUE(WaitUntil([&] { return closerId.load() != 0; }));
      EXPECT_TRUE(WaitUntilBlockedIn(closerId.load(), {SYS_futex}));  // waiting for the lock
      source->Allow(1);
      const bool leftAtOnce = WaitUntil([&] { return closed.load(); });
      EXPECT_TRUE(leftAtOnce) << "the sink's Close still waits after the frame it waited for";
      if (!leftAtOnce)
        source->Allow(1000000);  // let the scheduler decide, so that the test can end
      closer.join();
      if (leftAtOnce) {
        EXPECT_EQ(source->GetReads(), 4u);
      }
      EXPECT_EQ(patch->GetSinkCount(), 0);
      EXPECT_TRUE(WaitUntil([&] { return !patch->IsRunning(); }));  // no sink left: it ends
      source->Close();
    }
  }
}

// Nothing arrives on the RTP source: the patch thread waits in the session (without a jitter
// buffer) or reads empty frames from the buffer (with one, for a paced sink). Its Close ends the
// thread without any packet, so the wait of Close for the thread never runs out.
TEST(PatchThreads, AnRTPSourceClosesWithNothingArriving) {
  const bool pacedSinks[] = {false, true};
  for (bool pacedSink : pacedSinks) {
    SCOPED_TRACE(pacedSink ? "with a jitter buffer" : "without a jitter buffer");
    for (int i = 0; i < 5; ++i) {
      PAssertCapture asserts;
      PSafePtr<RTP_UDP> session = Own(new RTP_UDP(1));
      ASSERT_TRUE(session->Open(PIPSocket::Address(127, 0, 0, 1), 0, 0, 0));
      PSafePtr<OpalMediaStream> source = Own<OpalMediaStream>(
          new OpalRTPMediaStream(GetOpalG711_ULAW_64K(), TRUE, *session, 20, 200));
      PSafePtr<TestMediaStream> sink =
          Own(new TestMediaStream(GetOpalG711_ULAW_64K(), FALSE, pacedSink));
      PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
      ASSERT_TRUE(patch->AddSink(sink));
      ASSERT_TRUE(source->Start());
      ASSERT_TRUE(WaitUntil([&] { return patch->IsRunning(); }));
      if (pacedSink) {
        ASSERT_TRUE(WaitUntil([&] { return sink->WrittenCount() > 2; }));  // empty frames
      }
      EXPECT_TRUE(source->Close());
      EXPECT_FALSE(patch->IsRunning());
      EXPECT_EQ(asserts.Count(), 0u);
      EXPECT_EQ(session->GetPacketsReceived(), 0u);
    }
  }
}

}  // namespace
