// A session used from every side at once, as a call does (the patch threads read and write,
// the call leg closes, reopens and re-targets, the engine reads counters): nothing may hang,
// crash or race (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rtp/support/rtp_peer.h"
#include "support/wait.h"

namespace {

using talvox::test::MakeFrame;
using talvox::test::OpenLoopbackSession;
using talvox::test::WaitUntil;

TEST(RTPThreads, CloseReadsWritesBufferSizesAndCountersAtOnce) {
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  talvox::test::Link(*a, *b);
  a->SetReportInterval(PTimeInterval(10));
  b->SetReportInterval(PTimeInterval(10));
  b->SetJitterBufferSize(0, 80 * 8);

  std::atomic<bool> stop{false};
  std::atomic<unsigned> written{0}, read{0}, counted{0};
  std::vector<std::thread> threads;

  threads.emplace_back([&] {  // the microphone patch
    for (unsigned i = 0; !stop; ++i) {
      RTP_DataFrame frame = MakeFrame(i, i * 160);
      a->WriteData(frame);
      ++written;
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // the speaker patch
    RTP_DataFrame frame(0);
    while (!stop) {
      if (b->ReadBufferedData(0, frame) && frame.GetPayloadSize() > 0)
        ++read;
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {  // hold and resume
    for (int i = 0; !stop; ++i) {
      b->Close(TRUE);
      a->Close(FALSE);
      std::this_thread::yield();
      b->Reopen(TRUE);
      a->Reopen(FALSE);
      if (i % 4 == 0)
        a->SetRemoteSocketInfo(b->GetLocalAddress(), b->GetLocalDataPort(), TRUE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {  // streams enabling their buffer
    for (int i = 0; !stop; ++i) {
      switch (i % 3) {
        case 0: b->SetJitterBufferSize(0, 0); break;
        case 1: b->SetJitterBufferSize(20 * 8, 200 * 8); break;
        case 2: b->SetJitterBufferSize(0, 80 * 8); break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  threads.emplace_back([&] {  // statistics
    while (!stop) {
      for (RTP_Session* s :
           {static_cast<RTP_Session*>(a.get()), static_cast<RTP_Session*>(b.get())}) {
        (void)s->GetPacketsSent();
        (void)s->GetPacketsReceived();
        (void)s->GetPacketsLost();
        (void)s->GetPacketsTooLate();
        (void)s->GetJitterBufferOverruns();
        (void)s->GetAvgJitterTime();
        (void)s->GetAverageReceiveTime();
        (void)s->GetRoundTripTime();
        (void)s->GetJitterBufferSize();
      }
      ++counted;
      std::this_thread::yield();
    }
  });

  // Long enough for every thread to have met every other many times: a few seconds here, and up
  // to a minute under ASan on a machine loaded three times over.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return written > 2000 && b->GetPacketsReceived() > 1000 && read > 0 && counted > 100 &&
               b->GetReportsSent() > 5;
      },
      std::chrono::seconds(60)))
      << written.load() << " written, " << b->GetPacketsReceived() << " received, " << read.load()
      << " read, " << counted.load() << " rounds of the counters, " << b->GetReportsSent()
      << " reports";
  stop = true;
  for (size_t i : {0, 2, 3, 4})  // the writer, the closer, the sizer, the counters
    threads[i].join();
  b->Close(TRUE);  // a reader waiting without a buffer leaves
  threads[1].join();
}

}  // namespace
