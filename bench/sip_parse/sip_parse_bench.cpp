// Parse and print cost per SIP message for a small corpus of typical messages, ours side by side
// with libosip2 on the same bytes, in two phases. The best of several rounds counts for each side.
//
// parse: the bytes become a message object whose every header the caller can read.
//   ours      SIP_PDU::Parse: the start line (the Request-URI into a SIPURL); the header fields
//             split into names (compact forms spelled out) and values kept as text; the checks
//             every message gets: From and To parsed as URLs, the top Via and CSeq parsed,
//             Content-Length read; the body copied. Other values are parsed when asked for.
//   libosip2  osip_message_parse: the start line (the Request-URI into its URI structure); every
//             header it knows (Via, From, To, Contact, Route, Record-Route, CSeq, Call-ID,
//             Content-Type, Content-Length, the authentication headers, ...) parsed into its
//             structures, the others kept as name and text; the body copied.
// parse_print: the same parse, then the message printed back to bytes from the parsed fields.
//   ours      SIP_PDU::Build: the start line from its fields, each header from its stored text.
//   libosip2  osip_message_to_str: each header rebuilt from its structure. It does so whether
//             or not osip_message_force_update is called (its output has its own spacing and
//             full header names, not the bytes it read), so that call is left out.
// Neither side is made to do work of the other's kind: each prints from what its own parse made.
// libosip2's deeper parse is why its print rebuilds every header while ours writes text back;
// the parse ratio shows the two parsers alone.
//
// Output: a table per message, then "parse <ratio>", "parse_print <ratio>" and, last,
// "ratio <parse_print ratio>" (each ours divided by libosip2, summed over the corpus).
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sip/sippdu.h"

namespace {

struct Sample {
  const char* name;
  std::string text;
};

std::string Crlf(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n')
      out += '\r';
    out += *p;
  }
  return out;
}

std::string WithBody(const char* head, const char* body) {
  std::string b = Crlf(body);
  std::string h = Crlf(head);
  h += "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n";
  return h + b;
}

std::vector<Sample> Corpus() {
  return {
      {"REGISTER+Authorization",
       WithBody("REGISTER sip:sip.example.com SIP/2.0\n"
                "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK776asdhds;rport\n"
                "Max-Forwards: 70\n"
                "From: \"Alice\" <sip:alice@sip.example.com>;tag=1928301774\n"
                "To: \"Alice\" <sip:alice@sip.example.com>\n"
                "Call-ID: a84b4c76e66710@192.0.2.10\n"
                "CSeq: 2 REGISTER\n"
                "Contact: <sip:alice@192.0.2.10:5060>;expires=3600\n"
                "Authorization: Digest username=\"alice\", realm=\"sip.example.com\", "
                "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"sip:sip.example.com\", "
                "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, "
                "opaque=\"5ccc069c403ebaf9\"\n"
                "Expires: 3600\n"
                "User-Agent: MarbeckSip\n"
                "Allow: INVITE, ACK, OPTIONS, BYE, CANCEL, NOTIFY, REFER, MESSAGE, INFO\n",
                "")},
      {"INVITE+SDP",
       WithBody("INVITE sip:bob@biloxi.example.com SIP/2.0\n"
                "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKnashds8;rport\n"
                "Max-Forwards: 70\n"
                "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
                "To: <sip:bob@biloxi.example.com>\n"
                "Call-ID: 3848276298220188511@192.0.2.10\n"
                "CSeq: 1 INVITE\n"
                "Contact: <sip:alice@192.0.2.10:5060>\n"
                "Allow: INVITE, ACK, OPTIONS, BYE, CANCEL, NOTIFY, REFER, MESSAGE, INFO\n"
                "User-Agent: MarbeckSip\n"
                "Content-Type: application/sdp\n",
                "v=0\n"
                "o=- 1233412 1233412 IN IP4 192.0.2.10\n"
                "s=Talvox SIP Session\n"
                "c=IN IP4 192.0.2.10\n"
                "t=0 0\n"
                "m=audio 5004 RTP/AVP 18 4 3 0 8 101\n"
                "a=rtpmap:18 G729/8000\n"
                "a=rtpmap:4 G723/8000\n"
                "a=rtpmap:3 GSM/8000\n"
                "a=rtpmap:0 PCMU/8000\n"
                "a=rtpmap:8 PCMA/8000\n"
                "a=rtpmap:101 telephone-event/8000\n"
                "a=fmtp:101 0-15\n"
                "a=sendrecv\n")},
      {"200 OK+Record-Route",
       WithBody(
           "SIP/2.0 200 OK\n"
           "Via: SIP/2.0/UDP proxy.biloxi.example.com;branch=z9hG4bK83842.1;received=192.0.2.201\n"
           "Via: SIP/2.0/UDP "
           "192.0.2.10:5060;branch=z9hG4bKnashds8;rport=5060;received=198.51.100.7\n"
           "Record-Route: <sip:proxy.biloxi.example.com;lr>\n"
           "Record-Route: <sip:edge.atlanta.example.com;lr;transport=udp>\n"
           "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\n"
           "To: <sip:bob@biloxi.example.com>;tag=8321234356\n"
           "Call-ID: 3848276298220188511@192.0.2.10\n"
           "CSeq: 1 INVITE\n"
           "Contact: <sip:bob@192.0.2.4:5060>\n"
           "Server: Example Registrar 1.0\n",
           "")},
      {"401 challenge",
       WithBody("SIP/2.0 401 Unauthorized\n"
                "Via: SIP/2.0/UDP "
                "192.0.2.10:5060;branch=z9hG4bK776asdhds;rport=5060;received=198.51.100.7\n"
                "From: \"Alice\" <sip:alice@sip.example.com>;tag=1928301774\n"
                "To: \"Alice\" <sip:alice@sip.example.com>;tag=as6151ad25\n"
                "Call-ID: a84b4c76e66710@192.0.2.10\n"
                "CSeq: 1 REGISTER\n"
                "WWW-Authenticate: Digest realm=\"sip.example.com\", "
                "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                "opaque=\"5ccc069c403ebaf9\", qop=\"auth\", algorithm=MD5\n"
                "Server: Example Registrar 1.0\n",
                "")},
  };
}

using Clock = std::chrono::steady_clock;

// Nanoseconds per call of each of the two, best of the rounds. The rounds of the two sides take
// turns, so that a busy machine slows both alike.
template <typename F, typename G>
void MeasurePair(F&& ours, G&& theirs, int iterations, int rounds, double& oursNs,
                 double& theirsNs) {
  auto once = [iterations](auto& f) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i)
      f();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
  };
  oursNs = theirsNs = 1e30;
  for (int r = 0; r < rounds; ++r) {
    oursNs = std::min(oursNs, once(ours));
    theirsNs = std::min(theirsNs, once(theirs));
  }
}

size_t sink = 0;

bool OursOnce(const std::string& text, bool print) {
  SIP_PDU pdu;
  if (!pdu.Parse(text.data(), text.size()))
    return false;
  if (print) {
    std::string out;
    pdu.Build(out);
    sink += out.size();
  } else {
    sink += size_t(pdu.GetMIME().GetSize());
  }
  return true;
}

bool OsipOnce(const std::string& text, bool print) {
  osip_message_t* msg = nullptr;
  if (osip_message_init(&msg) != 0)
    return false;
  bool ok = osip_message_parse(msg, text.data(), text.size()) == 0;
  if (ok && print) {
    char* out = nullptr;
    size_t length = 0;
    ok = osip_message_to_str(msg, &out, &length) == 0;
    sink += length;
    osip_free(out);
  } else if (ok) {
    sink += size_t(osip_list_size(&msg->headers));
  }
  osip_message_free(msg);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int rounds = 15;
  parser_init();

  std::vector<Sample> corpus = Corpus();
  double total[2][2] = {};  // [print][ours, libosip2]
  std::printf("%-24s %21s %8s %23s %8s\n", "", "parse ns", "", "parse+print ns", "");
  std::printf("%-24s %10s %10s %8s %11s %11s %8s\n", "message", "ours", "libosip2", "ratio", "ours",
              "libosip2", "ratio");
  for (const Sample& s : corpus) {
    if (!OursOnce(s.text, true) || !OsipOnce(s.text, true)) {
      std::printf("%s: a parser refused the message\n", s.name);
      return 1;
    }
    double ns[2][2];
    for (int print = 0; print < 2; ++print) {
      MeasurePair([&] { OursOnce(s.text, print != 0); }, [&] { OsipOnce(s.text, print != 0); },
                  iterations, rounds, ns[print][0], ns[print][1]);
      total[print][0] += ns[print][0];
      total[print][1] += ns[print][1];
    }
    std::printf("%-24s %10.0f %10.0f %8.2f %11.0f %11.0f %8.2f\n", s.name, ns[0][0], ns[0][1],
                ns[0][0] / ns[0][1], ns[1][0], ns[1][1], ns[1][0] / ns[1][1]);
  }
  std::printf("%-24s %10.0f %10.0f %8s %11.0f %11.0f\n", "corpus (sum per message)", total[0][0],
              total[0][1], "", total[1][0], total[1][1]);
  std::printf("(%zu bytes)\n", sink);
  std::printf("parse %.3f\n", total[0][0] / total[0][1]);
  std::printf("parse_print %.3f\n", total[1][0] / total[1][1]);
  std::printf("ratio %.3f\n", total[1][0] / total[1][1]);
  return 0;
}
