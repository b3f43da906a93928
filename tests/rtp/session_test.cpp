// Two RTP sessions on 127.0.0.1: frames through the jitter buffer, closing and reopening each
// direction, what is (not) sent without a remote, the BYE, the statistics hooks, and a burst of
// datagrams with bad ones among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ptlib/ptrace.h"
#include "rtp/support/rtp_peer.h"
#include "support/blocked_thread.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::Link;
using talvox::test::MakeFrame;
using talvox::test::ManualClock;
using talvox::test::OpenLoopbackSession;
using talvox::test::RtpPacket;
using talvox::test::UdpPeer;
using talvox::test::WaitUntil;

TEST(RTPSession, FiveHundredFramesComeOutOfTheBufferInOrderAndWhole) {
  ManualClock clock;
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  b->SetJitterBufferSize(0, 200 * 8, 8);

  std::vector<RTP_DataFrame> out;
  RTP_DataFrame frame(0);
  auto read = [&] {
    ASSERT_TRUE(b->ReadBufferedData(0, frame));
    if (frame.GetPayloadSize() > 0)
      out.push_back(frame);
  };
  for (unsigned i = 0; i < 500; ++i) {
    RTP_DataFrame sent = MakeFrame(i, i * 160);
    ASSERT_TRUE(a->WriteData(sent));
    EXPECT_EQ(sent.GetTimestamp(), i * 160) << "the caller's timestamp stays relative";
    ASSERT_TRUE(WaitUntil([&] { return b->GetPacketsReceived() == i + 1; },
                          std::chrono::milliseconds(10000), std::chrono::milliseconds(0)))
        << i;
    clock.Advance(20);
    read();
  }
  for (int i = 0; i < 5; ++i) {
    clock.Advance(20);
    read();
  }

  ASSERT_EQ(out.size(), 500u);
  for (unsigned i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].GetPayloadSize(), 160) << i;
    EXPECT_EQ(out[i].GetPayloadPtr()[159], BYTE(i)) << i;
    EXPECT_EQ(out[i].GetSequenceNumber(), WORD(out[0].GetSequenceNumber() + i)) << i;
    EXPECT_EQ(out[i].GetTimestamp() - out[0].GetTimestamp(), i * 160) << i;
    EXPECT_EQ(out[i].GetSyncSource(), a->GetSyncSourceOut()) << i;
  }
  EXPECT_EQ(b->GetJitterBufferOverruns(), 0u);
  EXPECT_EQ(b->GetPacketsLost(), 0u);
  EXPECT_EQ(a->GetPacketsSent(), 500u);
  EXPECT_EQ(a->GetOctetsSent(), 500u * 160);
  EXPECT_EQ(b->GetOctetsReceived(), 500u * 160);
}

TEST(RTPSession, CloseForReadingEndsABlockedReadAtOnce) {
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  std::atomic<bool> returned{false};
  std::atomic<bool> result{true};
  std::thread reader([&] {
    RTP_DataFrame frame(0);
    result = b->ReadBufferedData(0, frame) != FALSE;
    returned = true;
  });
  // Nothing to read: the reader waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());

  auto start = std::chrono::steady_clock::now();
  b->Close(TRUE);
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
  auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_FALSE(result.load());
  EXPECT_LT(took, std::chrono::milliseconds(100));

  RTP_DataFrame frame(0);
  EXPECT_FALSE(b->ReadBufferedData(0, frame)) << "closed stays closed";
}

TEST(RTPSession, ReopenTakesUpBothDirectionsOnTheSamePorts) {
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  WORD dataPort = a->GetLocalDataPort();

  b->Close(TRUE);
  RTP_DataFrame sent = MakeFrame(1, 0);
  ASSERT_TRUE(a->WriteData(sent));
  ASSERT_TRUE(WaitUntil([&] { return b->GetPacketsReceived() == 1; }));  // counted, not kept

  a->Close(FALSE);
  EXPECT_FALSE(a->WriteData(sent));
  a->Reopen(FALSE);
  b->Reopen(TRUE);
  sent = MakeFrame(2, 160);
  ASSERT_TRUE(a->WriteData(sent));
  RTP_DataFrame frame(0);
  ASSERT_TRUE(b->ReadBufferedData(0, frame));
  EXPECT_EQ(frame.GetPayloadPtr()[0], 2) << "what came while closed is not read";
  EXPECT_EQ(a->GetLocalDataPort(), dataPort);
  EXPECT_EQ(b->GetForeignPackets(), 0u) << "sent from the port it receives on";
}

TEST(RTPSession, NothingGoesOutWithoutARemoteOrTo0000) {
  UdpPeer peer;
  ASSERT_TRUE(peer.IsOpen());
  auto a = OpenLoopbackSession();
  ASSERT_TRUE(a);
  a->SetReportInterval(PTimeInterval(20));
  RTP_DataFrame frame = MakeFrame(1, 0);

  EXPECT_TRUE(a->WriteData(frame)) << "no remote yet";
  EXPECT_FALSE(a->SetRemoteSocketInfo(PIPSocket::Address(127, 0, 0, 1), 0, TRUE));
  EXPECT_TRUE(a->SetRemoteSocketInfo(PIPSocket::Address(), peer.GetPort(), TRUE));
  EXPECT_TRUE(a->WriteData(frame)) << "an old-style hold";
  // Reports would be due several times over by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(a->GetPacketsSent(), 0u);
  EXPECT_EQ(a->GetSendErrors(), 0u);
  EXPECT_EQ(a->GetReportsSent(), 0u);
  EXPECT_EQ(peer.Count(), 0u);

  // An empty payload is not sent either, once there is somewhere to send to.
  ASSERT_TRUE(a->SetRemoteSocketInfo(PIPSocket::Address(127, 0, 0, 1), peer.GetPort(), TRUE));
  RTP_DataFrame empty = MakeFrame(1, 0, 0);
  EXPECT_TRUE(a->WriteData(empty));
  EXPECT_EQ(a->GetPacketsSent(), 0u);
  EXPECT_TRUE(a->WriteData(frame));
  ASSERT_TRUE(peer.WaitFor(1));
  EXPECT_EQ(a->GetPacketsSent(), 1u);
}

TEST(RTPSession, AByeGoesOutOnceBothDirectionsCloseAndEndsNothing) {
  talvox::test::TraceCapture trace(3);
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  RTP_DataFrame frame = MakeFrame(1, 0);
  ASSERT_TRUE(a->WriteData(frame));  // b learns a's SSRC
  ASSERT_TRUE(WaitUntil([&] { return b->GetPacketsReceived() == 1; }));

  a->Close(TRUE);
  EXPECT_FALSE(trace.Contains("BYE"));
  a->Close(FALSE);
  ASSERT_TRUE(WaitUntil([&] { return trace.Contains("BYE from"); }));
  EXPECT_EQ(trace.Count("BYE from"), 1u);
  EXPECT_FALSE(b->IsClosed(TRUE));
  EXPECT_FALSE(b->IsClosed(FALSE));
  ASSERT_TRUE(b->WriteData(frame));
}

// Counts the hooks that a session calls.
class CountingUserData : public RTP_UserData {
public:
  void OnTxStatistics(const RTP_Session& session) const override {
    ++tx;
    lastTxPackets = session.GetPacketsSent();
  }
  void OnRxStatistics(const RTP_Session& session) const override {
    ++rx;
    lastRxPackets = session.GetPacketsReceived();
  }
  mutable std::atomic<int> tx{0}, rx{0};
  mutable std::atomic<DWORD> lastTxPackets{0}, lastRxPackets{0};
};

TEST(RTPSession, StatisticsHooksComeEveryIntervalAndAtClose) {
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  auto* txData = new CountingUserData;
  CountingUserData rxData;
  a->SetUserData(txData);  // owned by the session
  b->SetUserData(&rxData, FALSE);
  a->SetTxStatisticsInterval(10);
  b->SetRxStatisticsInterval(10);

  for (unsigned i = 0; i < 35; ++i) {
    RTP_DataFrame frame = MakeFrame(i, i * 160);
    ASSERT_TRUE(a->WriteData(frame));
  }
  ASSERT_TRUE(WaitUntil([&] { return b->GetPacketsReceived() == 35; }));
  // Intervals end at packets 10, 20 and 30.
  EXPECT_EQ(txData->tx.load(), 3);
  EXPECT_EQ(txData->lastTxPackets.load(), 30u);
  EXPECT_EQ(rxData.rx.load(), 3);
  EXPECT_EQ(txData->rx.load(), 0);

  a->Close(FALSE);
  b->Close(TRUE);
  EXPECT_EQ(txData->tx.load(), 4);
  EXPECT_EQ(txData->lastTxPackets.load(), 35u);
  EXPECT_EQ(rxData.rx.load(), 4);
  EXPECT_EQ(rxData.lastRxPackets.load(), 35u);
  b.reset();  // before rxData goes
}

TEST(RTPSession, WithoutAJitterBufferReadsComeAsTheyArrive) {
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  b->SetJitterBufferSize(0, 80 * 8);
  EXPECT_EQ(b->GetJitterBufferSize(), 80u * 8);
  b->SetJitterBufferSize(0, 0);  // a maximum of 0 removes it
  EXPECT_EQ(b->GetJitterBufferSize(), 0u);
  for (unsigned i = 0; i < 3; ++i) {
    RTP_DataFrame frame = MakeFrame(10 + i, i * 160);
    ASSERT_TRUE(a->WriteData(frame));
  }
  for (unsigned i = 0; i < 3; ++i) {
    RTP_DataFrame frame(0);
    ASSERT_TRUE(b->ReadBufferedData(0, frame));
    EXPECT_EQ(frame.GetPayloadPtr()[0], 10 + i);
  }
  EXPECT_EQ(b->GetJitterBufferOverruns(), 0u);
}

// A reader that takes its packets late still learns when each one reached the socket: the gaps
// between arrivals are the sender's, not the reader's.
TEST(RTPSession, PacketsKeepTheirArrivalTimeWhenTheReaderTakesThemLate) {
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  b->SetRxStatisticsInterval(3);
  RTP_DataFrame frame = MakeFrame(0, 0), read(0);
  ASSERT_TRUE(a->WriteData(frame));
  ASSERT_TRUE(b->ReadBufferedData(0, read));  // a reader reads: the data socket is left to it
  for (unsigned i = 1; i <= 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    frame = MakeFrame(i, i * 160);
    ASSERT_TRUE(a->WriteData(frame));
  }
  for (unsigned i = 1; i <= 2; ++i) {
    ASSERT_TRUE(b->ReadBufferedData(0, read));
    EXPECT_EQ(read.GetPayloadPtr()[0], BYTE(i));
  }
  // The interval of three packets has ended: both its gaps were about 40 ms.
  EXPECT_GE(b->GetMinimumReceiveTime(), 35u);
  EXPECT_LE(b->GetMaximumReceiveTime(), 1000u);
}

// A reader waiting for a packet wakes when it arrives; once no reader reads, packets are still
// counted as they come, with nobody asking for a figure.
TEST(RTPSession, AWaitingReaderGetsItsPacketAndWithoutOneEveryPacketIsCounted) {
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  Link(*a, *b);
  CountingUserData rxData;
  b->SetUserData(&rxData, FALSE);
  b->SetRxStatisticsInterval(1);

  std::atomic<int> got{-1};
  std::atomic<pid_t> readerId{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    readerId = talvox::test::CurrentThreadId();
    RTP_DataFrame read(0);
    if (b->ReadBufferedData(0, read))
      got = read.GetPayloadPtr()[0];
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return readerId.load() != 0; }));
  EXPECT_TRUE(talvox::test::WaitUntilBlockedIn(readerId, talvox::test::PollCalls()));
  RTP_DataFrame frame = MakeFrame(7, 0);
  EXPECT_TRUE(a->WriteData(frame));
  EXPECT_TRUE(talvox::test::JoinReader(reader, done, *b)) << "the reader was not woken";
  EXPECT_EQ(got.load(), 7);

  for (unsigned i = 1; i <= 5; ++i) {
    frame = MakeFrame(i, i * 160);
    ASSERT_TRUE(a->WriteData(frame));
  }
  EXPECT_TRUE(WaitUntil([&] { return rxData.rx.load() == 6; })) << rxData.rx.load();
  EXPECT_EQ(rxData.lastRxPackets.load(), 6u);
  b.reset();  // before rxData goes
}

// The receive thread takes what is queued in bursts of so many datagrams: a datagram too long to
// take whole, or too short to be RTP, is counted wherever it falls in a burst, and every packet
// around it comes through once and in order, the largest one that fits included.
TEST(RTPSession, ABurstComesThroughWholeWithItsBadDatagramsCounted) {
  UdpPeer peer;
  auto session = OpenLoopbackSession();
  ASSERT_TRUE(peer.IsOpen() && session);
  session->SetRemoteSocketInfo(peer.GetAddress(), peer.GetPort(), TRUE);
  const PINDEX kLargest = PINDEX(RTP_UDP::MaxDatagram) - PINDEX(RTP_DataFrame::MinHeaderSize);
  const int kCount = 3 * RTP_UDP::MaxBurst + 1;
  // Bad datagrams at the end of the first burst, the start of the second and inside the third.
  const std::vector<int> tooLong = {RTP_UDP::MaxBurst - 1, 2 * RTP_UDP::MaxBurst + 5},
                         tooShort = {RTP_UDP::MaxBurst};
  WORD sequence = 1;
  for (int i = 0; i < kCount; ++i) {
    auto in = [i](const std::vector<int>& at) { return std::count(at.begin(), at.end(), i) > 0; };
    if (in(tooLong))
      ASSERT_TRUE(peer.SendTo(std::vector<BYTE>(RTP_UDP::MaxDatagram + 1, 0x80),
                              session->GetLocalAddress(), session->GetLocalDataPort()));
    else if (in(tooShort))
      ASSERT_TRUE(peer.SendTo(std::vector<BYTE>(5, 0x80), session->GetLocalAddress(),
                              session->GetLocalDataPort()));
    else {
      ASSERT_TRUE(peer.SendTo(
          RtpPacket(0x1234, sequence, sequence * 160u, i == kCount - 1 ? kLargest : 160),
          session->GetLocalAddress(), session->GetLocalDataPort()));
      ++sequence;
    }
  }

  const DWORD good = DWORD(kCount - 3);
  for (DWORD i = 1; i <= good; ++i) {
    RTP_DataFrame frame(0);
    ASSERT_TRUE(session->ReadBufferedData(0, frame));
    EXPECT_EQ(frame.GetSequenceNumber(), WORD(i));
    EXPECT_EQ(frame.GetPayloadSize(), i == good ? kLargest : 160) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return session->GetInvalidPackets() == 3; }));
  EXPECT_EQ(session->GetPacketsReceived(), good);
  EXPECT_EQ(session->GetPacketsLost(), 0u);
}

}  // namespace
