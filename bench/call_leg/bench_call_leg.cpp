// What many calls leave behind: 200 calls from a sipp caller (INVITE, 200, ACK, BYE) answered by
// a test party, the resident set size after the 20th call's release against after the last:
//   rss_growth <ratio> rss_20_kb <x> rss_last_kb <y> calls <n>
// A leg that is not freed, or a transport, thread or session left per call, shows as growth;
// the goal is a ratio of at most 1.05.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "interop/support/sipp_peer.h"
#include "sip/call_party.h"
#include "support/free_ports.h"

namespace {

// Counts releases without keeping anything per call.
class CountingEndPoint : public SIPEndPoint {
public:
  using SIPEndPoint::SIPEndPoint;
  void OnReleased(OpalConnection& connection) override {
    ++released;
    SIPEndPoint::OnReleased(connection);
  }
  std::atomic<int> released{0};
};

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

const char* const kScenario = R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="bench caller">
  <send retrans="500">
    <![CDATA[
      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Bob" <sip:bob@[local_ip]:[local_port]>;tag=bench[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:bob@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=bob 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 9 RTP/AVP 0 101
      a=rtpmap:101 telephone-event/8000
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Bob" <sip:bob@[local_ip]:[local_port]>;tag=bench[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <pause milliseconds="100"/>
  <send>
    <![CDATA[
      BYE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Bob" <sip:bob@[local_ip]:[local_port]>;tag=bench[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200"/>
</scenario>
)xml";

}  // namespace

int main(int argc, char** argv) {
  // The number of calls may be given (200 unless).
  const int kCalls = argc > 1 ? std::max(40, atoi(argv[1])) : 200;
  OpalManager manager;
  manager.AddRouteEntry("sip:.* = t:<da>");
  auto* party = new siptest::TestPartyEndPoint(manager, siptest::FormatList({"G.711-uLaw-64k"}));
  party->answerMode = siptest::TestPartyEndPoint::Answer;
  auto* endpoint = new CountingEndPoint(manager);
  PSafePtr<CountingEndPoint> ep(endpoint, PSafeReference);
  const unsigned port = talvox::test::FreeUdpPort();
  if (!endpoint->StartListener(OpalTransportAddress("udp$127.0.0.1", WORD(port)))) {
    std::fprintf(stderr, "no listener\n");
    return 1;
  }

  interop::SippPeer sipp;
  sipp.SetCalls(kCalls, 20);
  std::string error;
  if (!sipp.StartCaller(kScenario, {}, "127.0.0.1:" + std::to_string(port), error)) {
    std::fprintf(stderr, "sipp: %s\n", error.c_str());
    return 1;
  }
  auto released = [&] { return endpoint->released.load(); };
  // The first figure as the 20th call is released, the second once every call is gone.
  int status = -1;
  while (released() < 20 && (status = sipp.WaitForEnd(std::chrono::milliseconds(5))) == -1)
    ;
  long rss20 = RssKb();
  if (status == -1)
    status = sipp.WaitForEnd(std::chrono::seconds(120));
  while (endpoint->GetConnectionCount() > 0 || manager.GetActiveCallCount() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  long rss200 = RssKb();
  std::printf("rss_growth %.3f rss_20_kb %ld rss_last_kb %ld calls %d sipp_status %d\n",
              double(rss200) / double(rss20), rss20, rss200, released(), status);
  manager.DetachEndPoint(endpoint);
  return status == 0 ? 0 : 1;
}
