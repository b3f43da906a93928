// Where a session binds: an even data port with the next odd control port, both or neither, on
// the configured range or where a NAT method says; and what it gives the session description.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ptlib/natmethod.h"
#include "rtp/support/rtp_peer.h"
#include "support/fake_stun_server.h"
#include "support/free_ports.h"
#include "support/nat_double.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::UdpPeer;

const PIPSocket::Address kLocal(127, 0, 0, 1);

bool PortFree(WORD port) {
  PUDPSocket probe;
  return probe.Listen(kLocal, 5, port, PSocket::AddressIsExclusive);
}

TEST(RTPPorts, RangeTable) {
  const struct {
    const char* name;
    int base, max;              // offsets from a free even port p
    std::vector<int> occupied;  // offsets taken by someone else
    bool opens;
    int dataPort;  // offset
  } rows[] = {
      {"the first pair", 0, 7, {}, true, 0},
      {"a taken data port moves on by two", 0, 7, {0}, true, 2},
      {"a taken control port moves on by two", 0, 7, {1}, true, 2},
      {"two taken pairs", 0, 7, {0, 3}, true, 4},
      {"an odd base starts at the next even port", 1, 7, {}, true, 2},
      {"the last pair of the range", 0, 3, {0}, true, 2},
      {"exhausted", 0, 3, {0, 2}, false, 0},
      {"exhausted with the data ports free", 0, 3, {1, 3}, false, 0},
      {"a range too small for a pair", 0, 0, {}, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WORD p = talvox::test::FreeUdpRange(8, true);
    ASSERT_NE(p, 0) << "no free ports";
    std::vector<std::unique_ptr<UdpPeer>> taken;
    for (int offset : row.occupied) {
      taken.push_back(std::make_unique<UdpPeer>(kLocal, WORD(p + offset)));
      ASSERT_TRUE(taken.back()->IsOpen());
    }
    talvox::test::TraceCapture trace(1);
    RTP_UDP session(1);
    BOOL opened = session.Open(kLocal, WORD(p + row.base), WORD(p + row.max), 0);
    ASSERT_EQ(bool(opened), row.opens);
    if (opened) {
      EXPECT_EQ(session.GetLocalDataPort(), p + row.dataPort);
      EXPECT_EQ(session.GetLocalControlPort(), p + row.dataPort + 1);
      EXPECT_EQ(session.GetLocalAddress(), kLocal);
      EXPECT_FALSE(trace.Contains("RTP_UDP"));
    } else {
      EXPECT_TRUE(trace.Contains("no free pair of ports")) << trace.Text();
      taken.clear();
      for (int offset = row.base; offset <= row.max + 1; ++offset)
        EXPECT_TRUE(PortFree(WORD(p + offset))) << "left bound: p+" << offset;
    }
  }
}

TEST(RTPPorts, ARangeOf00LetsTheSystemChooseAPair) {
  for (int i = 0; i < 5; ++i) {
    RTP_UDP session(1);
    ASSERT_TRUE(session.Open(kLocal, 0, 0, 0));
    EXPECT_EQ(session.GetLocalDataPort() % 2, 0);
    EXPECT_EQ(session.GetLocalControlPort(), session.GetLocalDataPort() + 1);
  }
}

TEST(RTPPorts, ASecondOpenIsRefused) {
  RTP_UDP session(1);
  ASSERT_TRUE(session.Open(kLocal, 0, 0, 0));
  WORD port = session.GetLocalDataPort();
  EXPECT_FALSE(session.Open(kLocal, 0, 0, 0));
  EXPECT_EQ(session.GetLocalDataPort(), port);
}

TEST(RTPPorts, ANatMethodMakesThePairAndTheDescriptionGetsItsMapping) {
  talvox::test::PairNatDouble nat(true, PIPSocket::Address(203, 0, 113, 9), 40000);
  RTP_UDP session(1);
  ASSERT_TRUE(session.Open(kLocal, 0, 0, 0, &nat));
  EXPECT_EQ(nat.pairsAsked.load(), 1);
  EXPECT_EQ(nat.boundOn, kLocal);
  EXPECT_EQ(session.GetLocalAddress(), PIPSocket::Address(203, 0, 113, 9));
  EXPECT_EQ(session.GetLocalDataPort(), 40000);
  EXPECT_EQ(session.GetLocalControlPort(), 40001);

  // The session reads the method's sockets.
  UdpPeer peer;
  session.SetRemoteSocketInfo(kLocal, peer.GetPort(), TRUE);
  ASSERT_TRUE(peer.SendTo(talvox::test::RtpPacket(0x42, 1, 0), kLocal, nat.realDataPort));
  EXPECT_TRUE(talvox::test::WaitUntil([&] { return session.GetPacketsReceived() == 1; }));
}

TEST(RTPPorts, ANatMethodWithoutAPairLeavesTheRange) {
  talvox::test::PairNatDouble nat(false, PIPSocket::Address(203, 0, 113, 9), 40000);
  talvox::test::TraceCapture trace(2);
  RTP_UDP session(1);
  ASSERT_TRUE(session.Open(kLocal, 0, 0, 0, &nat));
  EXPECT_EQ(nat.pairsAsked.load(), 1);
  EXPECT_EQ(session.GetLocalAddress(), kLocal);
  EXPECT_TRUE(trace.Contains("double made no socket pair")) << trace.Text();
}

TEST(RTPPorts, TheSTUNClientGivesTheMappedPair) {
  talvox::test::FakeStunServer server;
  ASSERT_TRUE(server.Ok()) << "cannot bind the loopback STUN server";
  talvox::test::NatModel model;
  model.mapping = talvox::test::NatModel::Sequential;
  model.sequentialBase = 50000;
  server.SetModel(model);
  talvox::test::QuickStunClient client(server.Address());
  client.SetKnownType(PNatMethod::ConeNat);

  RTP_UDP session(1);
  ASSERT_TRUE(session.Open(kLocal, 0, 0, 0, &client));
  EXPECT_EQ(session.GetLocalAddress(), PIPSocket::Address(talvox::test::kMappedIP));
  EXPECT_EQ(session.GetLocalDataPort(), 50000);
  EXPECT_EQ(session.GetLocalControlPort(), 50001);
}

}  // namespace
