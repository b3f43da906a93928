// A name server that does not answer, as a laptop's does when its network goes: the look-ups of
// chosen names (".test" names, which nothing else resolves) wait a while and then fail, through
// the stand-in for the system's look-up (support/name_stand_in.h). What waits is only what needs
// the answer: a registration attempt looks its registrar up once and says it was not found
// within that look-up's time; the engine's commands for a call in progress are carried out at
// once meanwhile; a call to a domain that is not found says so (the engine's 703 with the name),
// and a call still waiting for its look-up ends at once when the user cancels it. A STUN server
// given by name, or slow to answer, holds up only the messages that carry its answer, never the
// engine's commands. A far end named by a name in its Contact gets the requests of its call at
// the address its dialogue found for that name, for the call's whole life (a request unanswered
// there has the name asked anew in the background); a request that must wait for the name leaves
// from the look-up thread, and the exit waits for no look-up; a name never found still has the
// call's ACK and BYE reach the far end, where its answer came from. A call from the registrar is
// answered automatically by the address its registration found.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "ptlib/resolver.h"
#include "sip/raw_sip_peer.h"
#include "support/fake_stun_server.h"
#include "support/name_stand_in.h"
#include "support/timer_pace.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using siptest::RawSipPeer;
using talvox::test::MsSince;
using talvox::test::NameStandIn;
using talvox::test::TimerPace;
using talvox::test::TraceCapture;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stand-in answers this program's own look-ups: it is in place before the engine's first.
const bool kStandInLoaded = NameStandIn::LoadIntoThisProgram();

constexpr int kLookUpMs = 1500;  // how long a silent name server takes to fail one look-up
// How long a command may take and still not have waited for a look-up: far below one look-up's
// time, with room for a machine loaded beside a sanitizer build (the commands' 100 ms is
// measured on the desk, not here).
constexpr std::chrono::milliseconds kAtOnce(kLookUpMs / 3);

// A far end that answers a call at once and every request in it.
std::unique_ptr<RawSipPeer> AnsweringPeer() {
  return std::make_unique<RawSipPeer>([](RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
    switch (pdu.GetMethod()) {
      case SIP_PDU::Method_INVITE: {
        SIP_PDU ok(pdu, 200);
        ok.GetMIME().SetTo(pdu.GetMIME().GetTo() + ";tag=far");
        ok.GetMIME().SetContact("<sip:far@127.0.0.1:" + PString(peer.Port()) + ">");
        ok.GetMIME().SetContentType("application/sdp");
        ok.SetEntityBody("v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                         "t=0 0\r\nm=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
        peer.SendTo(from, ok.Build().str());
        break;
      }
      case SIP_PDU::Method_INFO:
      case SIP_PDU::Method_BYE: peer.Answer(pdu, from, 200); break;
      default: break;
    }
  });
}

// A description of the far end's whose connection line names `host`, its audio on `port` (in
// the direction `direction` when one is given).
std::string Description(const std::string& host, WORD port, unsigned version = 1,
                        const std::string& direction = std::string()) {
  return "v=0\r\no=far 1 " + std::to_string(version) + " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " +
         host + "\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" +
         (direction.empty() ? "" : "a=" + direction + "\r\n");
}

// A far end that answers a call at once with a Contact naming it by `name` and a description
// naming its media's host by `media` (its audio on `mediaPort`), and every request in it but the
// first `unansweredKeys` INFO datagrams (one: a retransmission follows the first key's first
// copy).
std::unique_ptr<RawSipPeer> NamedPeer(const std::string& name, size_t unansweredKeys = 0,
                                      const std::string& media = "127.0.0.1",
                                      WORD mediaPort = 41000) {
  return std::make_unique<RawSipPeer>(
      [name, unansweredKeys, media, mediaPort](RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
        switch (pdu.GetMethod()) {
          case SIP_PDU::Method_INVITE: {
            SIP_PDU ok(pdu, 200);
            ok.GetMIME().SetTo(pdu.GetMIME().GetTo() + ";tag=far");
            ok.GetMIME().SetContact("<sip:far@" + PString(name.c_str()) + ":" +
                                    PString(peer.Port()) + ">");
            ok.GetMIME().SetContentType("application/sdp");
            ok.SetEntityBody(Description(media, mediaPort));
            peer.SendTo(from, ok.Build().str());
            break;
          }
          case SIP_PDU::Method_INFO:
            if (peer.Count(SIP_PDU::Method_INFO) > unansweredKeys)
              peer.Answer(pdu, from, 200);
            break;
          case SIP_PDU::Method_BYE: peer.Answer(pdu, from, 200); break;
          default: break;
        }
      });
}

// A request of a far end ("Bob") that calls the engine's listener at `listenPort`: in the dialogue
// of `callID` once the engine's To tag is given, with a description when one is given.
std::string CallerRequest(const std::string& method, unsigned cseq, const RawSipPeer& caller,
                          WORD listenPort, const std::string& callID,
                          const std::string& toTag = std::string(),
                          const std::string& sdp = std::string()) {
  const std::string uri = "sip:alice@127.0.0.1:" + std::to_string(listenPort);
  const std::string me = caller.HostPort().str();
  std::string text = method + " " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK" +
                     callID + "-" + std::to_string(cseq) + method + ";rport\r\n";
  text += "From: \"Bob\" <sip:bob@" + me + ">;tag=bobtag\r\nTo: <" + uri + ">" +
          (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callID +
          "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:bob@" + me +
          ">\r\nMax-Forwards: 70\r\n";
  if (!sdp.empty())
    text += "Content-Type: application/sdp\r\n";
  return text + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The engine's To tag in its 200 to the caller's INVITE of CSeq `cseq`; empty before that came.
std::string AnswerTag(RawSipPeer& caller, unsigned cseq) {
  for (const SIP_PDU& pdu : caller.Messages(SIP_PDU::NumMethods)) {
    const SIPMIMEInfo& mime = pdu.GetMIME();
    if (pdu.GetStatusCode() != SIP_PDU::Successful_OK || mime.GetCSeqIndex() != cseq ||
        mime.GetCSeq().Find("INVITE") == P_MAX_INDEX)
      continue;
    const PString to = mime.GetTo();
    const PINDEX at = to.Find(";tag=");
    if (at != P_MAX_INDEX)
      return to.Mid(at + 5).str();
  }
  return std::string();
}

// A registrar that takes every REGISTER.
std::unique_ptr<RawSipPeer> AcceptingRegistrar() {
  return std::make_unique<RawSipPeer>([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMethod() == SIP_PDU::Method_REGISTER)
      peer.Answer(request, port, 200,
                  "Contact: " + request.GetMIME().GetContact().str() + ";expires=60\r\n");
  });
}

// When the far end got the first request of the method (the steady clock's start when none).
Clock::time_point FirstArrival(RawSipPeer& peer, int method) {
  const std::vector<RawSipPeer::Arrival> arrivals = peer.Arrivals(method);
  return arrivals.empty() ? Clock::time_point() : arrivals.front().when;
}

class SilentNameServer : public EngineFixture {
protected:
  void SetUp() override {
    ASSERT_TRUE(kStandInLoaded && NameStandIn::IsLoaded())
        << "the stand-in for the name look-ups could not be loaded";
    EngineFixture::SetUp();
    names_.Clear();
    PNameResolver::Instance().ForgetAll();  // the answers an earlier test (or repeat) kept
  }
  std::vector<std::string> CallEnds() { return window_.CallEnds(); }

  NameStandIn& names_ = NameStandIn::InThisProgram();
};

// Each attempt looks the registrar up once and reports the name not found (703) as soon as that
// look-up has failed; the next attempt asks again.
TEST_F(SilentNameServer, EachRegistrationAttemptLooksItsRegistrarUpOnce) {
  const std::string registrar = "registrar.silent.test";
  names_.Silent(registrar, kLookUpMs);
  Initialize();
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    window_.Flush();
    window_.Clear();
    const Clock::time_point start = Clock::now();
    Post(new SIPRegisterMsg(registrar.c_str(), "alice", "alice", "pw", "", 0));
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> states = window_.RegistrationStates();
      return !states.empty() && states.back() == "0/703";
    }));
    const long long took = MsSince(start);
    EXPECT_LT(took, 2 * kLookUpMs) << "the failure came after " << took << " ms";
    EXPECT_EQ(names_.LookUps(registrar), attempt);
  }
}

// While a registration waits for its registrar's look-up, the keys and the hang-up of a call in
// progress are carried out at once.
TEST_F(SilentNameServer, ACallsCommandsDoNotWaitForARegistrationsLookUp) {
  SetInt("SIP", "DTMFInputType", 1);  // keys as INFO requests, which the far end counts
  const std::string registrar = "registrar2.silent.test";
  names_.Silent(registrar, 3 * kLookUpMs);
  Initialize();
  std::unique_ptr<RawSipPeer> far = AnsweringPeer();
  Command(CallMsg::MakeCall, "123@" + far->HostPort());
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected)) << ::testing::PrintToString(States());

  Post(new SIPRegisterMsg(registrar.c_str(), "alice", "alice", "pw", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(registrar) == 1; }));
  const Clock::time_point start = Clock::now();
  Post(new SendDTMFMsg('5'));
  Post(new CallMsg(CallMsg::HangupCall, PString()));
  EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the commands waited for the look-up";
  EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_INFO) == 1; }, 1000ms));
  EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_BYE) == 1; }, 1000ms));
  EXPECT_LT(MsSince(start), kLookUpMs) << "the keys and the BYE left only after the look-up";
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
}

// A call whose domain has to be looked up: not found, it says so with the name; cancelled while
// it waits for the look-up, it ends at once as cancelled (no code), and nothing is sent.
TEST_F(SilentNameServer, ACallToADomainNotFoundSaysSoAndOneWaitingForItEndsOnCancel) {
  const struct Row {
    const char* name;
    const char* domain;
    bool cancel;
    long long within;  // ms from the call (or its cancel) to its end
    const char* end;   // reason, SIP code and text of the disconnected state
  } rows[] = {
      {"not found", "partner.silent.test", false, 2 * kLookUpMs, "19 703 partner.silent.test"},
      {"cancelled", "other.silent.test", true, kLookUpMs / 3, "0 0"},
  };
  Initialize();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    names_.Silent(row.domain, kLookUpMs);
    window_.Flush();
    window_.Clear();
    Clock::time_point start = Clock::now();
    Post(new CallMsg(CallMsg::MakeCall, PString("carol@") + row.domain));
    if (row.cancel) {
      ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(row.domain) == 1; }));
      start = Clock::now();
      Post(new CallMsg(CallMsg::HangupCall, PString()));
    }
    ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected))
        << ::testing::PrintToString(States());
    const long long took = MsSince(start);
    EXPECT_LT(took, row.within) << "the call ended after " << took << " ms";
    EXPECT_EQ(CallEnds(), std::vector<std::string>{row.end});
    EXPECT_EQ(window_.Count("GuiErrorMessage"), 0u) << "no failure of the number";
    EXPECT_EQ(names_.LookUps(row.domain), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
  }
}

// The registrar's address in the test below: a loopback address that its engine counts as
// outside, as a provider's is, so that its requests go through the NAT methods.
constexpr char kOutside[] = "127.0.0.3";

class OutsideRegistrarEngine : public MyOpalManager {
public:
  using MyOpalManager::MyOpalManager;
  BOOL IsLocalAddress(const PIPSocket::Address& ip) const override {
    return ip != PIPSocket::Address(kOutside) && MyOpalManager::IsLocalAddress(ip);
  }
};

// The STUN server is given by name while a call is in progress, and a registration to an
// outside registrar follows: its keys and hang-up are carried out at once while the server's name
// is looked up. The REGISTER waits for the STUN answer: with the name found late it carries the
// address the STUN server maps to; with the name not found it leaves once the look-up has
// failed, with the local address. One look-up serves both the setting and the registration.
TEST_F(SilentNameServer, AStunServersLookUpHoldsUpOnlyTheRequestThatCarriesItsAnswer) {
  const struct Row {
    const char* name;
    const char* server;  // the STUN server's name
    bool found;          // after the look-up's time; else not found then
    const char* contact;
  } rows[] = {
      {"found late", "stun-late.silent.test", true, talvox::test::kMappedIP},
      {"not found", "stun-gone.silent.test", false, "127.0.0.1"},
  };
  SetInt("SIP", "DTMFInputType", 1);  // keys as INFO requests, which the far end counts
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    talvox::test::FakeStunServer stun;
    ASSERT_TRUE(stun.Ok());
    talvox::test::NatModel nat;
    nat.mapping = talvox::test::NatModel::Fixed;
    stun.SetModel(nat);
    if (row.found)
      names_.Answer(row.server, "127.0.0.1", kLookUpMs);
    else
      names_.Silent(row.server, kLookUpMs);
    RawSipPeer registrar(
        [](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
          peer.Answer(request, port, 200,
                      "Contact: " + request.GetMIME().GetContact().str() + ";expires=60\r\n");
        },
        kOutside);

    EngineUnderTest engine;
    engine.engine_ = std::make_unique<OutsideRegistrarEngine>(&engine.window_.Bridge());
    engine.Initialize();
    std::unique_ptr<RawSipPeer> far = AnsweringPeer();
    engine.Command(CallMsg::MakeCall, "123@" + far->HostPort());
    ASSERT_TRUE(engine.WaitForState(MyOpalManager::CallConnected));

    engine.Post(new SIPSetStunMsg(PString(row.server) + ":" + PString(stun.Port())));
    engine.Post(new SIPRegisterMsg(registrar.HostPort(), "alice", "alice", "pw", "", 0));
    ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(row.server) == 1; }));
    const Clock::time_point start = Clock::now();
    engine.Post(new SendDTMFMsg('5'));
    engine.Post(new CallMsg(CallMsg::HangupCall, PString()));
    EXPECT_TRUE(WaitForEngine(engine.Engine(), kAtOnce)) << "the commands waited for the look-up";
    EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_INFO) == 1; }, 1000ms));
    EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_BYE) == 1; }, 1000ms));
    EXPECT_LT(MsSince(start), kLookUpMs) << "the keys and the BYE left only after the look-up";

    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> states = engine.window_.RegistrationStates();
      return !states.empty() && states.back() == "3/200";
    })) << ::testing::PrintToString(engine.window_.RegistrationStates());
    const std::vector<SIP_PDU> registers = registrar.DistinctRequests(SIP_PDU::Method_REGISTER);
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(SIPURL(registers[0].GetMIME().GetContact()).GetHostName(), PString(row.contact))
        << registers[0].GetMIME().GetContact();
    EXPECT_EQ(stun.Requests() > 0, row.found);
    EXPECT_EQ(names_.LookUps(row.server), 1u);
  }
}

// While a registration waits for its STUN server's name, which the name server does not answer,
// a new call is placed at once (its far end is on this machine, which no NAT method stands
// before) and the exit ends the engine without waiting for the look-up, whose late failure then
// finds nothing left to answer.
TEST_F(SilentNameServer, ACallAndTheExitDoNotWaitForAStunServersLookUp) {
  const std::string server = "stun-silent.silent.test";
  names_.Silent(server, 3 * kLookUpMs);
  talvox::test::FakeStunServer stun;
  ASSERT_TRUE(stun.Ok());
  RawSipPeer registrar(
      [](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
        peer.Answer(request, port, 200,
                    "Contact: " + request.GetMIME().GetContact().str() + ";expires=60\r\n");
      },
      kOutside);
  std::unique_ptr<RawSipPeer> far = AnsweringPeer();
  engine_ = std::make_unique<OutsideRegistrarEngine>(&window_.Bridge());
  Initialize();

  const Clock::time_point start = Clock::now();
  Post(new SIPSetStunMsg(PString(server) + ":" + PString(stun.Port())));
  Post(new SIPRegisterMsg(registrar.HostPort(), "alice", "alice", "pw", "", 0));
  EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "setting the STUN server waited for its look-up";
  ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(server) == 1; }));
  Post(new CallMsg(CallMsg::MakeCall, "123@" + far->HostPort()));
  EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the call waited for the look-up";
  EXPECT_TRUE(WaitForState(MyOpalManager::CallConnected, 1000ms))
      << ::testing::PrintToString(States());

  const Clock::time_point exit = Clock::now();
  Post(new UnInitializeMsg);
  ASSERT_TRUE(window_.WaitForCount("UnInitializeCompletedMessage", 1, 10000ms))
      << "the exit waited for the look-up";
  EXPECT_LT(MsSince(exit), kLookUpMs / 3) << "the exit took " << MsSince(exit) << " ms";
  EXPECT_LT(MsSince(start), kLookUpMs) << "all this took " << MsSince(start) << " ms";
  EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_BYE) == 1; }, 1000ms));
  EXPECT_EQ(registrar.Requests(SIP_PDU::Method_REGISTER), 0u) << "left without its STUN answer";
  EXPECT_EQ(stun.Requests(), 0);
  engine_.reset();
}

// A call from outside answered while the STUN server answers only every second request, so
// that each exchange waits a second for its first reply: the answer is carried out at once and
// the 200 leaves once the STUN exchanges of its media sockets are done, with the port the STUN
// server maps them to (40000; the address stays the loopback one, which is not translated).
TEST_F(SilentNameServer, AnsweringACallFromOutsideWaitsForTheStunServerOffTheEnginesThread) {
  talvox::test::FakeStunServer stun;
  ASSERT_TRUE(stun.Ok());
  talvox::test::NatModel nat;
  nat.mapping = talvox::test::NatModel::Fixed;
  nat.answerEvery = 2;
  stun.SetModel(nat);
  RawSipPeer caller(nullptr, kOutside);
  EngineUnderTest engine;
  engine.engine_ = std::make_unique<OutsideRegistrarEngine>(&engine.window_.Bridge());
  engine.Initialize();
  engine.Post(new SIPSetStunMsg("127.0.0.1:" + PString(stun.Port())));
  ASSERT_TRUE(WaitForEngine(engine.Engine()));
  const WORD listenPort = engine.ListenerPort();
  ASSERT_NE(listenPort, 0);

  const std::string uri = "sip:alice@127.0.0.1:" + std::to_string(listenPort);
  const std::string me = caller.HostPort().str();
  const std::string sdp = "v=0\r\no=bob 1 1 IN IP4 " + std::string(kOutside) +
                          "\r\ns=-\r\nc=IN IP4 " + kOutside +
                          "\r\nt=0 0\r\nm=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  caller.SendTo(listenPort, "INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me +
                                ";branch=z9hG4bKout-1;rport\r\nFrom: \"Bob\" <sip:bob@" + me +
                                ">;tag=bobtag\r\nTo: <" + uri +
                                ">\r\nCall-ID: out-1\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@" + me +
                                ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\n" +
                                "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  ASSERT_TRUE(engine.WaitForState(MyOpalManager::CallIncoming));

  const int requests = stun.Requests();
  engine.Post(new CallMsg(CallMsg::AnswerCall, PString()));
  EXPECT_TRUE(WaitForEngine(engine.Engine(), kAtOnce)) << "the answer waited for the STUN server";
  auto answer = [&] {
    for (const SIP_PDU& pdu : caller.Messages(SIP_PDU::NumMethods))
      if (pdu.GetStatusCode() == SIP_PDU::Successful_OK)
        return pdu.GetEntityBody().str();
    return std::string();
  };
  ASSERT_TRUE(WaitUntil([&] { return !answer().empty(); }, 20000ms));
  EXPECT_GT(stun.Requests(), requests);
  EXPECT_NE(answer().find("m=audio 40000 "), std::string::npos)
      << "the media port is not the one the STUN server maps to\n"
      << answer();
  engine.Post(new CallMsg(CallMsg::HangupCall, PString()));
  ASSERT_TRUE(engine.WaitForState(MyOpalManager::CallDisconnected));
}

// A far end whose Contact is a name: the requests of its call go to the address the dialogue
// found for that name when the call began, for the call's whole life. With the answer the
// resolver kept gone (as it is after five minutes) and the name server silent, a key's
// retransmission leaves on time without holding up the timer thread, and a second key and the
// hang-up leave at once from commands that return at once; the name is not looked up again.
TEST_F(SilentNameServer, ACallsRequestsGoWhereItsDialogueFoundItsFarEnd) {
  SetInt("SIP", "DTMFInputType", 1);  // keys as INFO requests
  // Time enough between a key's first copy and its retransmission to forget the name.
  SetInt("SIP", "RetryTimeoutMin", 1000);
  SetInt("SIP", "RetryTimeoutMax", 2000);
  SetInt("SIP", "NonInviteTimeout", 8000);
  const std::string name = "far.kept.test";
  names_.Answer(name, "127.0.0.1");
  Initialize();
  std::unique_ptr<RawSipPeer> far = NamedPeer(name, 1);
  Command(CallMsg::MakeCall, "123@" + far->HostPort());
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected)) << ::testing::PrintToString(States());
  ASSERT_TRUE(WaitUntil([&] { return far->Count(SIP_PDU::Method_ACK) >= 1; }));
  Post(new SendDTMFMsg('5'));
  ASSERT_TRUE(WaitUntil([&] { return far->Count(SIP_PDU::Method_INFO) == 1; }));

  PNameResolver::Instance().ForgetAll();
  names_.Silent(name, 3 * kLookUpMs);
  const TimerPace pace;
  EXPECT_TRUE(WaitUntil([&] { return far->Count(SIP_PDU::Method_INFO) == 2; }, 3000ms))
      << "the key was not sent again";
  // The second key goes once the first has its answer; a hang-up before that would forget it.
  const Clock::time_point start = Clock::now();
  Post(new SendDTMFMsg('6'));
  EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the key waited for the look-up";
  EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_INFO) == 2; }, 1000ms));
  Post(new CallMsg(CallMsg::HangupCall, PString()));
  EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the hang-up waited for the look-up";
  EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_BYE) == 1; }, 1000ms));
  EXPECT_LT(MsSince(start), kLookUpMs) << "the key and the BYE left only after the look-up";
  EXPECT_LT(pace.LongestMs(), kLookUpMs / 3) << "the timer thread waited for the look-up";
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  EXPECT_EQ(names_.LookUps(name), 1u);
}

// A key that gets no answer at the address the dialogue keeps has the far end's name looked up
// anew, in the background: the hang-up that follows returns at once, and its BYE leaves for the
// kept address while that look-up is still under way.
TEST_F(SilentNameServer, ARequestUnansweredWhereTheDialogueSendsHasTheNameAskedAnewMeanwhile) {
  SetInt("SIP", "DTMFInputType", 1);  // keys as INFO requests
  const std::string name = "far.moved.test";
  names_.Answer(name, "127.0.0.1");
  Initialize();
  std::unique_ptr<RawSipPeer> far = NamedPeer(name, SIZE_MAX);
  Command(CallMsg::MakeCall, "123@" + far->HostPort());
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected)) << ::testing::PrintToString(States());
  ASSERT_TRUE(WaitUntil([&] { return far->Count(SIP_PDU::Method_ACK) >= 1; }));

  names_.Silent(name, 3 * kLookUpMs);
  Post(new SendDTMFMsg('5'));
  EXPECT_TRUE(WaitUntil([&] { return names_.LookUps(name) == 2; }))
      << "the name was not asked anew once the key went unanswered";
  // Other calls and the registration may go by the same name: its answer stays meanwhile.
  PIPSocket::Address ip;
  EXPECT_TRUE(PNameResolver::Instance().Known(name, ip)) << "the kept answer was forgotten";
  const Clock::time_point start = Clock::now();
  Post(new CallMsg(CallMsg::HangupCall, PString()));
  EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the hang-up waited for the look-up";
  EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_BYE) == 1; }, 1000ms));
  EXPECT_LT(MsSince(start), kLookUpMs) << "the BYE waited for the look-up";
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
}

// The INVITE of a call to a far end named by a name, unanswered at the address found: the call
// fails, and nothing is asked anew. The INVITE leaves once per interface, and one of them failing
// says nothing of where the call goes; the answer kept for the name, which other calls and the
// registration go by, stays.
TEST_F(SilentNameServer, AnUnansweredInviteLeavesTheNamesAnswerAlone) {
  const std::string name = "far.unanswered.test";
  names_.Answer(name, "127.0.0.1");
  Initialize();
  RawSipPeer far;  // hears the INVITE, never answers
  Command(CallMsg::MakeCall, "123@" + name + ":" + std::to_string(far.Port()));
  ASSERT_TRUE(WaitUntil([&] { return far.Count(SIP_PDU::Method_INVITE) >= 1; }));
  names_.Silent(name, 3 * kLookUpMs);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected)) << ::testing::PrintToString(States());
  PIPSocket::Address ip;
  EXPECT_TRUE(PNameResolver::Instance().Known(name, ip)) << "the kept answer was forgotten";
  EXPECT_EQ(names_.LookUps(name), 1u);
}

// A call from outside whose offer names its media's host by a name: the call keeps the address
// found for its whole life, as it keeps its next hop's. With the resolver's answer gone (as it is
// after five minutes) and the name server silent, the far end's hold and resume name the same host
// again: nobody is asked, the media go back to the address at once on the resume, and the call
// goes on until it is hung up.
TEST_F(SilentNameServer, AHoldAndAResumeNamingTheCallsMediaHostAskNoOne) {
  const std::string host = "media.kept.test";
  names_.Answer(host, "127.0.0.1");
  Initialize();
  const WORD listenPort = ListenerPort();
  ASSERT_NE(listenPort, 0);
  siptest::UdpCounter media;
  RawSipPeer caller([](RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
    if (pdu.GetMethod() == SIP_PDU::Method_BYE)
      peer.Answer(pdu, from, 200);
  });
  const std::string callID = "call-media-kept";
  caller.SendTo(listenPort, CallerRequest("INVITE", 1, caller, listenPort, callID, "",
                                          Description(host, media.Port())));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallIncoming)) << ::testing::PrintToString(States());
  Post(new CallMsg(CallMsg::AnswerCall, PString()));
  ASSERT_TRUE(WaitUntil([&] { return !AnswerTag(caller, 1).empty(); })) << "no 200";
  const std::string tag = AnswerTag(caller, 1);
  caller.SendTo(listenPort, CallerRequest("ACK", 1, caller, listenPort, callID, tag));
  ASSERT_TRUE(WaitUntil([&] { return media.OwnCount() > 0; })) << "no media at the address found";

  PNameResolver::Instance().ForgetAll();
  names_.Silent(host, 3 * kLookUpMs);
  const struct Step {
    const char* name;
    const char* direction;
  } steps[] = {{"hold", "sendonly"}, {"resume", "sendrecv"}};
  unsigned cseq = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ++cseq;
    caller.SendTo(listenPort, CallerRequest("INVITE", cseq, caller, listenPort, callID, tag,
                                            Description(host, media.Port(), cseq, step.direction)));
    ASSERT_TRUE(WaitUntil([&] { return !AnswerTag(caller, cseq).empty(); })) << "no 200";
    caller.SendTo(listenPort, CallerRequest("ACK", cseq, caller, listenPort, callID, tag));
  }
  const unsigned before = media.OwnCount();
  EXPECT_TRUE(WaitUntil([&] { return media.OwnCount() >= before + 10; }))
      << "no media at the kept address after the resume";
  EXPECT_EQ(names_.LookUps(host), 1u);
  Command(CallMsg::HangupCall);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  EXPECT_EQ(CallEnds(), std::vector<std::string>{"0 0"}) << "not ended by the hang-up";
}

// A far end whose Contact, or whose answer's connection line, is a name the name server is slow
// to answer: the call connects at once. A Contact's name holds up the ACK of the answer and a key
// pressed meanwhile off every thread they would hold up (the key's command returns at once); they
// leave once the name is in, the ACK first. A media host's name holds up only the media, which go
// nowhere until the name is in and to the address found from then on. A name that is not found
// ends the call, saying so (the engine's 703 with the name), and with a BYE: for a Contact the
// ACK and the BYE reach the far end where its answer came from (the key that waited goes
// nowhere), for a media host the dialogue still reaches it.
TEST_F(SilentNameServer, ACallWaitsForItsFarEndsNamesOffTheSharedThreads) {
  const struct Row {
    const char* name;
    const char* named;  // the name looked up
    bool media;         // the connection line names it; else the Contact
    bool found;         // after the look-up's time; else not found then
  } rows[] = {
      {"Contact found late", "far-late.slow.test", false, true},
      {"Contact not found", "far-gone.slow.test", false, false},
      {"media host found late", "media-late.slow.test", true, true},
      {"media host not found", "media-gone.slow.test", true, false},
  };
  SetInt("SIP", "DTMFInputType", 1);  // keys as INFO requests
  Initialize();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.found)
      names_.Answer(row.named, "127.0.0.1", kLookUpMs);
    else
      names_.Silent(row.named, kLookUpMs);
    window_.Flush();
    window_.Clear();
    siptest::UdpCounter rtp;
    std::unique_ptr<RawSipPeer> far =
        row.media ? NamedPeer("127.0.0.1", 0, row.named, rtp.Port()) : NamedPeer(row.named);
    Post(new CallMsg(CallMsg::MakeCall, "123@" + far->HostPort()));
    ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(row.named) == 1; }));
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(WaitForState(MyOpalManager::CallConnected, 15000ms));
    EXPECT_LT(MsSince(start), kLookUpMs / 3) << "the answer was handled only after the look-up";
    Post(new SendDTMFMsg('5'));
    EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the key waited for the look-up";
    if (row.media) {
      EXPECT_LT(MsSince(start), kLookUpMs) << "the look-up had answered";
      EXPECT_EQ(rtp.OwnCount(), 0u) << "media went somewhere before the name was found";
    }
    if (row.found) {
      ASSERT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_INFO) == 1; }));
      // One ACK for each 200: the far end answers every copy of the INVITE, and on a loaded
      // machine the INVITE may go again before its first 200 is read.
      EXPECT_TRUE(WaitUntil([&] {
        return far->Count(SIP_PDU::Method_ACK) == far->Count(SIP_PDU::Method_INVITE);
      })) << far->Count(SIP_PDU::Method_ACK)
          << " ACKs for " << far->Count(SIP_PDU::Method_INVITE) << " answers";
      EXPECT_LE(FirstArrival(*far, SIP_PDU::Method_ACK), FirstArrival(*far, SIP_PDU::Method_INFO))
          << "the key left before the ACK";
      if (row.media) {
        EXPECT_TRUE(WaitUntil([&] { return rtp.OwnCount() > 0; }))
            << "no media at the address found";
      }
      Command(CallMsg::HangupCall);
      EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_BYE) == 1; }));
    } else {
      ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
      EXPECT_EQ(CallEnds(), std::vector<std::string>{"19 703 " + std::string(row.named)});
      if (row.media) {
        EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_BYE) == 1; }));
        EXPECT_EQ(rtp.OwnCount(), 0u);
      } else {
        EXPECT_TRUE(WaitUntil([&] { return far->Requests(SIP_PDU::Method_BYE) == 1; }));
        EXPECT_EQ(far->Requests(SIP_PDU::Method_ACK), 1u);
        EXPECT_LT(FirstArrival(*far, SIP_PDU::Method_ACK), FirstArrival(*far, SIP_PDU::Method_BYE));
        EXPECT_EQ(far->Arrivals(SIP_PDU::Method_INFO).size(), 0u);
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
    EXPECT_EQ(names_.LookUps(row.named), 1u);
  }
}

// A call from outside whose offer names its media's host (the connection line) by a name the name
// server is slow to answer, or does not answer: nothing is looked up while it rings, and the
// answer, a key and the hang-up are carried out at once. The media go nowhere until the name is
// found, and to the address found from then on; a name not found ends the call with the
// server-name sentence and a BYE. A re-INVITE that names an address meanwhile wins over the
// look-up's late answer, and the answer for a call hung up meanwhile is dropped.
TEST_F(SilentNameServer, ACallWhoseOfferNamesItsMediaHostIsAnsweredAtOnce) {
  const struct Row {
    const char* name;
    const char* host;
    int ms;         // how long its look-up takes
    bool found;     // then; else it is not found then
    bool reInvite;  // the far end names an address in a re-INVITE meanwhile
    bool hangUp;    // the user hangs up meanwhile
  } rows[] = {
      {"found late", "media-late.offer.test", kLookUpMs, true, false, false},
      {"not found", "media-gone.offer.test", kLookUpMs, false, false, false},
      {"an address named meanwhile", "media-moved.offer.test", 2 * kLookUpMs, true, true, false},
      {"hung up meanwhile", "media-silent.offer.test", 2 * kLookUpMs, false, false, true},
  };
  SetInt("SIP", "DTMFInputType", 1);  // keys as INFO requests, which the caller counts
  Initialize();
  TraceCapture trace(3);  // once the engine has set its own level
  const WORD listenPort = ListenerPort();
  ASSERT_NE(listenPort, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.found)
      names_.Answer(row.host, "127.0.0.1", row.ms);
    else
      names_.Silent(row.host, row.ms);
    window_.Flush();
    window_.Clear();
    siptest::UdpCounter media, moved;
    RawSipPeer caller([](RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
      if (pdu.GetMethod() == SIP_PDU::Method_INFO || pdu.GetMethod() == SIP_PDU::Method_BYE)
        peer.Answer(pdu, from, 200);
    });
    const std::string callID = std::string("call-") + row.host;
    caller.SendTo(listenPort, CallerRequest("INVITE", 1, caller, listenPort, callID, "",
                                            Description(row.host, media.Port())));
    ASSERT_TRUE(WaitForState(MyOpalManager::CallIncoming)) << ::testing::PrintToString(States());
    EXPECT_EQ(names_.LookUps(row.host), 0u) << "looked up while the call rang";

    const Clock::time_point start = Clock::now();
    Post(new CallMsg(CallMsg::AnswerCall, PString()));
    EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the answer waited for the look-up";
    ASSERT_TRUE(WaitUntil([&] { return !AnswerTag(caller, 1).empty(); })) << "no 200";
    const std::string tag = AnswerTag(caller, 1);
    caller.SendTo(listenPort, CallerRequest("ACK", 1, caller, listenPort, callID, tag));
    Post(new SendDTMFMsg('5'));
    EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the key waited for the look-up";
    EXPECT_TRUE(WaitUntil([&] { return caller.Requests(SIP_PDU::Method_INFO) == 1; }, 1000ms));
    EXPECT_EQ(names_.LookUps(row.host), 1u);
    EXPECT_LT(MsSince(start), kLookUpMs) << "the look-up had answered";
    EXPECT_EQ(media.OwnCount(), 0u) << "media went somewhere before the name was found";

    if (row.reInvite) {
      caller.SendTo(listenPort, CallerRequest("INVITE", 2, caller, listenPort, callID, tag,
                                              Description("127.0.0.1", moved.Port(), 2)));
      ASSERT_TRUE(WaitUntil([&] { return !AnswerTag(caller, 2).empty(); })) << "no 200";
      caller.SendTo(listenPort, CallerRequest("ACK", 2, caller, listenPort, callID, tag));
      EXPECT_TRUE(WaitUntil([&] { return moved.OwnCount() > 0; }))
          << "no media at the address the re-INVITE named";
      PIPSocket::Address ip;
      ASSERT_FALSE(PNameResolver::Instance().Known(row.host, ip))
          << "the look-up answered before the re-INVITE was handled";
      ASSERT_TRUE(WaitUntil([&] { return PNameResolver::Instance().Known(row.host, ip); }))
          << "the late answer did not come";
      // The answer is handed on as soon as it is kept: had it aimed the media, they would leave
      // the re-INVITE's address within these packets.
      const unsigned before = moved.OwnCount();
      EXPECT_TRUE(WaitUntil([&] { return moved.OwnCount() >= before + 10; }))
          << "the media left the address the re-INVITE named";
      EXPECT_EQ(media.OwnCount(), 0u) << "the late answer aimed the media at the offer's host";
    } else if (row.found) {
      EXPECT_TRUE(WaitUntil([&] { return media.OwnCount() > 0; }))
          << "no media at the address found";
    }

    if (row.hangUp) {
      const Clock::time_point hangUp = Clock::now();
      Post(new CallMsg(CallMsg::HangupCall, PString()));
      EXPECT_TRUE(WaitForEngine(Engine(), kAtOnce)) << "the hang-up waited for the look-up";
      EXPECT_TRUE(WaitUntil([&] { return caller.Requests(SIP_PDU::Method_BYE) == 1; }, 1000ms));
      EXPECT_LT(MsSince(hangUp), kLookUpMs) << "the BYE waited for the look-up";
      ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
      const std::string late = "The address of udp$" + std::string(row.host) + ":" +
                               std::to_string(media.Port()) + " came for";
      EXPECT_TRUE(WaitUntil([&] { return trace.Contains(late); }))
          << "the look-up's failure did not come";
      EXPECT_EQ(CallEnds(), std::vector<std::string>{"0 0"}) << "ended twice, or as not found";
    } else if (!row.found) {
      ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
      EXPECT_EQ(CallEnds(), std::vector<std::string>{"19 703 " + std::string(row.host)});
      EXPECT_TRUE(WaitUntil([&] { return caller.Requests(SIP_PDU::Method_BYE) == 1; }));
      EXPECT_EQ(media.OwnCount(), 0u);
    } else {
      Command(CallMsg::HangupCall);
      ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
    }
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
    EXPECT_EQ(names_.LookUps(row.host), 1u);
  }
}

// The exit during a call whose far end's Contact is a name, with the name server silent: whether
// the dialogue found the name when the call began (its BYE then leaves) or the look-up is still
// under way (the far end then gets no BYE: nothing knows where it is), the exit ends within its
// time and the unregistration leaves for the registrar, whose address the registration found.
TEST_F(SilentNameServer, TheExitDuringACallToANamedFarEndWaitsForNoLookUp) {
  const struct Row {
    const char* name;
    const char* contact;
    bool found;  // at the call's start; silent from the exit on either way
  } rows[] = {
      {"found at the start", "far-exit.kept.test", true},
      {"still looked up", "far-exit.silent.test", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.found)
      names_.Answer(row.contact, "127.0.0.1");
    else
      names_.Silent(row.contact, 3 * kLookUpMs);
    std::unique_ptr<RawSipPeer> registrar = AcceptingRegistrar();
    std::unique_ptr<RawSipPeer> far = NamedPeer(row.contact);
    EngineUnderTest engine;
    engine.Initialize();
    engine.Post(new SIPRegisterMsg(registrar->HostPort(), "alice", "alice", "pw", "", 0));
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> states = engine.window_.RegistrationStates();
      return !states.empty() && states.back() == "3/200";
    }));
    engine.Command(CallMsg::MakeCall, "123@" + far->HostPort());
    ASSERT_TRUE(engine.WaitForState(MyOpalManager::CallConnected));
    ASSERT_TRUE(WaitUntil([&] { return names_.LookUps(row.contact) == 1; }));
    if (row.found) {
      ASSERT_TRUE(WaitUntil([&] { return far->Count(SIP_PDU::Method_ACK) >= 1; }));
      PNameResolver::Instance().ForgetAll();
      names_.Silent(row.contact, 3 * kLookUpMs);
    }

    const Clock::time_point exit = Clock::now();
    engine.Post(new UnInitializeMsg);
    ASSERT_TRUE(engine.window_.WaitForCount("UnInitializeCompletedMessage", 1, 10000ms));
    EXPECT_LT(MsSince(exit), kLookUpMs) << "the exit took " << MsSince(exit) << " ms";
    const std::vector<SIP_PDU> registers = registrar->DistinctRequests(SIP_PDU::Method_REGISTER);
    ASSERT_EQ(registers.size(), 2u) << "no unregistration";
    EXPECT_EQ(registers[1].GetMIME().GetExpires(1), 0u);
    EXPECT_EQ(far->Requests(SIP_PDU::Method_BYE), row.found ? 1u : 0u);
    EXPECT_EQ(names_.LookUps(row.contact), 1u);
  }
}

// A call from the registrar in use, whose name's kept answer has gone and whose name server is
// silent: it is answered automatically at once, the registrar known by the address its
// registration found, and nothing is looked up.
TEST_F(SilentNameServer, ACallFromTheRegistrarIsAnsweredAutomaticallyWithoutALookUp) {
  const std::string name = "registrar.auto.test";
  names_.Answer(name, "127.0.0.1");
  std::unique_ptr<RawSipPeer> registrar = AcceptingRegistrar();
  SetAccount(PString(name.c_str()) + ":" + PString(registrar->Port()), "alice", "secret");
  SetInt("Main", "AutoAnswer", 1);
  Initialize();
  ASSERT_TRUE(
      WaitUntil([&] { return Engine().GetRegistrationState() == MyOpalManager::Registered; }));
  PNameResolver::Instance().ForgetAll();
  names_.Silent(name, 3 * kLookUpMs);
  window_.Flush();
  window_.Clear();

  const WORD listenPort = ListenerPort();
  const std::string uri = "sip:alice@127.0.0.1:" + std::to_string(listenPort);
  const std::string me = registrar->HostPort().str();
  const std::string sdp = "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                          "t=0 0\r\nm=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  const Clock::time_point start = Clock::now();
  registrar->SendTo(listenPort,
                    "INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me +
                        ";branch=z9hG4bKauto-1;rport\r\nFrom: \"Bob\" <sip:bob@" + me +
                        ">;tag=bobtag\r\nTo: <" + uri +
                        ">\r\nCall-ID: auto-1\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@" + me +
                        ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\n" +
                        "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected)) << ::testing::PrintToString(States());
  EXPECT_LT(MsSince(start), kLookUpMs / 3) << "answered only after the look-up";
  EXPECT_EQ(States().front(), MyOpalManager::CallConnected) << "it rang";
  EXPECT_EQ(names_.LookUps(name), 1u);
  Command(CallMsg::HangupCall);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
}

}  // namespace
