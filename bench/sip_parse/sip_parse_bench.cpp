// Parse-and-print cost per SIP message for a small corpus of typical messages, side by side with
// libosip2 on the same bytes. Each side parses the message and prints it back to bytes (libosip2
// is told to rebuild its text rather than hand back the received buffer). The best of several
// rounds counts for each side. The last line is "ratio <ours divided by libosip2>".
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

// Nanoseconds per parse+print, best of the rounds.
template <typename F>
double Measure(F&& once, int iterations, int rounds) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i)
      once();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
    best = std::min(best, ns);
  }
  return best;
}

size_t sink = 0;

bool OursOnce(const std::string& text) {
  SIP_PDU pdu;
  if (!pdu.Parse(text.data(), text.size()))
    return false;
  std::string out;
  pdu.Build(out);
  sink += out.size();
  return true;
}

bool OsipOnce(const std::string& text) {
  osip_message_t* msg = nullptr;
  if (osip_message_init(&msg) != 0)
    return false;
  bool ok = osip_message_parse(msg, text.data(), text.size()) == 0;
  if (ok) {
    osip_message_force_update(msg);
    char* out = nullptr;
    size_t length = 0;
    ok = osip_message_to_str(msg, &out, &length) == 0;
    sink += length;
    osip_free(out);
  }
  osip_message_free(msg);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const int rounds = 5;
  parser_init();

  std::vector<Sample> corpus = Corpus();
  double oursTotal = 0, osipTotal = 0;
  std::printf("%-24s %12s %12s %8s\n", "message", "ours ns", "libosip2 ns", "ratio");
  for (const Sample& s : corpus) {
    if (!OursOnce(s.text) || !OsipOnce(s.text)) {
      std::printf("%s: a parser refused the message\n", s.name);
      return 1;
    }
    double ours = Measure([&] { OursOnce(s.text); }, iterations, rounds);
    double osip = Measure([&] { OsipOnce(s.text); }, iterations, rounds);
    oursTotal += ours;
    osipTotal += osip;
    std::printf("%-24s %12.0f %12.0f %8.2f\n", s.name, ours, osip, ours / osip);
  }
  std::printf("%-24s %12.0f %12.0f\n", "corpus (sum per message)", oursTotal, osipTotal);
  std::printf("(%zu bytes printed)\n", sink);
  std::printf("ratio %.3f\n", oursTotal / osipTotal);
  return 0;
}
