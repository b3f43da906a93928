// The 200 OK of an incoming call repeats until its ACK, on the process clock held by the test:
// retransmission times for the endpoint's and the engine's timing, no retransmission at all,
// the cut at T2, an early ACK; a call whose ACK never comes ends with a BYE, never a 5xx. A
// refusal repeats the same way after its leg has gone, until its ACK or the ACK time-out, and a
// repeated INVITE gets it again instead of ringing.
#include <gtest/gtest.h>

#include "sip/call_leg_fixture.h"
#include "support/manual_clock.h"

namespace {

using siptest::CallLegFixture;
using siptest::RawSipPeer;
using siptest::UdpCounter;
using talvox::test::ManualClock;
using talvox::test::WaitUntil;

class CallLegTimersTest : public CallLegFixture {};

TEST_F(CallLegTimersTest, OkRepeatsUntilAckOrEndsTheCallWithBye) {
  const struct {
    const char* name;
    PInt64 t1, t2;
    unsigned n;
    PInt64 ta;
    std::vector<PInt64> sends;  // times of the 200s, the first at 0
    PInt64 end;                 // the BYE; 0: an ACK comes after the first 200
  } rows[] = {
      {"endpoint defaults", 500, 4000, 5, 16000, {0, 500, 1500, 3500, 7500}, 11500},
      {"engine defaults", 3000, 8000, 3, 16000, {0, 3000, 9000}, 16000},
      {"no retransmission", 500, 4000, 0, 16000, {0}, 500},
      {"cut at T2", 1000, 1500, 6, 60000, {0, 1000, 2500, 4000, 5500, 7000}, 8500},
      {"early ACK", 500, 4000, 5, 16000, {0}, 0},
  };
  ManualClock clock;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->SetRetryTimeoutMin(PTimeInterval(row.t1));
    endpoint->SetRetryTimeoutMax(PTimeInterval(row.t2));
    endpoint->SetMaxRetries(row.n);
    endpoint->SetAckTimeout(PTimeInterval(row.ta));
    endpoint->ClearEvents();

    RawSipPeer peer(AnswerScript());
    UdpCounter rtp;
    std::string callID = Answered(peer, rtp.Port(), "timers-" + std::to_string(++n));
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    auto oks = [&] { return ResponseCount(peer, 200, "INVITE"); };

    if (row.end == 0) {
      Ack(peer, callID);
      ASSERT_TRUE(WaitUntil([&] { return !leg->IsAckAwaited(); }));
      for (int step = 0; step < 40; ++step)
        ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(500)));
      EXPECT_EQ(oks(), 1u);
      EXPECT_LT(leg->GetPhase(), OpalConnection::ReleasingPhase);
      leg = nullptr;
      manager.ClearAllCalls(OpalConnection::EndedByLocalUser, FALSE);
      EXPECT_TRUE(WaitUntil([&] {
        clock.Advance(50);
        return endpoint->GetConnectionCount() == 0 && manager.GetActiveCallCount() == 0;
      }));
      continue;
    }

    PInt64 now = 0;
    for (size_t i = 1; i < row.sends.size(); ++i) {
      ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(row.sends[i] - 1 - now)));
      EXPECT_EQ(oks(), i) << "before " << row.sends[i];
      ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(1)));
      now = row.sends[i];
      EXPECT_TRUE(WaitUntil([&] { return oks() == i + 1; })) << "at " << now;
    }
    ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(row.end - 1 - now)));
    EXPECT_EQ(peer.Count(SIP_PDU::Method_BYE), 0u);
    ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(1)));
    EXPECT_TRUE(WaitUntil([&] { return peer.Requests(SIP_PDU::Method_BYE) == 1; }));
    EXPECT_EQ(oks(), row.sends.size());
    EXPECT_EQ(Responses(peer, 500).size() + Responses(peer, 502).size(), 0u);
    // The media close waits on the process clock: it is moved on meanwhile.
    EXPECT_TRUE(WaitUntil([&] {
      clock.Advance(50);
      return endpoint->HasEvent("released EndedByConnectFail");
    }));
    leg = nullptr;
    EXPECT_TRUE(WaitUntil([&] {
      clock.Advance(50);
      return endpoint->GetConnectionCount() == 0 && manager.GetActiveCallCount() == 0;
    }));
    // The BYE transaction ends on the clock.
    ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(40000)));
  }
}

TEST_F(CallLegTimersTest, RefusalRepeatsUntilItsAckAndStandsForARepeatedInvite) {
  enum What { Repeat, Acked, Invite };
  const struct {
    const char* name;
    PInt64 t1, t2;
    std::vector<std::pair<PInt64, What>> events;  // after the refusal left at 0
  } rows[] = {
      {"engine timing", 3000, 8000, {{3000, Repeat}, {9000, Repeat}}},
      {"endpoint timing",
       500,
       4000,
       {{500, Repeat},
        {1500, Repeat},
        {3500, Repeat},
        {7500, Repeat},
        {11500, Repeat},
        {15500, Repeat}}},
      {"ACK after the first repeat", 3000, 8000, {{3000, Repeat}, {4000, Acked}}},
      {"INVITE again", 3000, 8000, {{3000, Repeat}, {5000, Invite}, {9000, Repeat}}},
  };
  constexpr PInt64 kAckTimeout = 16000;
  ManualClock clock;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->SetRetryTimeoutMin(PTimeInterval(row.t1));
    endpoint->SetRetryTimeoutMax(PTimeInterval(row.t2));
    endpoint->SetAckTimeout(PTimeInterval(kAckTimeout));
    RawSipPeer peer(AnswerScript());
    UdpCounter rtp;
    const std::string callID = Ringing(peer, rtp.Port(), "refusal-" + std::to_string(++n));
    PSafePtr<SIPConnection> leg = endpoint->Leg();
    ASSERT_FALSE(leg.IsNULL());
    leg->Release(OpalConnection::EndedByLocalBusy);
    auto refusals = [&] { return ResponseCount(peer, 486); };
    ASSERT_TRUE(WaitUntil([&] { return refusals() == 1; }));
    leg = nullptr;
    ASSERT_TRUE(AllGone());

    size_t expected = 1;
    unsigned barriers = 0;
    PInt64 now = 0;
    for (const auto& [at, what] : row.events) {
      ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(at - 1 - now)));
      EXPECT_EQ(refusals(), expected) << "before " << at;
      ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(1)));
      now = at;
      if (what == Acked) {
        Ack(peer, callID);
        // The endpoint reads one message after the other: once an OPTIONS sent after the ACK
        // is answered, the ACK has been taken.
        peer.SendTo(listenPort, Request("OPTIONS", peer, callID + "-barrier", ++barriers));
        ASSERT_TRUE(WaitUntil([&] { return ResponseCount(peer, 200, "OPTIONS") == barriers; }));
        continue;
      }
      if (what == Invite)
        peer.SendTo(listenPort, Request("INVITE", peer, callID, 1, "", Offer(rtp.Port())));
      ++expected;
      EXPECT_TRUE(WaitUntil([&] { return refusals() == expected; })) << "at " << at;
    }
    ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(kAckTimeout - 1 - now)));
    EXPECT_EQ(refusals(), expected);
    EXPECT_EQ(endpoint->GetCompletedInvites().GetSize(), 1u);
    ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(1)));
    EXPECT_TRUE(WaitUntil([&] { return endpoint->GetCompletedInvites().GetSize() == 0; }));
    // Nothing rang again.
    EXPECT_EQ(ResponseCount(peer, 100), 1u);
    EXPECT_EQ(ResponseCount(peer, 180), 1u);
    EXPECT_EQ(endpoint->GetConnectionCount(), 0);
  }
}

}  // namespace
