// A name server that does not answer, as a laptop's does when its network goes: the look-ups of
// chosen names (".test" names, which nothing else resolves) wait a while and then fail, through
// the stand-in for the system's look-up (support/name_stand_in.h). What waits is only what needs
// the answer: a registration attempt looks its registrar up once and says it was not found
// within that look-up's time; the engine's commands for a call in progress are carried out at
// once meanwhile; a call to a domain that is not found says so (the engine's 703 with the name),
// and a call still waiting for its look-up ends at once when the user cancels it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "sip/raw_sip_peer.h"
#include "support/name_stand_in.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using siptest::RawSipPeer;
using talvox::test::NameStandIn;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stand-in answers this program's own look-ups: it is in place before the engine's first.
const bool kStandInLoaded = NameStandIn::LoadIntoThisProgram();

constexpr int kLookUpMs = 1500;  // how long a silent name server takes to fail one look-up

long long Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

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

class SilentNameServer : public EngineFixture {
protected:
  void SetUp() override {
    ASSERT_TRUE(kStandInLoaded && NameStandIn::IsLoaded())
        << "the stand-in for the name look-ups could not be loaded";
    EngineFixture::SetUp();
    names_.Clear();
  }
  // The disconnected states the window heard of, each as its reason, SIP code and text.
  std::vector<std::string> CallEnds() {
    std::vector<std::string> ends;
    for (const std::string& e : window_.Events("GuiCallStateMessage ")) {
      // Class, token, state, remote party, reason, SIP code and text, one blank apart (the
      // remote party and the text may be empty).
      std::vector<std::string> fields;
      size_t from = 0;
      while (fields.size() < 6 && from != std::string::npos) {
        const size_t to = e.find(' ', from);
        fields.push_back(e.substr(from, to == std::string::npos ? to : to - from));
        from = to == std::string::npos ? to : to + 1;
      }
      const std::string text = from == std::string::npos ? "" : e.substr(from);
      if (fields.size() == 6 && fields[2] == std::to_string(MyOpalManager::CallDisconnected))
        ends.push_back(fields[4] + " " + fields[5] + (text.empty() ? "" : " " + text));
    }
    return ends;
  }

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
    const long long took = Since(start);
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
  EXPECT_TRUE(WaitForEngine(Engine(), 100ms)) << "the commands waited for the look-up";
  EXPECT_TRUE(WaitUntil([&] { return far->Count(SIP_PDU::Method_INFO) == 1; }, 1000ms));
  EXPECT_TRUE(WaitUntil([&] { return far->Count(SIP_PDU::Method_BYE) == 1; }, 1000ms));
  EXPECT_LT(Since(start), kLookUpMs) << "the keys and the BYE left only after the look-up";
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
    const long long took = Since(start);
    EXPECT_LT(took, row.within) << "the call ended after " << took << " ms";
    EXPECT_EQ(CallEnds(), std::vector<std::string>{row.end});
    EXPECT_EQ(window_.Count("GuiErrorMessage"), 0u) << "no failure of the number";
    EXPECT_EQ(names_.LookUps(row.domain), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
  }
}

}  // namespace
