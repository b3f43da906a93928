// A call leg in a dialogue, given what a far end may send: a canned INVITE and its ACK set up a
// fresh leg for every input (answered by a test party), then up to 8 messages of the input reach
// the endpoint as if read from the network, each carrying the leg's Call-ID and, as its flag
// byte says, the dialogue's tags. Once they are handled the call is cleared with the process
// clock moved past every time-out; nothing of the leg may remain.
//
// Input: messages separated by a line "--"; the first byte of each is its flag byte (bit 0: To
// tag ours, bit 1: From tag the far end's), the rest its text.
//
// Outgoing mode, for an input that starts with the line "@out": the leg places a call instead
// (with outbound proxy credentials, so challenges are answered) and the messages are responses
// to its newest INVITE, given that INVITE's Via, From, Call-ID and CSeq (and, flag bit 0, a To
// tag of the far end): provisional answers, challenges, redirections, failures.
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ptlib/ptime.h"
#include "sip/call_party.h"

// Host names in fuzzed messages are never looked up: a lookup would wait on whatever name servers
// the machine has (slowing every input that names a host), and glibc's per-thread resolver state
// shows up in leak checks. Every address the harness itself uses is a literal one.
extern "C" int getaddrinfo(const char*, const char*, const addrinfo*, addrinfo**) {
  return EAI_NONAME;
}

namespace {

std::atomic<int> g_legs{0};

// Counts a leg from before its construction to after the whole of it is destroyed: the first
// base is made first and destroyed last, so a leg whose release thread is still in the call
// leg's or the connection's destructor (its timers, its streams) still counts. The process
// must not end under such a thread.
struct LegCount {
  LegCount() { ++g_legs; }
  ~LegCount() { --g_legs; }
  LegCount(const LegCount&) = delete;
  LegCount& operator=(const LegCount&) = delete;
};

class FuzzLeg : private LegCount, public SIPConnection {
public:
  FuzzLeg(OpalCall& call, SIPEndPoint& ep, const PString& token, const SIPURL& to,
          OpalTransport* transport)
      : SIPConnection(call, ep, token, to, transport) {}
};

struct World {
  OpalManager manager;
  siptest::TestPartyEndPoint* party;
  siptest::CallLegEndPoint* endpoint;
  PSafePtr<OpalTransport> transport;
  World() {
    PClock::SetManual(true);
    manager.AddRouteEntry("sip:.* = t:<da>");
    manager.AddRouteEntry("t:.* = sip:<da>");
    party = new siptest::TestPartyEndPoint(manager, siptest::FormatList({"G.711-uLaw-64k"}));
    party->answerMode = siptest::TestPartyEndPoint::Answer;
    endpoint = new siptest::CallLegEndPoint(manager);
    endpoint->makeLeg = [this](OpalCall& call, const PString& token, const SIPURL& destination,
                               OpalTransport* transport) -> SIPConnection* {
      return new FuzzLeg(call, *endpoint, token, destination, transport);
    };
    endpoint->StartListener(OpalTransportAddress("udp$127.0.0.1", 0));
    // Answers go to a port nobody reads.
    transport = endpoint->CreateTransport(OpalTransportAddress("udp$127.0.0.1:9"), FALSE);
  }
};

World& TheWorld() {
  static World* world = new World;  // lives for the whole run
  return *world;
}

bool Until(const std::function<bool()>& cond, bool moveClock = false) {
  for (int i = 0; i < 4000; ++i) {
    if (cond())
      return true;
    if (moveClock)
      PClock::Advance(PTimeInterval(250));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return cond();
}

PSafePtr<SIP_PDU> Parsed(const std::string& text) {
  auto* pdu = new SIP_PDU;
  PSafePtr<SIP_PDU> ptr(pdu, PSafeReference);
  pdu->safeAutoDelete = TRUE;
  if (!pdu->Parse(text.data(), text.size()))
    return PSafePtr<SIP_PDU>();
  pdu->SetReceivedLocalAddress(TheWorld().transport->GetLocalAddress());
  return ptr;
}

std::string Canned(const std::string& method, const std::string& callID, const std::string& to,
                   const std::string& body) {
  return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK" +
         callID + method + "\r\nFrom: <sip:bob@127.0.0.1:9>;tag=bobtag\r\nTo: " + to +
         "\r\nCall-ID: " + callID + "\r\nCSeq: 1 " + method +
         "\r\nContact: <sip:bob@127.0.0.1:9>\r\n" +
         (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

namespace {

std::vector<std::string> Split(const std::string& input) {
  std::vector<std::string> parts;
  for (size_t start = 0; parts.size() < 8 && start <= input.size();) {
    size_t sep = input.find("\n--\n", start);
    parts.push_back(
        input.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos)
      break;
    start = sep + 4;
  }
  return parts;
}

// Clears every call with the clock moved past every time-out: nothing may remain.
void ClearAndCheck(World& w) {
  w.manager.ClearAllCalls(OpalConnection::EndedByLocalUser, FALSE);
  if (!Until(
          [&] {
            return w.endpoint->GetConnectionCount() == 0 && w.party->GetConnectionCount() == 0 &&
                   w.manager.GetActiveCallCount() == 0 && g_legs.load() == 0;
          },
          true))
    std::abort();
}

// The newest INVITE of any leg of the endpoint (a redirection replaces the leg).
PSafePtr<SIPTransaction> NewestInvite(World& w) {
  PStringArray tokens = w.endpoint->GetAllConnections();
  for (PINDEX i = tokens.GetSize(); i > 0; --i) {
    PSafePtr<SIPConnection> leg = PSafePtrCast<OpalConnection, SIPConnection>(
        w.endpoint->GetConnectionWithLock(tokens[i - 1], PSafeReference));
    if (!leg.IsNULL() && leg->GetPhase() < OpalConnection::ReleasingPhase) {
      PSafePtr<SIPTransaction> invite = leg->GetLastInvitation();
      if (!invite.IsNULL())
        return invite;
    }
  }
  return PSafePtr<SIPTransaction>();
}

void Outgoing(World& w, const std::string& input) {
  w.endpoint->SetProxy(SIPURL("sip:alice:secret@127.0.0.1:9"));
  PString token;
  if (!w.manager.SetUpCall("t:alice", "sip:bob@127.0.0.1:9", token))
    return;
  for (const std::string& part : Split(input)) {
    PSafePtr<SIPTransaction> invite;
    if (!Until([&] { return !(invite = NewestInvite(w)).IsNULL(); }))
      break;
    if (part.empty())
      continue;
    PSafePtr<SIP_PDU> pdu = Parsed(part.substr(1));
    if (pdu.IsNULL() || pdu->GetMethod() != SIP_PDU::NumMethods)
      continue;
    SIPMIMEInfo& mime = pdu->GetMIME();
    const SIPMIMEInfo& sent = invite->GetMIME();
    mime.SetVia(sent.GetVia());
    mime.SetFrom(sent.GetFrom());
    mime.SetCallID(sent.GetCallID());
    mime.SetCSeq(sent.GetCSeq());
    mime.SetTo(sent.GetTo() + ((part[0] & 1) ? ";tag=callee" : ""));
    w.endpoint->OnReceivedPDU(*w.transport, pdu);
  }
  ClearAndCheck(w);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192)
    return 0;
  World& w = TheWorld();
  static const std::string kOutgoing = "@out\n";
  std::string whole(reinterpret_cast<const char*>(data), size);
  if (whole.compare(0, kOutgoing.size(), kOutgoing) == 0) {
    Outgoing(w, whole.substr(kOutgoing.size()));
    return 0;
  }
  w.endpoint->SetProxy(SIPURL());
  static int n = 0;
  const std::string callID = "fuzz-" + std::to_string(++n);
  const std::string offer =
      "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 9 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";

  PSafePtr<SIP_PDU> invite = Parsed(Canned("INVITE", callID, "<sip:alice@127.0.0.1>", offer));
  w.endpoint->OnReceivedPDU(*w.transport, invite);
  PSafePtr<SIPConnection> leg;
  if (!Until([&] {
        PSafePtr<OpalConnection> c = w.endpoint->GetConnectionWithLock(callID, PSafeReference);
        leg = PSafePtrCast<OpalConnection, SIPConnection>(c);
        return !leg.IsNULL() && leg->IsAckAwaited();
      }))
    std::abort();
  const std::string ourTo = "<sip:alice@127.0.0.1>;tag=" + leg->GetTag().str();
  w.endpoint->OnReceivedPDU(*w.transport, Parsed(Canned("ACK", callID, ourTo, "")));
  if (!Until([&] { return !leg->IsAckAwaited(); }))
    std::abort();

  // The messages of the input.
  for (const std::string& part : Split(whole)) {
    if (part.empty())
      continue;
    PSafePtr<SIP_PDU> pdu = Parsed(part.substr(1));
    if (pdu.IsNULL())
      continue;
    SIPMIMEInfo& mime = pdu->GetMIME();
    mime.SetCallID(callID);
    if (part[0] & 1)
      mime.SetTo(ourTo);
    if (part[0] & 2)
      mime.SetFrom("<sip:bob@127.0.0.1:9>;tag=bobtag");
    w.endpoint->OnReceivedPDU(*w.transport, pdu);
  }
  Until([&] { return leg->GetQueuedPDUCount() == 0; });

  leg = nullptr;
  ClearAndCheck(w);
  return 0;
}
