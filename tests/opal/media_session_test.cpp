// The manager's audio jitter delays and the RTP sessions a connection makes: where they bind
// (the RTP range in turn, a NAT method for a remote outside), the TOS they send with, and the
// failure when no pair is free.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "opal/call.h"
#include "opal/connection.h"
#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "ptlib/natmethod.h"
#include "rtp/rtpudp.h"
#include "support/free_ports.h"
#include "support/nat_double.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

const PIPSocket::Address kLoopback = PIPSocket::Address::GetLoopback();

TEST(OpalManagerJitter, DelaysInMillisecondsWithTheMinimumNeverAboveTheMaximum) {
  OpalManager manager;
  EXPECT_EQ(manager.GetMinAudioJitterDelay(), 0u);
  EXPECT_EQ(manager.GetMaxAudioJitterDelay(), 200u);
  const struct {
    unsigned min, max, wantMin, wantMax;
    bool traced;
  } cases[] = {
      {40, 100, 40, 100, false},
      {0, 0, 0, 0, false},
      {60, 60, 60, 60, false},
      {300, 200, 300, 300, true},  // the maximum is raised
  };
  for (const auto& c : cases) {
    talvox::test::TraceCapture trace(2);
    manager.SetAudioJitterDelay(c.min, c.max);
    EXPECT_EQ(manager.GetMinAudioJitterDelay(), c.wantMin) << c.min << '-' << c.max;
    EXPECT_EQ(manager.GetMaxAudioJitterDelay(), c.wantMax) << c.min << '-' << c.max;
    EXPECT_EQ(trace.Contains("Audio jitter minimum"), c.traced) << trace.Text();
  }
}

class PlainEndPoint : public OpalEndPoint {
public:
  explicit PlainEndPoint(OpalManager& manager) : OpalEndPoint(manager, "e", 0) {}
  BOOL MakeConnection(OpalCall& call, const PString& party, void*) override {
    auto* connection = new OpalConnection(call, *this, party);
    AddConnection(connection);
    OnNewConnection(call, *connection);
    return TRUE;
  }
};

class CreateSessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    manager = std::make_unique<OpalManager>();
    endpoint = new PlainEndPoint(*manager);
    OpalCall* made = manager->CreateCall();
    call = made;
    made->safeAutoDelete = TRUE;
    ASSERT_TRUE(endpoint->MakeConnection(*call, "e:x", nullptr));
    connection = call->GetConnection(0, PSafeReference);
    ASSERT_FALSE(connection.IsNULL());
  }
  void TearDown() override {
    connection = nullptr;
    call->Clear();
    call = nullptr;
    EXPECT_TRUE(talvox::test::WaitUntil([&] { return manager->GetActiveCallCount() == 0; }));
    manager.reset();
  }
  // A UDP transport on loopback aimed at `remote`.
  std::unique_ptr<OpalTransportUDP> Transport(const char* remote) {
    auto transport = std::make_unique<OpalTransportUDP>(*endpoint, kLoopback);
    EXPECT_TRUE(transport->SetRemoteAddress(OpalTransportAddress(remote)));
    EXPECT_TRUE(transport->Connect());
    return transport;
  }
  std::unique_ptr<RTP_UDP> Create(OpalTransport& transport, unsigned id = 1) {
    return std::unique_ptr<RTP_UDP>(
        dynamic_cast<RTP_UDP*>(connection->CreateSession(transport, id)));
  }

  std::unique_ptr<OpalManager> manager;
  PlainEndPoint* endpoint = nullptr;  // the manager's
  PSafePtr<OpalCall> call;
  PSafePtr<OpalConnection> connection;
};

TEST_F(CreateSessionTest, SessionsTakeTheRTPRangeInTurnAndLookBelowWhereTheyStart) {
  WORD base = talvox::test::FreeUdpRange(6, true);
  ASSERT_NE(base, 0);
  manager->SetRtpIpPorts(base, base + 5);
  auto transport = Transport("udp$127.0.0.1:5060");

  auto first = Create(*transport, 1);
  auto second = Create(*transport, 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->GetSessionID(), 1u);
  EXPECT_EQ(first->GetLocalAddress(), kLoopback);
  EXPECT_EQ(first->GetLocalDataPort(), base);
  EXPECT_EQ(second->GetLocalDataPort(), base + 2);

  // The next turn starts at base+4; with that pair taken, the pair below is found.
  first.reset();
  PUDPSocket taken;
  ASSERT_TRUE(taken.Listen(kLoopback, 5, WORD(base + 4)));
  auto third = Create(*transport, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->GetLocalDataPort(), base);

  // Every pair taken: no session, a level-1 trace.
  talvox::test::TraceCapture trace(1);
  EXPECT_FALSE(Create(*transport, 4));
  EXPECT_TRUE(trace.Contains("No RTP session 4")) << trace.Text();
}

TEST_F(CreateSessionTest, ANatMethodServesRemotesOutsideOnly) {
  auto* nat = new talvox::test::PairNatDouble(true, PIPSocket::Address(203, 0, 113, 7), 30000);
  PSafePtr<PNatMethod> hold(nat);
  nat->safeAutoDelete = TRUE;
  manager->GetNatMethods().AddMethod(hold);
  manager->SetRtpIpPorts(0, 0);

  auto inside = Transport("udp$127.0.0.1:5060");
  auto local = Create(*inside);
  ASSERT_TRUE(local);
  EXPECT_EQ(nat->pairsAsked.load(), 0);
  EXPECT_EQ(local->GetLocalAddress(), kLoopback);

  auto outside = Transport("udp$198.51.100.1:5060");
  auto mapped = Create(*outside);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(nat->pairsAsked.load(), 1);
  EXPECT_EQ(mapped->GetLocalAddress(), PIPSocket::Address(203, 0, 113, 7));
  EXPECT_EQ(mapped->GetLocalDataPort(), 30000);
  hold = nullptr;
  manager->GetNatMethods().RemoveAllMethods();
}

TEST_F(CreateSessionTest, BothSocketsSendWithTheManagersTypeOfService) {
  manager->SetRtpIpPorts(0, 0);
  manager->SetRtpIpTypeofService(0xb8);  // expedited forwarding
  auto transport = Transport("udp$127.0.0.1:5060");
  auto session = Create(*transport);
  ASSERT_TRUE(session);

  // Receivers for data and for reports that ask for the TOS byte of what arrives.
  struct TosReceiver {
    TosReceiver() {
      fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      int on = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
      port = talvox::test::BindLoopback(fd);  // 0, which no test can reach, if unbound
    }
    ~TosReceiver() { ::close(fd); }
    int NextTos() {  // the TOS of the next datagram, -1 without one
      BYTE buffer[2048];
      alignas(cmsghdr) char control[64];
      iovec iov{buffer, sizeof buffer};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(fd, &msg, 0) <= 0)
        return -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)
          return *reinterpret_cast<BYTE*>(CMSG_DATA(c));
      return -1;
    }
    int fd;
    WORD port;
  } data, reports;
  session->SetRemoteSocketInfo(kLoopback, data.port, TRUE);
  session->SetRemoteSocketInfo(kLoopback, reports.port, FALSE);
  session->SetReportInterval(PTimeInterval(10));
  RTP_DataFrame frame(160);
  ASSERT_TRUE(session->WriteData(frame));
  EXPECT_EQ(data.NextTos(), 0xb8);
  EXPECT_EQ(reports.NextTos(), 0xb8);
}

TEST(RTPSessionManager, SessionsByIdHeldByReference) {
  RTP_SessionManager manager;
  auto* audio = new RTP_UDP(1);
  audio->safeAutoDelete = TRUE;
  ASSERT_TRUE(manager.AddSession(audio));
  EXPECT_EQ(manager.UseSession(1).GetSafetyMode(), PSafeReadOnly);
  EXPECT_EQ(manager.UseSession(1, PSafeReference).GetObject(), audio);
  EXPECT_TRUE(manager.UseSession(2).IsNULL());
  EXPECT_FALSE(manager.AddSession(nullptr));

  {
    // The leg takes its INVITE's sessions: both hold the same session.
    RTP_SessionManager leg;
    leg = manager;
    EXPECT_EQ(leg.UseSession(1, PSafeReference).GetObject(), audio);
    PSafePtr<RTP_Session> held = manager.UseSession(1, PSafeReference);
    manager.ReleaseSession(1);
    EXPECT_TRUE(manager.UseSession(1).IsNULL());
    EXPECT_EQ(audio->GetSafeReferenceCount(), 2u);  // the leg's and `held`
  }
  // The last reference went: the session deleted itself (ASan would see it leak otherwise).
  EXPECT_EQ(manager.GetSize(), 0);
}

}  // namespace
