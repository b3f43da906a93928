// Requests outside calls from sipp, which checks every answer: each one names the endpoint with a
// To tag, and the 200 to an OPTIONS lists the methods and bodies the endpoint takes. An INVITE
// refused outside calls keeps its answer for its repeats, its CANCEL and its ACK.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "interop/support/sipp_peer.h"
#include "interop/support/sipp_scenarios.h"
#include "opal/manager.h"
#include "sip/recording_endpoint.h"
#include "support/free_ports.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::ManualClock;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;

// A check of sipp on a header of the answer it has just received.
std::string Check(const std::string& header, const std::string& regexp, int n) {
  return "      <ereg regexp=\"" + regexp + "\" search_in=\"hdr\" header=\"" + header +
         "\" check_it=\"true\" assign_to=\"c" + std::to_string(n) + "\"/>\n";
}

TEST(SipEndPointSipp, AnswersOutsideCallsCarryAToTagAndOptionsSayWhatIsTaken) {
  const struct {
    const char* method;
    const char* rest;  // further header lines and body
    int status;
    const char* checks;  // "header|regexp" pairs beside the To tag, ";"-separated
  } rows[] = {
      {"OPTIONS", "      Accept: application/sdp\n      Content-Length: 0\n", 200,
       "Allow:|INVITE;Allow:|OPTIONS;Allow:|INFO;Accept:|application/sdp"},
      {"NOTIFY",
       "      Event: message-summary\n      Subscription-State: active\n"
       "      Content-Type: application/simple-message-summary\n      Content-Length: [len]\n\n"
       "      Messages-Waiting: yes\n      Voice-Message: 2/8\n",
       200, ""},
      {"MESSAGE", "      Content-Type: text/plain\n      Content-Length: [len]\n\n      hello\n",
       200, ""},
      {"SUBSCRIBE", "      Event: presence\n      Content-Length: 0\n", 405, ""},
      {"BYE", "      Content-Length: 0\n", 481, ""},
  };
  std::string scenario =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"outside calls\">\n";
  int n = 0;
  int cseq = 0;
  for (const auto& row : rows) {
    scenario += interop::SippRequest(row.method, ++cseq,
                                     "To: <sip:alice@[remote_ip]:[remote_port]>", row.rest);
    scenario += "  <recv response=\"" + std::to_string(row.status) + "\">\n    <action>\n";
    scenario += Check("To:", ";tag=[^;> ]+", ++n);
    const std::string checks = row.checks;
    for (size_t at = 0; at < checks.size();) {
      size_t end = checks.find(';', at);
      end = end == std::string::npos ? checks.size() : end;
      const std::string pair = checks.substr(at, end - at);
      scenario += Check(pair.substr(0, pair.find('|')), pair.substr(pair.find('|') + 1), ++n);
      at = end + 1;
    }
    scenario += "    </action>\n  </recv>\n";
  }
  scenario += "</scenario>\n";

  OpalManager manager;
  auto* endpoint = new siptest::RecordingEndPoint(manager);
  PSafePtr<siptest::RecordingEndPoint> ep(endpoint, PSafeReference);
  const WORD port = WORD(talvox::test::FreeUdpPort());
  ASSERT_TRUE(endpoint->StartListener(OpalTransportAddress("udp$127.0.0.1", port)));

  interop::SippPeer sipp;
  std::string error;
  ASSERT_TRUE(sipp.StartCaller(scenario, {}, "127.0.0.1:" + std::to_string(port), error)) << error;
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors() << sipp.Messages();

  manager.DetachEndPoint(endpoint);
  WaitUntil([&] { return endpoint->GetTransactionCount() == 0; }, std::chrono::seconds(5));
  ep = nullptr;
}

// Takes no calls for "nobody".
class RefusingEndPoint : public siptest::RecordingEndPoint {
public:
  using RecordingEndPoint::RecordingEndPoint;
  BOOL IsAcceptedAddress(const SIPURL& to) override { return to.GetUserName() != "nobody"; }
};

PString ToTag(const SIP_PDU& pdu) {
  return SIPURL(pdu.GetMIME().GetTo()).GetParameter("tag");
}

// The clock stands still while sipp goes through the exchange, so no repeat of the refusal
// comes before the ACK however slowly the machine lets it run; once the ACK is in, the clock is
// moved to the first repeat's time, which sends none.
TEST(SipEndPointSipp, RefusedInviteGetsTheSameAnswerAgainAndItsCancelAnOk) {
  ManualClock clock;
  TraceCapture trace(3);
  OpalManager manager;
  auto* endpoint = new RefusingEndPoint(manager);
  PSafePtr<RefusingEndPoint> ep(endpoint, PSafeReference);
  const WORD port = WORD(talvox::test::FreeUdpPort());
  ASSERT_TRUE(endpoint->StartListener(OpalTransportAddress("udp$127.0.0.1", port)));

  interop::SippPeer sipp;
  std::string error;
  ASSERT_TRUE(sipp.Start(interop::SippPeer::Scenario("uac_refused_invite_repeated.xml"),
                         {"127.0.0.1:" + std::to_string(port)}, error, false))
      << error;
  ASSERT_TRUE(WaitUntil([&] { return trace.Contains("ACK for 404"); }, std::chrono::seconds(20)))
      << sipp.Errors() << sipp.Messages();
  ASSERT_TRUE(clock.AdvanceTimers(endpoint->GetRetryTimeoutMin()));
  EXPECT_FALSE(trace.Contains("Repeating 404")) << trace.Text();
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors() << sipp.Messages();

  std::vector<PString> refusals, cancelled;
  for (const SIP_PDU& pdu : sipp.Received()) {
    if (pdu.GetStatusCode() == SIP_PDU::Failure_NotFound)
      refusals.push_back(ToTag(pdu));
    else if (pdu.GetStatusCode() == SIP_PDU::Successful_OK &&
             pdu.GetMIME().GetCSeq().Find("CANCEL") != P_MAX_INDEX)
      cancelled.push_back(ToTag(pdu));
  }
  ASSERT_EQ(refusals.size(), 2u) << "one answer to each INVITE, no repeat after the ACK";
  EXPECT_FALSE(refusals[0].IsEmpty());
  EXPECT_EQ(refusals[1], refusals[0]) << "the repeated INVITE is answered with the same To tag";
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0], refusals[0]) << "the CANCEL's 200 names the answer's To tag";
  EXPECT_EQ(endpoint->GetConnectionCount(), 0);

  // The transactions of the OPTIONS and the CANCEL end on their timers.
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 64)));
  manager.DetachEndPoint(endpoint);
  WaitUntil([&] { return endpoint->GetTransactionCount() == 0; }, std::chrono::seconds(5));
  ep = nullptr;
}

}  // namespace
