// The call leg's PDU queue: messages are handled in order, one at a time, on one "SIP Handler:"
// thread; a released leg handles late responses at once and drops requests; a handler frozen
// through the release is waited for only as long as allowed, and when it finally lets go of the
// leg the leg goes on that thread without waiting for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opal/call.h"
#include "opal/manager.h"
#include "ptlib/thread.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::WaitUntil;

std::atomic<int> g_legsDeleted{0};

// A leg that records what it handles and where, and can hold its handler at a gate.
class RecordingLeg : public SIPConnection {
public:
  RecordingLeg(OpalCall& call, SIPEndPoint& ep)
      : SIPConnection(call, ep, "queue-leg", SIPURL("sip:bob@127.0.0.1:5999"), nullptr) {}
  ~RecordingLeg() override {
    deletedOnHandler = PThread::Current()->GetThreadName().Find("SIP Handler:") == 0;
    ++g_legsDeleted;
  }

  void OnReceivedPDU(SIP_PDU& pdu) override {
    {
      std::unique_lock<std::mutex> lock(mutex);
      handled.push_back(pdu.GetMIME().GetCallID().str());
      threads.push_back(PThread::Current()->GetThreadName().str());
      ++inside;
      maxInside = std::max(maxInside, inside);
      gateOpen.wait(lock, [this] { return open; });
      --inside;
    }
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    open = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    gateOpen.notify_all();
  }
  std::vector<std::string> Handled() {
    std::lock_guard<std::mutex> lock(mutex);
    return handled;
  }
  std::vector<std::string> Threads() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
  }
  int MaxInside() {
    std::lock_guard<std::mutex> lock(mutex);
    return maxInside;
  }

  static std::atomic<bool> deletedOnHandler;

private:
  std::mutex mutex;
  std::condition_variable gateOpen;
  bool open = true;
  int inside = 0, maxInside = 0;
  std::vector<std::string> handled, threads;
};

std::atomic<bool> RecordingLeg::deletedOnHandler{false};

PSafePtr<SIP_PDU> Message(const std::string& callID, bool response = false) {
  std::string text = response ? "SIP/2.0 200 OK\r\n" : "INFO sip:alice@127.0.0.1 SIP/2.0\r\n";
  text += "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK" + callID +
          "\r\nFrom: <sip:bob@127.0.0.1>;tag=b\r\nTo: <sip:alice@127.0.0.1>;tag=a\r\n"
          "Call-ID: " +
          callID + "\r\nCSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n";
  auto* pdu = new SIP_PDU;
  PSafePtr<SIP_PDU> ptr(pdu, PSafeReference);
  pdu->safeAutoDelete = TRUE;
  EXPECT_TRUE(pdu->Parse(PString(text.c_str())));
  return ptr;
}

class CallLegQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new SIPEndPoint(manager);
    ep = PSafePtr<SIPEndPoint>(endpoint, PSafeReference);
    call = PSafePtr<OpalCall>(manager.CreateCall(), PSafeReference);
    call->safeAutoDelete = TRUE;
    leg = new RecordingLeg(*call, *endpoint);
    legRef = PSafePtr<RecordingLeg>(leg, PSafeReference);
    endpoint->AddConnection(leg);
  }
  void TearDown() override {
    if (!legRef.IsNULL()) {
      leg->Open();
      legRef->ClearCallSynchronous();
    }
    legRef = nullptr;
    call = nullptr;
    manager.DetachEndPoint(endpoint);
    ep = nullptr;
  }

  OpalManager manager;
  SIPEndPoint* endpoint = nullptr;
  PSafePtr<SIPEndPoint> ep;
  PSafePtr<OpalCall> call;
  RecordingLeg* leg = nullptr;
  PSafePtr<RecordingLeg> legRef;
};

TEST_F(CallLegQueueTest, MessagesAreHandledInOrderOneAtATimeOnOneThread) {
  leg->Hold();
  std::vector<PSafePtr<SIP_PDU>> pdus{Message("m1"), Message("m2"), Message("m3")};
  for (auto& pdu : pdus)
    leg->QueuePDU(pdu);
  ASSERT_TRUE(WaitUntil([&] { return leg->Handled().size() == 1; }));
  PThread* handler = leg->GetPDUHandler();
  ASSERT_NE(handler, nullptr);
  // The first is still being handled: the others wait in the queue.
  EXPECT_EQ(leg->GetQueuedPDUCount(), 2);
  leg->Open();
  ASSERT_TRUE(WaitUntil([&] { return leg->Handled().size() == 3; }));
  EXPECT_EQ(leg->Handled(), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(leg->MaxInside(), 1);
  std::vector<std::string> threads = leg->Threads();
  for (const std::string& t : threads) {
    EXPECT_EQ(t.rfind("SIP Handler:", 0), 0u) << t;
    EXPECT_EQ(t, threads[0]);
  }
  // A later message does not start another thread.
  leg->QueuePDU(Message("m4"));
  ASSERT_TRUE(WaitUntil([&] { return leg->Handled().size() == 4; }));
  EXPECT_EQ(leg->GetPDUHandler(), handler);
  EXPECT_EQ(leg->Threads().back(), threads[0]);
}

TEST_F(CallLegQueueTest, ReleasedLegHandlesResponsesAtOnceAndDropsRequests) {
  leg->QueuePDU(Message("before"));
  ASSERT_TRUE(WaitUntil([&] { return leg->Handled().size() == 1; }));
  legRef->ClearCallSynchronous();
  ASSERT_EQ(leg->GetPhase(), OpalConnection::ReleasedPhase);
  EXPECT_EQ(leg->GetPDUHandler(), nullptr);

  leg->QueuePDU(Message("late-response", true));
  leg->QueuePDU(Message("late-request"));
  std::vector<std::string> handled = leg->Handled();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[1], "late-response");
  EXPECT_EQ(leg->Threads()[1], PThread::Current()->GetThreadName().str());
  EXPECT_EQ(leg->GetQueuedPDUCount(), 0);
}

TEST_F(CallLegQueueTest, FrozenHandlerIsWaitedForBoundedlyAndFreesTheLegWithoutSelfWait) {
  talvox::test::TraceCapture trace(3);
  talvox::test::ManualClock clock;
  int deletedBefore = g_legsDeleted.load();
  leg->Hold();
  leg->QueuePDU(Message("stuck"));
  ASSERT_TRUE(WaitUntil([&] { return leg->Handled().size() == 1; }));

  // The release waits 10 s of the process clock for the handler, then goes on without it.
  legRef->Release();
  ASSERT_TRUE(WaitUntil([&] { return trace.Contains("Terminating PduHandler thread"); }));
  // The trace line comes just before the release thread starts its wait: the clock moves on
  // until that wait has ended, however late it began.
  ASSERT_TRUE(WaitUntil(
      [&] {
        clock.AdvanceTimers(PTimeInterval(10001));
        return trace.Contains("PduHandler thread freezed");
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return leg->GetPhase() == OpalConnection::ReleasedPhase; }));
  ASSERT_TRUE(WaitUntil([&] { return call->IsCleared(); }));
  // The release thread lets go of the leg a little after the call is cleared: from then on only
  // this test and the frozen handler hold it.
  ASSERT_TRUE(WaitUntil([&] { return leg->GetSafeReferenceCount() == 2; }))
      << leg->GetSafeReferenceCount();

  // The frozen thread now holds the last reference: the leg goes on it, at once (the clock
  // stands still, so any wait for itself would never end).
  legRef = nullptr;
  call = nullptr;
  leg->Open();
  EXPECT_TRUE(WaitUntil([&] { return g_legsDeleted.load() == deletedBefore + 1; }));
  EXPECT_TRUE(RecordingLeg::deletedOnHandler.load());
  leg = nullptr;
}

}  // namespace
