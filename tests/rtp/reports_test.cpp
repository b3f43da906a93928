// RTCP between two sessions through a relay that loses every tenth packet one way: what each
// side reports is what the other counted, and the sender report counts what was sent.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "rtp/support/rtp_peer.h"
#include "support/wait.h"

namespace {

using talvox::test::LossyRelay;
using talvox::test::MakeFrame;
using talvox::test::OpenLoopbackSession;
using talvox::test::WaitUntil;

// Keeps the last report block about `self` and the last sender report received.
class ReportLog : public RTP_UserData {
public:
  void OnRxSenderReport(const RTP_Session& session, const RTP_SenderReport& sender,
                        const RTP_ControlFrame::ReceiverReportArray& reports) const override {
    std::lock_guard<std::mutex> lock(mutex);
    lastSender = sender;
    ++senderReports;
    Keep(session, reports);
  }
  void OnRxReceiverReport(const RTP_Session& session, DWORD,
                          const RTP_ControlFrame::ReceiverReportArray& reports) const override {
    std::lock_guard<std::mutex> lock(mutex);
    ++receiverReports;
    Keep(session, reports);
  }
  void Keep(const RTP_Session& session,
            const RTP_ControlFrame::ReceiverReportArray& reports) const {
    for (const auto& r : reports)
      if (r.ssrc == session.GetSyncSourceOut()) {
        aboutUs = r;
        haveAboutUs = true;
      }
  }

  mutable std::mutex mutex;
  mutable RTP_SenderReport lastSender;
  mutable RTP_ControlFrame::ReceiverReport aboutUs;
  mutable bool haveAboutUs = false;
  mutable int senderReports = 0, receiverReports = 0;
};

TEST(RTPReports, EachSideReportsWhatTheOtherCounted) {
  LossyRelay relay(10);
  ASSERT_TRUE(relay.IsOpen());
  auto a = OpenLoopbackSession(), b = OpenLoopbackSession();
  ASSERT_TRUE(a && b);
  ReportLog logA, logB;
  a->SetUserData(&logA, FALSE);
  b->SetUserData(&logB, FALSE);
  relay.Connect(*a, *b);
  a->SetReportInterval(PTimeInterval(60));
  b->SetReportInterval(PTimeInterval(60));

  // A sends 101 frames of 20 ms each within a few milliseconds apiece: its packets arrive early
  // against their timestamps, so B measures jitter. The relay loses A's 10th, 20th ... 100th.
  for (unsigned i = 0; i < 101; ++i) {
    RTP_DataFrame frame = MakeFrame(i, i * 160);
    ASSERT_TRUE(a->WriteData(frame));
    RTP_DataFrame back = MakeFrame(i, i * 160);
    ASSERT_TRUE(b->WriteData(back));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(
      WaitUntil([&] { return b->GetPacketsReceived() == 91 && a->GetPacketsReceived() == 101; }));
  EXPECT_EQ(relay.Dropped(), 10u);
  EXPECT_EQ(b->GetPacketsLost(), 10u);
  EXPECT_EQ(a->GetPacketsLost(), 0u);

  // Reports that each side made after it had every packet reach the other. A report counted
  // here may have been made before the last packet came in (each side's report carries its own
  // jitter, which moves with every packet it receives), and one more may be on its way: the
  // third from now was made after.
  auto reports = [](const ReportLog& log) {
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.senderReports + log.receiverReports;
  };
  const int seenByA = reports(logA), seenByB = reports(logB);
  ASSERT_TRUE(
      WaitUntil([&] { return reports(logA) >= seenByA + 3 && reports(logB) >= seenByB + 3; }));
  auto reportCurrent = [](const ReportLog& log, DWORD packets) {
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.haveAboutUs && log.lastSender.info.packetsSent == packets;
  };
  ASSERT_TRUE(reportCurrent(logA, 101) && reportCurrent(logB, 101));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(logA.mutex);
    return logA.aboutUs.totalLost == 10;
  }));
  {
    std::lock_guard<std::mutex> lock(logA.mutex);
    EXPECT_EQ(logA.aboutUs.totalLost, int(b->GetPacketsLost()));
    EXPECT_EQ(logA.aboutUs.jitter, DWORD(std::lround(b->GetJitterUnits())));
    EXPECT_GT(logA.aboutUs.jitter, 0u);
    EXPECT_EQ(logA.lastSender.sourceIdentifier, b->GetSyncSourceOut());
    EXPECT_EQ(logA.lastSender.info.octetsSent, b->GetOctetsSent());
  }
  {
    std::lock_guard<std::mutex> lock(logB.mutex);
    EXPECT_EQ(logB.aboutUs.totalLost, 0);
    EXPECT_EQ(logB.aboutUs.jitter, DWORD(std::lround(a->GetJitterUnits())));
    EXPECT_EQ(logB.lastSender.info.packetsSent, a->GetPacketsSent());
    EXPECT_EQ(logB.lastSender.info.octetsSent, a->GetOctetsSent());
  }
  // Round trips from LSR/DLSR, both ways.
  EXPECT_TRUE(WaitUntil([&] { return a->GetRoundTripTime() >= 0 && b->GetRoundTripTime() >= 0; }));
  EXPECT_LT(a->GetRoundTripTime(), 1000);

  a.reset();
  b.reset();
}

}  // namespace
