#include "ptlibex/msgqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/window_loop.h"
#include "ptlib/ptrace.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::WaitUntil;

using namespace std::chrono_literals;

// What happened to the instrumented messages of one test.
struct Record {
  std::atomic<int> processed{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::mutex mutex;
  std::vector<std::pair<int, int>> order;  // (poster, sequence) in processing order
  std::vector<std::thread::id> threads;
  std::vector<PObject*> targets;
};

class TestMsg : public PMessage {
public:
  TestMsg(Record& record, int poster = 0, int sequence = 0, std::function<void()> action = {})
      : PMessage("TestMsg"), record_(record), poster_(poster), sequence_(sequence),
        action_(std::move(action)) {}
  ~TestMsg() override { ++record_.destroyed; }

  void Process(PObject* target) override {
    int now = ++record_.inside;
    int most = record_.mostInside;
    while (now > most && !record_.mostInside.compare_exchange_weak(most, now)) {
    }
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.order.emplace_back(poster_, sequence_);
      record_.threads.push_back(std::this_thread::get_id());
      record_.targets.push_back(target);
    }
    if (action_)
      action_();
    --record_.inside;
    ++record_.processed;
  }

private:
  Record& record_;
  int poster_;
  int sequence_;
  std::function<void()> action_;
};

class Target : public PObject {
  PCLASSINFO(Target, PObject);
};

using talvox::test::TraceCapture;

// ---------------------------------------------------------------------------------------------

TEST(PMessageTest, PrintsNameAndAddressWithoutBlanks) {
  Record record;
  class CallMsg : public TestMsg {
  public:
    explicit CallMsg(Record& r) : TestMsg(r) { name = "CallMsg"; }
  } msg(record);
  std::ostringstream expected, printed;
  expected << "PMessage[CallMsg:" << static_cast<const void*>(&msg) << "]";
  printed << msg;
  EXPECT_EQ(printed.str(), expected.str());
}

TEST(PMsgQueueTest, LimitsRefuseTheExtraMessageAndLeaveItWithTheCaller) {
  struct Case {
    PINDEX maxSize;
    int posted;
    int accepted;
  } cases[] = {{0, 150, 150}, {1, 2, 1}, {100, 101, 100}};
  for (const Case& c : cases) {
    Record record;
    PMsgQueue queue(c.maxSize);
    int accepted = 0;
    for (int i = 0; i < c.posted; ++i) {
      TestMsg* msg = new TestMsg(record, 0, i);
      if (queue.SendMsg(msg))
        ++accepted;
      else
        delete msg;  // refused: still ours
    }
    EXPECT_EQ(accepted, c.accepted) << "max " << c.maxSize;
    EXPECT_EQ(record.destroyed, c.posted - c.accepted) << "max " << c.maxSize;

    // Oldest first, and a taken message frees a place again.
    PMessage* head = queue.ReceiveMsg(0);
    ASSERT_NE(head, nullptr);
    delete head;
    TestMsg* again = new TestMsg(record);
    EXPECT_TRUE(queue.SendMsg(again)) << "max " << c.maxSize;
    while (PMessage* m = queue.ReceiveMsg(0))
      delete m;
    EXPECT_EQ(record.destroyed, c.posted + 1) << "max " << c.maxSize;
  }
}

TEST(PMsgQueueTest, ReceiveReturnsNullOnTimeoutAndWakesForANewMessage) {
  PMsgQueue queue;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.ReceiveMsg(0), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(queue.ReceiveMsg(20), nullptr);

  Record record;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    queue.SendMsg(new TestMsg(record));
  });
  PMessage* msg = queue.ReceiveMsg(10000);
  sender.join();
  ASSERT_NE(msg, nullptr);
  delete msg;
}

// A wake ends a receive that waits without a limit, or else the next receive; a queued message
// is still taken first.
TEST(PMsgQueueTest, WakeReceiverEndsAWaitWithoutALimitUnlessAMessageIsThere) {
  PMsgQueue queue;
  std::atomic<int> received{-1};
  std::thread receiver([&] {
    std::unique_ptr<PMessage> msg(queue.ReceiveMsg(PMaxTimeInterval));
    received = msg == nullptr ? 0 : 1;
  });
  queue.WakeReceiver();
  EXPECT_TRUE(WaitUntil([&] { return received.load() == 0; }));
  receiver.join();

  Record record;
  queue.SendMsg(new TestMsg(record));
  queue.WakeReceiver();
  std::unique_ptr<PMessage> msg(queue.ReceiveMsg(PMaxTimeInterval));
  EXPECT_NE(msg, nullptr);
  EXPECT_EQ(queue.ReceiveMsg(PMaxTimeInterval), nullptr);
  EXPECT_EQ(queue.ReceiveMsg(0), nullptr);
}

TEST(PMsgQueueTest, DestroyingAQueueDeletesNothing) {
  Record record;
  TestMsg* msg = new TestMsg(record);
  {
    PMsgQueue queue;
    queue.SendMsg(msg);
  }
  EXPECT_EQ(record.destroyed, 0);
  delete msg;
}

// ---------------------------------------------------------------------------------------------

TEST(PMsgQueueProcessorTest, NeverStartedKeepsMessagesAndItsDestructorDeletesThemUnprocessed) {
  Record record;
  Target target;
  TraceCapture trace;
  {
    PMsgQueueProcessor processor(&target);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(processor.PostMsg(new TestMsg(record, 0, i)));
    EXPECT_EQ(trace.Count("[PMsgQueueProcessor::PostMsg] Warning! MsgQueueProcessor is suspended!"),
              3u);
  }
  EXPECT_EQ(record.processed, 0);
  EXPECT_EQ(record.destroyed, 3);
  EXPECT_EQ(trace.Count("[PMsgQueueProcessor destructor] Deleting message without processing:"
                        "PMessage[TestMsg:"),
            3u);
}

TEST(PMsgQueueProcessorTest, RefusedMessagesAreDestroyedUnprocessedAndPostReportsIt) {
  for (PINDEX limit : {1, 100}) {
    Record record;
    Target target;
    TraceCapture trace(3);
    PMsgQueueProcessor processor(&target);
    processor.GetQueue().SetMaxSize(limit);
    for (int i = 0; i < limit; ++i)
      ASSERT_TRUE(processor.PostMsg(new TestMsg(record, 0, i)));
    EXPECT_FALSE(processor.PostMsg(new TestMsg(record, 0, limit)));
    EXPECT_EQ(record.destroyed, 1) << "limit " << limit;
    EXPECT_EQ(trace.Count("[PMsgQueue::SendMsg] Queue is full. New message is ignored."), 1u);
    EXPECT_EQ(trace.Count("[PMsgQueueProcessor::PostMsg] Warning! Cannot put message in the "
                          "queue. Message will be deleted without processing!"),
              1u);

    processor.Start();
    ASSERT_TRUE(WaitUntil([&] { return record.processed == limit; }));
    EXPECT_TRUE(processor.PostMsg(new TestMsg(record)));  // room again
    ASSERT_TRUE(WaitUntil([&] { return record.processed == limit + 1; }));
    EXPECT_TRUE(processor.Stop(5000));
    EXPECT_EQ(record.destroyed, limit + 2);
  }
}

TEST(PMsgQueueProcessorTest, ManyPostersRunOneAtATimeOnTheProcessorInEachPostersOrder) {
  constexpr int kPosters = 4;
  constexpr int kEach = 250;
  Record record;
  Target target;
  PMsgQueueProcessor processor(&target);
  processor.GetQueue().SetMaxSize(0);
  processor.Start();
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        processor.PostMsg(new TestMsg(record, p, i));
    });
  for (auto& t : posters)
    t.join();
  ASSERT_TRUE(WaitUntil([&] { return record.processed == kPosters * kEach; }));
  EXPECT_TRUE(processor.Stop(5000));

  EXPECT_EQ(record.mostInside, 1);
  EXPECT_EQ(record.destroyed, kPosters * kEach);
  std::vector<int> next(kPosters, 0);
  for (auto [poster, sequence] : record.order)
    ASSERT_EQ(sequence, next[poster]++) << "poster " << poster;
  for (size_t i = 0; i < record.threads.size(); ++i) {
    EXPECT_EQ(record.threads[i], record.threads[0]);
    EXPECT_EQ(record.targets[i], &target);
  }
  EXPECT_NE(record.threads[0], std::this_thread::get_id());
}

TEST(PMsgQueueProcessorTest, StopFromInsideProcessEndsTheLoopAfterThatMessageAndStartResumes) {
  Record record;
  Target target;
  PMsgQueueProcessor processor(&target);
  std::atomic<bool> stopResult{false};
  std::atomic<long long> stopMillis{-1};
  processor.PostMsg(new TestMsg(record, 0, 0, [&] {
    auto start = std::chrono::steady_clock::now();
    stopResult = processor.Stop(5000);
    stopMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  }));
  processor.PostMsg(new TestMsg(record, 0, 1));
  processor.Start();
  ASSERT_TRUE(WaitUntil([&] { return processor.IsTerminated() != FALSE; }));
  EXPECT_TRUE(stopResult);
  EXPECT_LT(stopMillis, 1000);
  EXPECT_EQ(record.processed, 1);  // the second waits in the queue

  // Start after a completed stop runs the loop again on a new thread run.
  processor.Start();
  ASSERT_TRUE(WaitUntil([&] { return record.processed == 2; }));
  processor.Start();  // on a running processor: nothing but a resume
  processor.PostMsg(new TestMsg(record, 0, 2));
  ASSERT_TRUE(WaitUntil([&] { return record.processed == 3; }));
  EXPECT_TRUE(processor.Stop(5000));
  EXPECT_EQ(record.mostInside, 1);
}

TEST(PMsgQueueProcessorTest, StartRightAfterStopNeverLeavesTheLoopDead) {
  Record record;
  Target target;
  PMsgQueueProcessor processor(&target);
  processor.Start();
  for (int round = 0; round < 20; ++round) {
    processor.Stop(0);
    if (round % 2 == 0)
      std::this_thread::sleep_for(1ms);
    processor.Start();
    processor.PostMsg(new TestMsg(record, 0, round));
    ASSERT_TRUE(WaitUntil([&] { return record.processed == round + 1; })) << round;
  }
  EXPECT_TRUE(processor.Stop(5000));
}

// An idle loop sleeps until a message or a stop comes, so nothing but Stop can end its wait:
// Stop ends it at once, with the process clock standing still.
TEST(PMsgQueueProcessorTest, AnIdleLoopEndsAtOnceOnStop) {
  talvox::test::ManualClock clock;
  Record record;
  Target target;
  PMsgQueueProcessor processor(&target);
  processor.Start();
  processor.PostMsg(new TestMsg(record));
  ASSERT_TRUE(WaitUntil([&] { return record.processed == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] { stopped = processor.Stop(PMaxTimeInterval) != FALSE; });
  const bool prompt = WaitUntil([&] { return stopped.load(); });
  if (!prompt)
    clock.Advance(5000);  // lets a loop that waits on the clock go, so the test ends
  stopper.join();
  EXPECT_TRUE(prompt) << "the loop noticed the stop only when its wait ran out";

  // Started again, it still takes messages.
  processor.Start();
  processor.PostMsg(new TestMsg(record));
  EXPECT_TRUE(WaitUntil([&] { return record.processed == 2; }));
  EXPECT_TRUE(processor.Stop(PMaxTimeInterval));
}

TEST(PMsgQueueProcessorTest, DestructorWaitsForALoopItsOwnerDidNotStop) {
  Record record;
  Target target;
  {
    PMsgQueueProcessor processor(&target);
    processor.Start();
    processor.PostMsg(new TestMsg(record, 0, 0, [] { std::this_thread::sleep_for(50ms); }));
    ASSERT_TRUE(WaitUntil([&] { return record.inside == 1 || record.processed == 1; }));
  }
  EXPECT_EQ(record.processed, 1);
  EXPECT_EQ(record.destroyed, 1);
}

// ---------------------------------------------------------------------------------------------

constexpr UINT kBridgeMessage = WM_USER + 100;

TEST(PMsgQueueToMFCTest, WithoutALiveWindowTheMessageIsDeletedUnprocessed) {
  HWND gone;
  {
    WindowMessageLoop loop;
    gone = loop.CreateWindow([](HWND, UINT, WPARAM, LPARAM) {});
    DestroyMessageWindow(gone);
  }
  for (HWND window : {static_cast<HWND>(nullptr), gone}) {
    Record record;
    PMsgQueueToMFC bridge(window, kBridgeMessage);
    EXPECT_TRUE(bridge.SendMsg(new TestMsg(record)));  // taken over either way
    EXPECT_FALSE(bridge.PostMsg(new TestMsg(record)));
    EXPECT_EQ(record.destroyed, 2);
    EXPECT_EQ(record.processed, 0);
  }
}

TEST(PMsgQueueToMFCTest, MessagesRunOnTheWindowThreadInPostingOrderAndAreDeleted) {
  Record record;
  Target target;
  WindowMessageLoop loop;
  PMsgQueueToMFC bridge(nullptr, kBridgeMessage);
  std::vector<UINT> ids;
  HWND window = loop.CreateWindow([&](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    ids.push_back(message);
    bridge.ProcessMessage(wParam, lParam, &target);
  });
  bridge.SetWindow(window);

  // A second bridge on the same window, as a helper thread builds for its own posts.
  std::thread helper([&] {
    PMsgQueueToMFC own(window, kBridgeMessage);
    for (int i = 0; i < 50; ++i)
      EXPECT_TRUE(own.PostMsg(new TestMsg(record, 1, i)));
  });
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(bridge.PostMsg(new TestMsg(record, 0, i)));
  helper.join();
  loop.Flush();

  EXPECT_EQ(record.processed, 100);
  EXPECT_EQ(record.destroyed, 100);
  std::vector<int> next(2, 0);
  for (auto [poster, sequence] : record.order)
    EXPECT_EQ(sequence, next[poster]++);
  for (size_t i = 0; i < record.threads.size(); ++i) {
    EXPECT_EQ(record.threads[i], loop.ThreadId());
    EXPECT_EQ(record.targets[i], &target);
    EXPECT_EQ(ids[i], kBridgeMessage);
  }
  DestroyMessageWindow(window);
}

TEST(PMsgQueueToMFCTest, MessageQueuedWhenTheWindowIsDestroyedIsDeleted) {
  Record record;
  // A window whose owner never gets round to dispatching.
  HWND window = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) {}, [](HWND) {});
  PMsgQueueToMFC bridge(window, kBridgeMessage);
  EXPECT_TRUE(bridge.PostMsg(new TestMsg(record)));
  EXPECT_EQ(record.destroyed, 0);
  DestroyMessageWindow(window);
  EXPECT_EQ(record.destroyed, 1);
  EXPECT_EQ(record.processed, 0);
}

TEST(PMsgQueueToMFCTest, ZeroWParamIsTracedAndOtherwiseIgnored) {
  Target target;
  TraceCapture trace(1);
  PMsgQueueToMFC bridge(nullptr, kBridgeMessage);
  bridge.ProcessMessage(0, 12345, &target);
  EXPECT_EQ(trace.Text(),
            "[PMsgQueueToMFC::ProcessMessage] Error: Received message is not PMessage\n");
}

}  // namespace
