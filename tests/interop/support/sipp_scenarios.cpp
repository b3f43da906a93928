#include "interop/support/sipp_scenarios.h"

namespace interop {

namespace {

// The head of every request of the caller scenarios: [method], [cseq_n] and the To line.
const char* const kRequest = R"xml(
      [method] sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Bob" <sip:bob@[local_ip]:[local_port]>;tag=sippcaller[call_number]
      [to]
      Call-ID: [call_id]
      CSeq: [cseq_n] [method]
      Contact: <sip:bob@[local_ip]:[local_port]>
      Max-Forwards: 70
)xml";

// Every `mark` in `text` becomes `value`.
void Put(std::string& text, const std::string& mark, const std::string& value) {
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
    text.replace(at, mark.size(), value);
}

}  // namespace

std::string SippRequest(const std::string& method, int cseq, const std::string& to,
                        const std::string& rest, const std::string& attributes) {
  std::string text = kRequest;
  Put(text, "[method]", method);
  Put(text, "[cseq_n]", std::to_string(cseq));
  Put(text, "[to]", to);
  return "  <send" + (attributes.empty() ? "" : " " + attributes) + ">\n    <![CDATA[\n" + text +
         rest + "\n    ]]>\n  </send>\n";
}

const char* const kSippTaggedTo = "To: <sip:alice@[remote_ip]:[remote_port]>;tag=[$totag]";

std::string SippInfo(int cseq, const std::string& type, const std::string& body, int status) {
  return SippRequest("INFO", cseq, kSippTaggedTo,
                     "      Content-Type: " + type + "\n      Content-Length: [len]\n\n" + body) +
         "  <recv response=\"" + std::to_string(status) + "\"/>\n";
}

// sipp calls: INVITE with an offer, 100/180/200 (the answer checked), ACK, then `middle`. With
// requests in `middle` the INVITE is a sipp transaction: a 200 we repeat because our process was
// held up past T1 before it read the ACK is acknowledged again by sipp, not taken for the answer
// to a later request.
std::string SippCallerScenario(const std::string& okChecks, const std::string& middle, bool ack) {
  std::string s = R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="caller">
  <send retrans="500"[start_txn]>
    <![CDATA[
      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Bob" <sip:bob@[local_ip]:[local_port]>;tag=sippcaller[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:bob@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=bob 5365 2353 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio [rtp] RTP/AVP 0 8 101
      a=rtpmap:0 PCMU/8000
      a=rtpmap:8 PCMA/8000
      a=rtpmap:101 telephone-event/8000
      a=fmtp:101 0-15
    ]]>
  </send>
  <recv response="100" optional="true"[response_txn]/>
  <recv response="180" optional="true"[response_txn]/>
  <recv response="200"[response_txn]>
    <action>
      <ereg regexp=";tag=([^;> ]*)" search_in="hdr" header="To:" check_it="true" assign_to="junk,totag"/>
)xml" + okChecks + R"xml(
    </action>
  </recv>
)xml";
  // Only where answers to later requests follow: without our ACK sipp refuses an INVITE
  // transaction, and the tests that refuse the call rewrite the 200 they find here.
  const bool txn = ack && !middle.empty();
  Put(s, "[start_txn]", txn ? " start_txn=\"invite\"" : "");
  Put(s, "[response_txn]", txn ? " response_txn=\"invite\"" : "");
  if (ack)
    s += SippRequest("ACK", 1, kSippTaggedTo, "      Content-Length: 0\n",
                     txn ? "ack_txn=\"invite\"" : "");
  return s + middle + "</scenario>\n";
}

const char* const kSippOk = R"xml(
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0
)xml";

std::string SippReply(const std::string& status, const std::string& extra, bool sdp) {
  std::string s = "  <send>\n    <![CDATA[\n      SIP/2.0 " + status +
                  "\n      [last_Via:]\n      [last_From:]\n      [last_To:];tag=sippcallee\n"
                  "      [last_Call-ID:]\n      [last_CSeq:]\n"
                  "      Contact: <sip:callee@[local_ip]:[local_port]>\n" +
                  extra;
  if (sdp)
    s += "      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
         "      v=0\n      o=callee 1 1 IN IP4 [local_ip]\n      s=-\n"
         "      c=IN IP4 [local_ip]\n      t=0 0\n      m=audio [rtp] RTP/AVP 0 101\n"
         "      a=rtpmap:101 telephone-event/8000\n      a=fmtp:101 0-15\n";
  else
    s += "      Content-Length: 0\n";
  return s + "    ]]>\n  </send>\n";
}

std::string SippCalleeScenario(const std::string& offerChecks, const std::string& body) {
  return R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="callee">
  <recv request="INVITE">
    <action>)xml" +
         offerChecks + R"xml(
      <ereg regexp="([^ ].*)" search_in="hdr" header="Via:" assign_to="j1,via"/>
      <ereg regexp="([^ ].*)" search_in="hdr" header="From:" assign_to="j2,from"/>
      <ereg regexp="([^ ].*)" search_in="hdr" header="To:" assign_to="j3,to"/>
      <ereg regexp="([^ ].*)" search_in="hdr" header="CSeq:" assign_to="j4,cseq"/>
    </action>
  </recv>
)xml" + body +
         "</scenario>\n";
}

}  // namespace interop
