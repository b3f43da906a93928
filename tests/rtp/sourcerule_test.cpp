// The source rule on real sockets: the session on 127.0.0.1, the peer that the session
// description names on 127.0.0.2, a stranger (or a peer behind a NAT) on 127.0.0.3.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtp/support/rtp_peer.h"
#include "support/wait.h"

namespace {

using talvox::test::OpenLoopbackSession;
using talvox::test::RtcpReceiverReport;
using talvox::test::RtpPacket;
using talvox::test::UdpPeer;
using talvox::test::WaitUntil;

const PIPSocket::Address kLocal(127, 0, 0, 1), kDescribed(127, 0, 0, 2), kStranger(127, 0, 0, 3);

// A data socket on an even port and its control socket on the next one.
struct PeerPair {
  explicit PeerPair(const PIPSocket::Address& address) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto probe = std::make_unique<UdpPeer>(address);
      if (!probe->IsOpen() || (probe->GetPort() & 1) != 0)
        continue;
      auto next = std::make_unique<UdpPeer>(address, WORD(probe->GetPort() + 1));
      if (!next->IsOpen())
        continue;
      data = std::move(probe);
      control = std::move(next);
      return;
    }
  }
  bool Ok() const { return data && control; }
  std::unique_ptr<UdpPeer> data, control;
};

enum Who { Described, Stranger, Nobody };

struct Step {
  bool control;
  Who from;
  DWORD ssrc;  // kOwn: the session's own SSRC
  WORD sequence;
};

const DWORD kOwn = 0xffffffff;
const DWORD X = 0x1111, Y = 0x2222, Z = 0x3333;

std::vector<Step> DataRun(Who from, DWORD ssrc, WORD first, int count) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i)
    steps.push_back({false, from, ssrc, WORD(first + i)});
  return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RTPSourceRule, WhoIsTakenAndWhereWeSend) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    DWORD received, foreign;
    Who dataGoesTo;
    Who rtcpGoesTo;
    DWORD sourceIn;
  } rows[] = {
      {"the described address is accepted", DataRun(Described, X, 1, 1), 1, 0, Described, Described,
       X},
      {"one stray packet is dropped", DataRun(Stranger, X, 1, 1), 0, 1, Described, Described, 0},
      {"a peer behind a NAT is latched after 5", DataRun(Stranger, X, 1, 5), 1, 4, Stranger,
       Described, X},
      {"4 are not enough", DataRun(Stranger, X, 1, 4), 0, 4, Described, Described, 0},
      {"a sequence gap starts the count again",
       DataRun(Stranger, X, 1, 2) + DataRun(Stranger, X, 4, 5), 1, 6, Stranger, Described, X},
      {"an established stream is not taken by 5 from elsewhere",
       DataRun(Described, X, 1, 1) + DataRun(Stranger, Y, 1, 5), 1, 5, Described, Described, X},
      {"the described address undoes a latch",
       DataRun(Stranger, X, 1, 5) + DataRun(Described, X, 6, 1), 2, 4, Described, Described, X},
      {"our own SSRC is dropped", DataRun(Described, kOwn, 1, 1), 0, 1, Described, Described, 0},
      {"a new SSRC takes over after 2 in sequence",
       DataRun(Described, X, 1, 2) + DataRun(Described, Y, 100, 2), 3, 0, Described, Described, Y},
      {"one packet of a new SSRC does not",
       DataRun(Described, X, 1, 1) + DataRun(Described, Y, 50, 1) + DataRun(Described, X, 2, 1), 2,
       0, Described, Described, X},
      {"RTCP from elsewhere with another SSRC is dropped",
       DataRun(Described, X, 1, 1) + std::vector<Step>{{true, Stranger, Z, 0}}, 1, 1, Described,
       Described, X},
      {"RTCP from elsewhere with the accepted SSRC latches the control address",
       DataRun(Described, X, 1, 1) + std::vector<Step>{{true, Stranger, X, 0}}, 1, 0, Described,
       Stranger, X},
      {"our own RTCP is dropped",
       DataRun(Described, X, 1, 1) + std::vector<Step>{{true, Described, kOwn, 0}}, 1, 1, Described,
       Described, X},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PeerPair described(kDescribed), stranger(kStranger);
    ASSERT_TRUE(described.Ok() && stranger.Ok()) << "cannot bind on 127.0.0.2 and 127.0.0.3";
    auto session = OpenLoopbackSession();
    ASSERT_TRUE(session);
    session->SetRemoteSocketInfo(kDescribed, described.data->GetPort(), TRUE);
    session->SetReportInterval(PTimeInterval(30));
    WORD dataPort = session->GetLocalDataPort(), controlPort = session->GetLocalControlPort();

    for (const Step& step : row.steps) {
      PeerPair& peer = step.from == Described ? described : stranger;
      DWORD ssrc = step.ssrc == kOwn ? session->GetSyncSourceOut() : step.ssrc;
      if (step.control)
        ASSERT_TRUE(peer.control->SendTo(RtcpReceiverReport(ssrc), kLocal, controlPort));
      else
        ASSERT_TRUE(peer.data->SendTo(RtpPacket(ssrc, step.sequence, step.sequence * 160u), kLocal,
                                      dataPort));
    }
    ASSERT_TRUE(WaitUntil([&] {
      return session->GetPacketsReceived() >= row.received &&
             session->GetForeignPackets() >= row.foreign;
    }));
    // One thread handles the datagrams in the order of each socket: the counts are final.
    EXPECT_EQ(session->GetPacketsReceived(), row.received);
    EXPECT_EQ(session->GetForeignPackets(), row.foreign);
    EXPECT_EQ(session->GetSyncSourceIn(), row.sourceIn);

    RTP_DataFrame frame = talvox::test::MakeFrame(7, 0);
    ASSERT_TRUE(session->WriteData(frame));
    UdpPeer& dataTarget = *(row.dataGoesTo == Described ? described : stranger).data;
    UdpPeer& dataOther = *(row.dataGoesTo == Described ? stranger : described).data;
    ASSERT_TRUE(dataTarget.WaitFor(1));
    EXPECT_EQ(dataOther.Count(), 0u);
    EXPECT_EQ(dataTarget.Received()[0].port, dataPort) << "sent from the port it receives on";

    UdpPeer& controlTarget = *(row.rtcpGoesTo == Described ? described : stranger).control;
    size_t before = controlTarget.Count();
    ASSERT_TRUE(controlTarget.WaitFor(before + 1));
    EXPECT_EQ(controlTarget.Received().back().port, controlPort);
  }
}

TEST(RTPSourceRule, NothingLatchesWhileTheRemoteIsUnknownOr0000) {
  PeerPair stranger(kStranger);
  ASSERT_TRUE(stranger.Ok());
  for (bool hold : {false, true}) {
    auto session = OpenLoopbackSession();
    ASSERT_TRUE(session);
    if (hold)
      session->SetRemoteSocketInfo(PIPSocket::Address(), 40000, TRUE);
    for (const Step& step : DataRun(Stranger, X, 1, 10))
      ASSERT_TRUE(stranger.data->SendTo(RtpPacket(step.ssrc, step.sequence, 0), kLocal,
                                        session->GetLocalDataPort()));
    ASSERT_TRUE(WaitUntil([&] { return session->GetForeignPackets() == 10; })) << hold;
    EXPECT_EQ(session->GetPacketsReceived(), 0u) << hold;
    RTP_DataFrame frame = talvox::test::MakeFrame(7, 0);
    ASSERT_TRUE(session->WriteData(frame));
    EXPECT_EQ(session->GetPacketsSent(), 0u) << hold;
  }
}

// While the description's address is being looked up nothing is sent, and the far end is heard
// all the same: from the address named before, or from one sender after 5 packets in sequence.
// The address found restarts the rule, and the session sends there.
TEST(RTPSourceRule, WhileTheRemoteIsLookedUpNothingIsSentAndTheFarEndIsHeard) {
  const struct Row {
    const char* name;
    bool namedBefore;  // the session was aimed at the described address before
    Who from;
    int packets;
    DWORD received, foreign;
  } rows[] = {
      {"a new session latches onto the sender", false, Stranger, 5, 1, 4},
      {"4 are not enough", false, Stranger, 4, 0, 4},
      {"the address named before is heard", true, Described, 1, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerPair described(kDescribed), stranger(kStranger);
    ASSERT_TRUE(described.Ok() && stranger.Ok()) << "cannot bind on 127.0.0.2 and 127.0.0.3";
    auto session = OpenLoopbackSession();
    ASSERT_TRUE(session);
    session->SetReportInterval(PTimeInterval(30));
    if (row.namedBefore)
      session->SetRemoteSocketInfo(kDescribed, described.data->GetPort(), TRUE);
    session->AwaitRemote();
    PeerPair& peer = row.from == Described ? described : stranger;
    for (const Step& step : DataRun(row.from, X, 1, row.packets))
      ASSERT_TRUE(peer.data->SendTo(RtpPacket(step.ssrc, step.sequence, 0), kLocal,
                                    session->GetLocalDataPort()));
    ASSERT_TRUE(WaitUntil([&] {
      return session->GetPacketsReceived() >= row.received &&
             session->GetForeignPackets() >= row.foreign;
    }));
    EXPECT_EQ(session->GetPacketsReceived(), row.received);
    EXPECT_EQ(session->GetForeignPackets(), row.foreign);
    RTP_DataFrame frame = talvox::test::MakeFrame(7, 0);
    ASSERT_TRUE(session->WriteData(frame));
    EXPECT_EQ(session->GetPacketsSent(), 0u);

    session->SetRemoteSocketInfo(kDescribed, described.data->GetPort(), TRUE);
    ASSERT_TRUE(session->WriteData(frame));
    EXPECT_TRUE(described.data->WaitFor(1));
    EXPECT_TRUE(described.control->WaitFor(1)) << "no RTCP to the address found";
    EXPECT_EQ(stranger.data->Count() + stranger.control->Count(), 0u);
  }
}

TEST(RTPSourceRule, ANewRemoteAddressStartsTheRuleAgain) {
  PeerPair described(kDescribed), stranger(kStranger);
  ASSERT_TRUE(described.Ok() && stranger.Ok());
  auto session = OpenLoopbackSession();
  ASSERT_TRUE(session);
  WORD dataPort = session->GetLocalDataPort();
  session->SetRemoteSocketInfo(kDescribed, described.data->GetPort(), TRUE);
  ASSERT_TRUE(described.data->SendTo(RtpPacket(X, 1, 0), kLocal, dataPort));
  ASSERT_TRUE(WaitUntil([&] { return session->GetPacketsReceived() == 1; }));

  // The re-INVITE names the same private address again: the peer behind its NAT can latch now.
  session->SetRemoteSocketInfo(kDescribed, described.data->GetPort(), TRUE);
  for (const Step& step : DataRun(Stranger, X, 2, 5))
    ASSERT_TRUE(stranger.data->SendTo(RtpPacket(X, step.sequence, 0), kLocal, dataPort));
  ASSERT_TRUE(WaitUntil([&] { return session->GetPacketsReceived() == 2; }));
  RTP_DataFrame frame = talvox::test::MakeFrame(7, 0);
  ASSERT_TRUE(session->WriteData(frame));
  EXPECT_TRUE(stranger.data->WaitFor(1));
}

}  // namespace
