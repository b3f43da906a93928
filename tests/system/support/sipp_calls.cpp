/*
 * Builds the XML scenarios that sipp plays as caller, callee or registering user, and reads a
 * user's port out of kamailio's location dump. Two kinds of placeholder share the square brackets:
 * a few are replaced here while the text is built, and the others are left for sipp to fill in
 * when it runs the scenario. Times and request counts are worked into the text beforehand, so a
 * scenario is fixed once it is returned.
 */
#include "system/support/sipp_calls.h"

#include <cctype>
#include <string>

namespace systest {

namespace {

// A request inside the call, after the 200: [method] and [cseq_n] filled in.
const char* const kInCall = R"xml(  <send[retransmit]>
    <![CDATA[
      [method] [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Caller" <sip:bob@[local_ip]:[local_port]>;tag=caller[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: [cseq_n] [method]
      [routes]
      Contact: <sip:bob@[local_ip]:[local_port]>
      Max-Forwards: 70
[rest]
    ]]>
  </send>
)xml";

// The ACK is sent once: it is no transaction of its own.
std::string InCall(const std::string& method, unsigned cseq, const std::string& rest) {
  // The order of the replacements matters: rest goes in after the method and the sequence number,
  // so those marks would stay untouched inside it. Marks such as [len] in rest are meant for sipp
  // and pass through.
  std::string text = kInCall;
  // Replaces every occurrence, as [method] stands both in the request line and in CSeq. The search
  // resumes at the start of the inserted value, so a value must not contain its own mark, or the
  // loop would not end.
  auto put = [&](const std::string& mark, const std::string& value) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), value);
  };
  put("[method]", method);
  put("[cseq_n]", std::to_string(cseq));
  put("[rest]", rest);
  put("[retransmit]", method == "ACK" ? "" : " retrans=\"500\"");
  return text;
}

}  // namespace

// The 200 to the INVITE is received with rrs, which makes sipp keep the Record-Route set and the
// contact. The [routes] and [next_url] of the later requests come from there; without it they
// could not follow the proxy's path.
std::string ProxiedCallScenario(unsigned talkMs, unsigned infos, unsigned restMs) {
  std::string s = R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="call through the proxy">
  <send retrans="500">
    <![CDATA[
      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Caller" <sip:bob@[local_ip]:[local_port]>;tag=caller[call_number]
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
      m=audio [media_port] RTP/AVP 0
      a=rtpmap:0 PCMU/8000
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true"/>
)xml";
  // An ACK carries the number of the INVITE it acknowledges, so it is 1 here, and the requests
  // after it count on from 2.
  s += InCall("ACK", 1, "      Content-Length: 0");
  // infos requests cut the talk into infos + 1 pauses. With talkMs 1000 and infos 2 the gap is 333
  // ms; without infos it is the whole talk time.
  const unsigned gap = talkMs / (infos + 1);
  for (unsigned i = 0; i < infos; ++i) {
    s += "  <pause milliseconds=\"" + std::to_string(gap) + "\"/>\n";
    // The blank line in rest ends the headers, and the key's two lines after it are the body that
    // [len] measures. With two infos the sequence numbers are 2 and 3, and the BYE takes 4.
    s += InCall("INFO", 2 + i,
                "      Content-Type: application/dtmf-relay\n      Content-Length: [len]\n\n"
                "      Signal=5\n      Duration=160");
    s += "  <recv response=\"200\"/>\n";
  }
  // The last pause takes what the division left over: 1000 - 2 * 333 = 334 ms, so the pauses add
  // up to exactly talkMs.
  s += "  <pause milliseconds=\"" + std::to_string(talkMs - gap * infos) + "\"/>\n";
  s += InCall("BYE", 2 + infos, "      Content-Length: 0");
  s += "  <recv response=\"200\"/>\n";
  if (restMs != 0)
    s += "  <pause milliseconds=\"" + std::to_string(restMs) + "\"/>\n";
  return s + "</scenario>\n";
}

// The callee ends the call, so the BYE swaps the roles: its From is the INVITE's To with the tag
// given in the 200, and its To is the INVITE's From. The tag must be the same in both places, or
// the caller would not find the call. The BYE goes to the URI cut from the Contact header, which
// ends before a ">" (written &gt; in XML) or a ";", and it carries no Route.
const char* const kAnswerAndHangUp = R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answer and hang up">
  <recv request="INVITE">
    <action>
      <ereg regexp="sip:[^&gt;;]*" search_in="hdr" header="Contact:" assign_to="contact"/>
      <ereg regexp="([^ ].*)" search_in="hdr" header="From:" assign_to="j1,from"/>
      <ereg regexp="([^ ].*)" search_in="hdr" header="To:" assign_to="j2,to"/>
    </action>
  </recv>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=quick[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:quick@[local_ip]:[local_port]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=quick 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0
    ]]>
  </send>
  <recv request="ACK"/>
  <send retrans="500">
    <![CDATA[
      BYE [$contact] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: [$to];tag=quick[call_number]
      To: [$from]
      [last_Call-ID:]
      CSeq: 1 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200"/>
</scenario>
)xml";

// The 200 repeats the Record-Route headers of the INVITE, so that the caller learns the same path,
// and rrs on the INVITE lets sipp fill [next_url] and [routes] for the BYE. The raw string is
// split only to put talkMs into the pause, which starts once the ACK is in.
std::string AnswerTalkAndHangUpScenario(unsigned talkMs) {
  return R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answer, talk and hang up">
  <recv request="INVITE" rrs="true">
    <action>
      <ereg regexp="([^ ].*)" search_in="hdr" header="From:" assign_to="j1,from"/>
      <ereg regexp="([^ ].*)" search_in="hdr" header="To:" assign_to="j2,to"/>
    </action>
  </recv>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_Record-Route:]
      [last_From:]
      [last_To:];tag=callee[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:callee@[local_ip]:[local_port]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=callee 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0
    ]]>
  </send>
  <recv request="ACK"/>
  <pause milliseconds=")xml" +
         std::to_string(talkMs) + R"xml("/>
  <send retrans="500">
    <![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [routes]
      From: [$to];tag=callee[call_number]
      To: [$from]
      [last_Call-ID:]
      CSeq: 1 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200"/>
  <Reference variables="j1,j2"/>
</scenario>
)xml";
}

// The 401 is not optional, so a registrar that accepts the first REGISTER without a challenge
// fails the scenario. auth="true" keeps the challenge for the [authentication] line of the second
// request, which repeats the Call-ID and raises CSeq to 2. [user] and [contact] are no keywords of
// sipp's own and must be given to it as keys.
const char* const kRegisterUser = R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="register a user">
  <send retrans="500">
    <![CDATA[
      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[user]@[remote_ip]>;tag=register[call_number]
      To: <sip:[user]@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 1 REGISTER
      Contact: <sip:[user]@[contact]>
      Expires: 60
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="401" auth="true"/>
  <send retrans="500">
    <![CDATA[
      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:[user]@[remote_ip]>;tag=register[call_number]
      To: <sip:[user]@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 2 REGISTER
      Contact: <sip:[user]@[contact]>
      [authentication username=[user] password=[password]]
      Expires: 60
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200"/>
</scenario>
)xml";

unsigned RegisteredPort(const interop::KamailioRegistrar& registrar, const std::string& user) {
  const std::string dump = registrar.DumpLocations();
  const std::string contact = "sip:" + user + "@127.0.0.1:";
  // With several contacts of this form the first in the dump wins. A match with no digit after the
  // colon is passed over, which also keeps stoul from throwing.
  for (size_t at = dump.find(contact); at != std::string::npos; at = dump.find(contact, at + 1)) {
    const size_t digits = at + contact.size();
    if (digits < dump.size() && std::isdigit(static_cast<unsigned char>(dump[digits])))
      return unsigned(std::stoul(dump.substr(digits, 5)));
  }
  return 0;
}

}  // namespace systest
