// Registration with fail-over and the re-register timer, against scripted registrars on
// loopback (one raw UDP peer per registrar). Rows give what the window sees, where the REGISTER
// requests went and the outbound proxy; the timer rows drive the process clock by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "sip/raw_sip_peer.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using siptest::RawSipPeer;
using talvox::test::ManualClock;
using talvox::test::TraceCapture;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;

// A registrar that answers every REGISTER with one status (0: never answers); with a gate, only
// once the gate is open (requests wait in the socket meanwhile).
std::unique_ptr<RawSipPeer> Registrar(int code, const std::atomic<bool>* gate = nullptr) {
  return std::make_unique<RawSipPeer>(
      [code, gate](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
        if (request.GetMethod() != SIP_PDU::Method_REGISTER || code == 0)
          return;
        while (gate != nullptr && !gate->load())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        peer.Answer(request, port, code, code == 200 ? "Expires: 60\r\n" : "");
      });
}

// "{A}", "{B}" and "{C}" in a text replaced by the registrars' addresses.
std::string Expand(std::string text, const std::vector<std::unique_ptr<RawSipPeer>>& peers) {
  for (size_t i = 0; i < peers.size(); ++i) {
    std::string mark = std::string("{") + char('A' + i) + "}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, mark.size(), peers[i]->HostPort().str());
  }
  return text;
}

class RegistrationTest : public EngineFixture {
protected:
  // An engine up without an account, its start-up reports cleared.
  void StartEngine() {
    Initialize();
    window_.Flush();
    window_.Clear();
  }
  void PostRegister(const PString& hosts, int port = 0, const PString& login = "alice") {
    Post(new SIPRegisterMsg(hosts, login, login, "pw", "", port));
  }
  // Ends the engine while the clock is still driven by hand: requests still pending run out
  // first, so that nothing is left waiting on a time that real time will not reach soon.
  void FinishUnder(ManualClock& clock) {
    Uninitialize();
    ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 120)));
    engine_.reset();
  }
  static size_t Registers(RawSipPeer& peer) { return peer.Requests(SIP_PDU::Method_REGISTER); }
};

TEST_F(RegistrationTest, FailOverThroughTheList) {
  struct Row {
    const char* name;
    const char* hosts;
    std::vector<int> answers;  // of registrars A, B, C
    std::vector<std::string> states;
    std::vector<size_t> registers;  // REGISTER requests at A, B, C
    const char* proxy;              // outbound proxy afterwards ("" none)
    bool secondReport = false;      // a second report about one registrar was ignored
  } rows[] = {
      {"third accepts", "{A};{B};{C}", {503, 403, 200}, {"1/200", "3/200"}, {1, 1, 1}, "{C}"},
      {"first accepts", "{A};{B}", {200, 200}, {"1/200", "3/200"}, {1, 0}, "{A}"},
      {"all refuse", "{A};{B}", {403, 403}, {"1/200", "0/403"}, {1, 1}, "{B}"},
      {"one host", "{A}", {404}, {"1/200", "0/404"}, {1}, ""},
      // No registrar address: nothing sent, and the window hears what is missing (702).
      {"separators only", ";;", {}, {"1/200", "0/702"}, {}, ""},
      {"blanks only", " ; ", {}, {"1/200", "0/702"}, {}, ""},
      {"blanks around hosts", " {A} ; {B} ", {503, 200}, {"1/200", "3/200"}, {1, 1}, "{B}"},
      // A name that does not resolve (RFC 2606 keeps .invalid unresolved) is told apart from a
      // registrar that cannot be reached.
      {"name not found", "nosuch.invalid", {}, {"1/200", "0/703"}, {}, ""},
      // A registrar that cannot be reached at all is reported twice by the SIP layer (no
      // transport, then the request not sent); the second report must not skip B.
      {"unreachable first",
       "255.255.255.255;{A};{B}",
       {200, 200},
       {"1/200", "3/200"},
       {1, 0},
       "{A}",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The registrars answer once the engine has sent and reported what it does at once.
    std::atomic<bool> gate{false};
    std::vector<std::unique_ptr<RawSipPeer>> peers;
    for (int code : row.answers)
      peers.push_back(Registrar(code, &gate));
    StartEngine();
    TraceCapture trace(3);
    PostRegister(Expand(row.hosts, peers));
    ASSERT_TRUE(WaitForEngine(Engine()));
    gate = true;
    EXPECT_EQ(States(row.states.size()), row.states);
    trace.Stop();
    EXPECT_EQ(trace.Contains("is not about the registrar in use"), row.secondReport)
        << trace.Text();
    for (size_t i = 0; i < peers.size(); ++i)
      EXPECT_EQ(Registers(*peers[i]), row.registers[i]) << "registrar " << char('A' + i);
    SIPURL proxy = Engine().GetSipEndPoint()->GetProxy();
    std::string proxyText = proxy.IsEmpty()
                                ? std::string()
                                : proxy.GetHostName().str() + ":" + std::to_string(proxy.GetPort());
    EXPECT_EQ(proxyText, Expand(row.proxy, peers));
    if (!proxy.IsEmpty()) {
      EXPECT_EQ(proxy.GetUserName(), "alice") << "the proxy gets the login";
    }
    engine_.reset();
  }
}

// A failure names the server the REGISTER went to (the window shows it in its sentence), which
// the registrar setting may name otherwise: the port setting replaces the entry's port, a list
// fails at its last registrar, and an outbound proxy takes the request.
TEST_F(RegistrationTest, FailureNamesTheServerTheRequestWentTo) {
  struct Row {
    const char* name;
    const char* hosts;
    bool portOfA;  // the registrar port setting is A's port
    bool proxyB;   // B is the outbound proxy
    std::vector<int> answers;
    const char* failure;
  } rows[] = {
      {"registrar", "{A}", false, false, {500}, "0 1 500 {A}"},
      {"port setting", "127.0.0.1:5999", true, false, {500}, "0 1 500 {A}"},
      {"last of a list", "{A};{B}", false, false, {500, 503}, "0 1 503 {B}"},
      {"outbound proxy", "127.0.0.1:5999", false, true, {0, 500}, "0 1 500 {B}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<RawSipPeer>> peers;
    for (int code : row.answers)
      peers.push_back(Registrar(code));
    StartEngine();
    if (row.proxyB)
      Engine().GetSipEndPoint()->SetProxy(peers[1]->HostPort(), "", "");
    PostRegister(Expand(row.hosts, peers), row.portOfA ? int(peers[0]->Port()) : 0);
    ASSERT_EQ(States(2).size(), 2u);
    std::vector<std::string> states = window_.Events("GuiRegistrationStateMessage ");
    EXPECT_EQ(states.back(), "GuiRegistrationStateMessage " + Expand(row.failure, peers));
    EXPECT_EQ(states.front(), "GuiRegistrationStateMessage 1 1 200") << "only failures name it";
    engine_.reset();
  }
}

// A single registrar leaves the outbound proxy alone: the requests keep going through the
// proxy that start-up set. The registrar port applies to the registrar named by the setting.
TEST_F(RegistrationTest, RegistrarPortRule) {
  std::unique_ptr<RawSipPeer> proxy = Registrar(200);
  StartEngine();
  Engine().GetSipEndPoint()->SetProxy(proxy->HostPort(), "", "");
  struct Row {
    const char* host;
    int port;
    const char* registeredAt;
  } rows[] = {
      {"127.0.0.9", 5070, "sip:alice@127.0.0.9:5070"},
      {"127.0.0.9:5070", 5060, "sip:alice@127.0.0.9"},
      {"127.0.0.9:5071", 0, "sip:alice@127.0.0.9:5071"},
      {"127.0.0.9:5072", 5072, "sip:alice@127.0.0.9:5072"},
      {"127.0.0.9:5080", 5073, "sip:alice@127.0.0.9:5073"},
      {"127.0.0.8", 5060, "sip:alice@127.0.0.8"},
      {"127.0.0.7:5060", 5060, "sip:alice@127.0.0.7:5060"},
  };
  size_t sent = 0;
  for (const Row& row : rows) {
    PostRegister(row.host, row.port);
    ASSERT_TRUE(WaitUntil([&] { return Registers(*proxy) == sent + 1; })) << row.host;
    SIP_PDU request = proxy->DistinctRequests(SIP_PDU::Method_REGISTER)[sent++];
    EXPECT_EQ(SIPURL(request.GetMIME().GetTo()).AsString(), row.registeredAt)
        << row.host << " port " << row.port;
  }
  EXPECT_EQ(Engine().GetSipEndPoint()->GetProxy().GetPort(), proxy->Port());
}

// Without a login nothing is sent; the window is told, and the state stays what it was.
TEST_F(RegistrationTest, EmptyLoginOnlyReports) {
  std::unique_ptr<RawSipPeer> registrar = Registrar(200);
  StartEngine();
  PostRegister(registrar->HostPort());
  ASSERT_EQ(States(2), (std::vector<std::string>{"1/200", "3/200"}));
  PostRegister(registrar->HostPort(), 0, "");
  EXPECT_EQ(States(3).back(), "0/701");
  EXPECT_EQ(Engine().GetRegistrationState(), MyOpalManager::Registered);
  EXPECT_EQ(Registers(*registrar), 1u);
}

TEST_F(RegistrationTest, RefusedCredentialsWaitHalfAnHour) {
  std::unique_ptr<RawSipPeer> a = Registrar(403), b = Registrar(403);
  StartEngine();
  ManualClock clock;
  PostRegister(a->HostPort() + ";" + b->HostPort());
  ASSERT_EQ(States(2), (std::vector<std::string>{"1/200", "0/403"}));
  EXPECT_EQ(Engine().GetReregisterTimerInterval(), PTimeInterval(0, 1800));

  TraceCapture trace(5);
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 1799)));
  ASSERT_TRUE(WaitForEngine(Engine()));
  EXPECT_EQ(trace.Count("New message: SipRegister("), 0u);
  EXPECT_EQ(Registers(*a), 1u);

  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 1)));
  ASSERT_TRUE(WaitForEngine(Engine()));
  EXPECT_EQ(trace.Count("New message: SipRegister("), 1u);
  EXPECT_EQ(States(4), (std::vector<std::string>{"1/200", "0/403", "1/200", "0/403"}));
  EXPECT_EQ(Registers(*a), 2u);
  EXPECT_EQ(Registers(*b), 2u);
  trace.Stop();
  FinishUnder(clock);
}

TEST_F(RegistrationTest, TickWhileRegisteringDoesNothing) {
  SetInt("SIP", "NonInviteTimeout", 3600000);  // the request stays pending across the tick
  std::unique_ptr<RawSipPeer> silent = Registrar(0);
  StartEngine();
  ManualClock clock;
  PostRegister(silent->HostPort());
  ASSERT_EQ(States(1), std::vector<std::string>{"1/200"});
  TraceCapture trace(5);
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, Engine().GetReregisterPeriod())));
  ASSERT_TRUE(WaitForEngine(Engine()));
  trace.Stop();
  EXPECT_EQ(trace.Count("New message: SipRegister("), 0u);
  EXPECT_EQ(window_.RegistrationStates(), std::vector<std::string>{"1/200"});
  FinishUnder(clock);
}

// With nothing in force the tick registers again, at the registrar port of the saved request.
TEST_F(RegistrationTest, TickWithNothingInForceKeepsTheRegistrarPort) {
  std::unique_ptr<RawSipPeer> registrar = Registrar(503);
  StartEngine();
  ManualClock clock;
  PostRegister("127.0.0.1", registrar->Port());
  ASSERT_EQ(States(2), (std::vector<std::string>{"1/200", "0/503"}));
  EXPECT_EQ(Engine().GetReregisterTimerInterval(), PTimeInterval(0, 30))
      << "sooner after a failure";

  TraceCapture trace(5);
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 30)));
  ASSERT_TRUE(WaitForEngine(Engine()));
  trace.Stop();
  EXPECT_EQ(trace.Count("New message: SipRegister('127.0.0.1', 'alice', 'alice', '****', '')"), 1u)
      << trace.Text();
  EXPECT_EQ(States(4), (std::vector<std::string>{"1/200", "0/503", "1/200", "0/503"}));
  EXPECT_EQ(Registers(*registrar), 2u);
  FinishUnder(clock);
}

// The user's unregistration holds until the user registers again.
TEST_F(RegistrationTest, UnregistrationHolds) {
  std::unique_ptr<RawSipPeer> registrar = Registrar(200);
  StartEngine();
  ManualClock clock;
  PostRegister(registrar->HostPort());
  ASSERT_EQ(States(2), (std::vector<std::string>{"1/200", "3/200"}));
  Post(new SIPUnRegisterMsg(registrar->HostPort(), "alice", 0));
  ASSERT_EQ(States(4), (std::vector<std::string>{"1/200", "3/200", "2/200", "0/200"}));
  EXPECT_EQ(registrar->DistinctRequests(SIP_PDU::Method_REGISTER).back().GetMIME().GetExpires(),
            0u);
  EXPECT_EQ(Engine().GetReregisterTimerInterval(), PTimeInterval(0));

  TraceCapture trace(5);
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 400)));
  ASSERT_TRUE(WaitForEngine(Engine()));
  trace.Stop();
  EXPECT_EQ(trace.Count("New message: SipRegister("), 0u);
  EXPECT_EQ(Registers(*registrar), 2u);

  // Registering again starts the timer again, also when the registrar refuses.
  std::unique_ptr<RawSipPeer> refusing = Registrar(503);
  PostRegister(refusing->HostPort());
  EXPECT_EQ(States(6).back(), "0/503");
  EXPECT_EQ(Engine().GetReregisterTimerInterval(), PTimeInterval(0, 30));
  FinishUnder(clock);
}

// After a failure the next try comes after 30 s, doubling with each failure in a row up to the
// period (360 s by default); a registration that succeeds starts the count again.
TEST_F(RegistrationTest, FailedRegistrationsAreTriedAgainSoonerAndBackOff) {
  struct Row {
    int failures;
    int period;
    int seconds;
  } rows[] = {{0, 360, 30},  {1, 360, 60},   {2, 360, 120}, {3, 360, 240}, {4, 360, 360},
              {9, 360, 360}, {40, 360, 360}, {0, 30, 30},   {2, 30, 30},   {0, 20, 20}};
  for (const Row& row : rows)
    EXPECT_EQ(RegistrationRetrySeconds(row.failures, row.period), row.seconds)
        << row.failures << " failures, period " << row.period;

  std::unique_ptr<RawSipPeer> silent = Registrar(503);
  StartEngine();
  ManualClock clock;
  PostRegister(silent->HostPort());
  ASSERT_EQ(States(2).back(), "0/503");
  std::vector<int> waits;
  for (size_t failures = 1; failures <= 5; ++failures) {
    const PTimeInterval wait = Engine().GetReregisterTimerInterval();
    waits.push_back(int(wait.GetSeconds()));
    ASSERT_TRUE(clock.AdvanceTimers(wait));
    ASSERT_TRUE(WaitForEngine(Engine()));
    ASSERT_EQ(States(2 * (failures + 1)).back(), "0/503");
  }
  EXPECT_EQ(waits, (std::vector<int>{30, 60, 120, 240, 360}));
  EXPECT_EQ(Registers(*silent), 6u);

  // Registered once: the next failure waits 30 s again.
  std::unique_ptr<RawSipPeer> accepting = Registrar(200);
  PostRegister(accepting->HostPort());
  ASSERT_EQ(States(14).back(), "3/200");
  EXPECT_EQ(Engine().GetReregisterTimerInterval(), PTimeInterval(0, 360));
  PostRegister(silent->HostPort());
  ASSERT_EQ(States(16).back(), "0/503");
  EXPECT_EQ(Engine().GetReregisterTimerInterval(), PTimeInterval(0, 30));
  FinishUnder(clock);
}

// Without a registrar address there is nothing to try again: the tick sends nothing.
TEST_F(RegistrationTest, NoRegistrarIsNotTriedAgain) {
  StartEngine();
  ManualClock clock;
  TraceCapture trace(5);
  PostRegister("");
  ASSERT_EQ(States(2), (std::vector<std::string>{"1/200", "0/702"}));
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 400)));
  ASSERT_TRUE(WaitForEngine(Engine()));
  trace.Stop();
  EXPECT_EQ(trace.Count("New message: SipRegister("), 1u) << trace.Text();
  EXPECT_EQ(window_.RegistrationStates().size(), 2u);
  FinishUnder(clock);
}

// Nothing in force: nothing is sent and no answer could end "unregistering", so it ends at once.
TEST_F(RegistrationTest, UnregisterWithNothingInForce) {
  std::unique_ptr<RawSipPeer> registrar = Registrar(503);
  StartEngine();
  PostRegister(registrar->HostPort());
  ASSERT_EQ(States(2), (std::vector<std::string>{"1/200", "0/503"}));
  Post(new SIPUnRegisterMsg("", "", 0));
  EXPECT_EQ(States(4), (std::vector<std::string>{"1/200", "0/503", "2/200", "0/200"}));
  EXPECT_EQ(Registers(*registrar), 1u);
}

// Billing headers of the answers to REGISTER reach the window before the registration result.
TEST_F(RegistrationTest, BalanceFromRegisterAnswers) {
  struct Row {
    const char* name;
    const char* balanceHeader;  // the setting "BalanceSipHeader"
    std::string challenge;      // headers of a 401 before the 200 ("" no challenge)
    std::string accept;         // headers of the 200
    std::vector<std::string> events;
  } rows[] = {
      {"both headers",
       "X-Balance",
       "",
       "PortaBilling: available-funds:12.50 currency:USD\r\nX-Balance: 7.25\r\n",
       {"GuiBalanceMessage 12.5 USD", "GuiBalanceMessage 7.25 ",
        "GuiRegistrationStateMessage 3 1 200"}},
      {"no setting",
       "",
       "",
       "PortaBilling: available-funds:3\r\nX-Balance: 7.25\r\n",
       {"GuiBalanceMessage 3 ", "GuiRegistrationStateMessage 3 1 200"}},
      {"setting names PortaBilling",
       "PortaBilling",
       "",
       "PortaBilling: available-funds:12.50 currency:USD\r\n",
       {"GuiBalanceMessage 12.5 USD", "GuiBalanceMessage 0 ",
        "GuiRegistrationStateMessage 3 1 200"}},
      {"empty and odd values",
       "X-Balance",
       "",
       "PortaBilling: currency:EUR\r\nX-Balance: nan\r\n",
       {"GuiBalanceMessage 0 ", "GuiRegistrationStateMessage 3 1 200"}},
      {"challenge not read",
       "X-Balance",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nX-Balance: 99\r\n"
       "PortaBilling: available-funds:99\r\n",
       "",
       {"GuiRegistrationStateMessage 3 1 200"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetText("Main", "BalanceSipHeader", row.balanceHeader);
    RawSipPeer registrar([&row](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
      if (request.GetMethod() != SIP_PDU::Method_REGISTER)
        return;
      if (!row.challenge.empty() && request.GetMIME().GetAuthorization().IsEmpty())
        peer.Answer(request, port, 401, row.challenge);
      else
        peer.Answer(request, port, 200, "Expires: 60\r\n" + row.accept);
    });
    StartEngine();
    PostRegister(registrar.HostPort());
    ASSERT_TRUE(window_.WaitForCount("GuiRegistrationStateMessage 3", 1));
    window_.Flush();
    std::vector<std::string> events = window_.Events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()), row.events);
    engine_.reset();
  }
}

// The window resets the display through the engine on its own thread while reports come in.
TEST_F(RegistrationTest, StateSetFromTheWindowThread) {
  std::unique_ptr<RawSipPeer> registrar = Registrar(200);
  StartEngine();
  std::atomic<bool> stop{false};
  std::thread window([&] {
    while (!stop)
      Engine().SetRegistrationState(MyOpalManager::NotRegistered, 200);
  });
  for (int i = 0; i < 20; ++i)
    PostRegister(registrar->HostPort());
  EXPECT_TRUE(WaitUntil([&] { return Registers(*registrar) >= 20; }));
  stop = true;
  window.join();
  EXPECT_TRUE(WaitForEngine(Engine()));
}

}  // namespace
