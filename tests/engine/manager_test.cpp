// The engine's start-up and shut-down: settings reaching the SIP endpoint and the manager, the
// re-register period, the outbound proxy, the listener's port search, the events of the
// shut-down (also with a registrar answer arriving during it), the call-state funnel with its
// disconnect timer, and the call commands.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "opal/call.h"
#include "opal/connection.h"
#include "opal/endpoint.h"
#include "ptlib/natmethod.h"
#include "sip/raw_sip_peer.h"
#include "support/fake_stun_server.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using siptest::RawSipPeer;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;

// A UDP socket bound to every interface at a port, as another SIP program would hold it.
class HeldPort {
public:
  explicit HeldPort(unsigned port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // False when someone else holds the port already (it is just as taken then).
  bool Held() const { return held_; }

private:
  int fd_;
  bool held_;
};

bool PortIsFree(unsigned port) {
  HeldPort probe(port);
  return probe.Held();
}

class ManagerTest : public EngineFixture {};

TEST_F(ManagerTest, InitializeGivesTheSettingsToTheSipEndPointAndTheManager) {
  // Each setting with a value other than its default, and where the engine shows it.
  using Getter = std::function<PInt64(MyOpalManager&)>;
  auto sip = [](PTimeInterval (SIPEndPoint::*get)() const) -> Getter {
    return [get](MyOpalManager& e) { return ((*e.GetSipEndPoint()).*get)().GetMilliSeconds(); };
  };
  struct Row {
    const char* section;
    const char* key;
    int value;
    Getter applied;
    PInt64 expected;
  } rows[] = {
      {"SIP", "RetryTimeoutMin", 700, sip(&SIPEndPoint::GetRetryTimeoutMin), 700},
      {"SIP", "RetryTimeoutMax", 9000, sip(&SIPEndPoint::GetRetryTimeoutMax), 9000},
      {"SIP", "NonInviteTimeout", 12000, sip(&SIPEndPoint::GetNonInviteTimeout), 12000},
      {"SIP", "InviteTimeout", 30000, sip(&SIPEndPoint::GetInviteTimeout), 30000},
      {"SIP", "AckTimeout", 15000, sip(&SIPEndPoint::GetAckTimeout), 15000},
      {"SIP", "PduCleanUpTimeout", 4000, sip(&SIPEndPoint::GetPduCleanUpTimeout), 4000},
      {"SIP", "RegistrarTimeToLive", 120000, sip(&SIPEndPoint::GetRegistrarTimeToLive), 120000},
      {"SIP", "NotifierTimeToLive", 240000, sip(&SIPEndPoint::GetNotifierTimeToLive), 240000},
      {"SIP", "NATBindingTimeout", 25000, sip(&SIPEndPoint::GetNATBindingTimeout), 25000},
      {"SIP", "MaxRetries", 4,
       [](MyOpalManager& e) { return PInt64(e.GetSipEndPoint()->GetMaxRetries()); }, 4},
      {"SIP", "NATBindingMethod", 2,
       [](MyOpalManager& e) { return PInt64(e.GetSipEndPoint()->GetNATBindingMethod()); }, 2},
      {"SIP", "DTMFInputType", 1,
       [](MyOpalManager& e) { return PInt64(e.GetSipEndPoint()->GetSendUserInputMode()); },
       OpalConnection::SendUserInputAsString},
      {"Main", "UDPPortBase", 41000, [](MyOpalManager& e) { return PInt64(e.GetUDPPortBase()); },
       41000},
      {"Main", "UDPPortMax", 41100, [](MyOpalManager& e) { return PInt64(e.GetUDPPortMax()); },
       41100},
      // RTP ports come in pairs that start on an even port.
      {"Main", "RtpIpPortBase", 42001,
       [](MyOpalManager& e) { return PInt64(e.GetRtpIpPortBase()); }, 42002},
      {"Main", "RtpIpPortMax", 42999, [](MyOpalManager& e) { return PInt64(e.GetRtpIpPortMax()); },
       42999},
      {"Main", "IpTos", 184, [](MyOpalManager& e) { return PInt64(e.GetRtpIpTypeofService()); },
       184},
  };
  for (const Row& row : rows)
    SetInt(row.section, row.key, row.value);
  SetText("SIP", "UserAgent", "TestAgent/1");
  SetText("Audio", "SoundPlayDevice", "speaker-1");
  Initialize();

  ASSERT_FALSE(Engine().GetSipEndPoint().IsNULL());
  for (const Row& row : rows)
    EXPECT_EQ(row.applied(Engine()), row.expected) << row.key;
  EXPECT_EQ(Engine().GetSipEndPoint()->GetUserAgent(), "TestAgent/1");
  EXPECT_GE(ListenerPort(), 5060);
  EXPECT_EQ(Engine().GetRtpIpTypeofService(), 184);
  EXPECT_TRUE(Engine().GetSTUNServer().IsEmpty());
  EXPECT_EQ(Engine().GetSoundChannelPlayDevice(), "speaker-1");
  std::vector<OpalManager::RouteEntry> routes = Engine().GetRouteTable();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].pattern, "pc:.*");
  EXPECT_EQ(routes[0].destination, "sip:<da>");
  EXPECT_EQ(routes[1].pattern, "sip:.*");
  EXPECT_EQ(routes[1].destination, "pc:<da>");
  EXPECT_EQ(Engine().GetReregisterPeriod(), 120);
  EXPECT_EQ(Engine().GetReregisterTimerInterval(), PTimeInterval(0, 120));
}

TEST_F(ManagerTest, ReregisterPeriodFromTheTimeToLive) {
  struct Case {
    int timeToLive;
    int period;
  } cases[] = {{360000, 360}, {10000, 30}, {3600000, 360}, {45999, 45}, {0, 30}, {-5000, 30}};
  for (const Case& c : cases) {
    SetInt("SIP", "RegistrarTimeToLive", c.timeToLive);
    Initialize();
    EXPECT_EQ(Engine().GetReregisterPeriod(), c.period) << c.timeToLive;
    EXPECT_EQ(Engine().GetReregisterTimerInterval(), PTimeInterval(0, c.period)) << c.timeToLive;
    engine_.reset();
  }
}

// Garbled settings are used in a safe form, each with a trace line.
TEST_F(ManagerTest, SettingsOutOfRange) {
  SetInt("SIP", "DTMFInputType", 9);
  SetInt("SIP", "SipRegistrarPort", 70000);
  SetInt("SIP", "SipProxyPort", -1);
  SetAccount("127.0.0.1", "alice", "pw");
  talvox::test::TraceCapture trace(2);
  Initialize();
  trace.Stop();
  EXPECT_EQ(Engine().GetSipEndPoint()->GetSendUserInputMode(),
            OpalConnection::SendUserInputAsRFC2833);
  EXPECT_TRUE(trace.Contains("DTMFInputType = 9 is unknown")) << trace.Text();
  EXPECT_TRUE(trace.Contains("SipRegistrarPort = 70000 is no port")) << trace.Text();
  EXPECT_TRUE(trace.Contains("SipProxyPort = -1 is no port")) << trace.Text();
}

// The generic build has no outbound proxy of its own: a single registrar is reached directly,
// never through a proxy with no host (":0").
TEST_F(ManagerTest, NoDefaultProxyMeansNoProxy) {
  ASSERT_TRUE(Store().GetDefaultProxy().IsEmpty());
  RawSipPeer registrar([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMethod() == SIP_PDU::Method_REGISTER)
      peer.Answer(request, port, 200, "Expires: 60\r\n");
  });
  SetAccount(registrar.HostPort(), "alice", "pw");
  Initialize();
  ASSERT_TRUE(window_.WaitForCount("GuiRegistrationStateMessage 3", 1));
  EXPECT_TRUE(Engine().GetSipEndPoint()->GetProxy().IsEmpty())
      << Engine().GetSipEndPoint()->GetProxy();
  EXPECT_EQ(registrar.Requests(SIP_PDU::Method_REGISTER), 1u);
}

// Several registrars: start-up leaves the proxy to the registration, which makes each
// registrar the proxy of its own request.
TEST_F(ManagerTest, SeveralRegistrarsAreEachTheirOwnProxy) {
  RawSipPeer refusing([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMethod() == SIP_PDU::Method_REGISTER)
      peer.Answer(request, port, 503);
  });
  RawSipPeer accepting([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMethod() == SIP_PDU::Method_REGISTER)
      peer.Answer(request, port, 200, "Expires: 60\r\n");
  });
  SetAccount(refusing.HostPort() + ";" + accepting.HostPort(), "alice", "pw");
  Initialize();
  EXPECT_EQ(States(2), (std::vector<std::string>{"1/200", "3/200"}));
  SIPURL proxy = Engine().GetSipEndPoint()->GetProxy();
  EXPECT_EQ(proxy.GetPort(), accepting.Port());
  EXPECT_EQ(proxy.GetUserName(), "alice");
  EXPECT_EQ(refusing.Requests(SIP_PDU::Method_REGISTER), 1u);
  EXPECT_EQ(accepting.Requests(SIP_PDU::Method_REGISTER), 1u);
}

TEST_F(ManagerTest, ListenerTakesTheNextPortWhenTheDefaultIsTaken) {
  HeldPort sip(5060);
  unsigned expected = 0;
  for (unsigned port = 5061; port <= 7060 && expected == 0; ++port)
    if (PortIsFree(port))
      expected = port;
  Initialize();
  EXPECT_EQ(ListenerPort(), expected);
  EXPECT_EQ(window_.Count("GuiNoticeMessage"), 0u);
}

// Every port of the range taken: the user is told once, and the engine still completes its
// start-up (no box holds up the engine thread).
TEST_F(ManagerTest, NoFreePortGivesOneNoticeAndTheEngineGoesOn) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ASSERT_GE(limit.rlim_cur, 2200u) << "the descriptor limit does not allow holding every port";
  std::vector<std::unique_ptr<HeldPort>> held;
  for (unsigned port = 5060; port <= 7060; ++port)
    held.push_back(std::make_unique<HeldPort>(port));

  Initialize();
  window_.Flush();
  EXPECT_EQ(ListenerPort(), 0);
  std::vector<std::string> events = window_.Events();
  ASSERT_GE(events.size(), 2u);
  ASSERT_EQ(window_.Count("GuiNoticeMessage"), 1u);
  EXPECT_EQ(window_.Events("GuiNoticeMessage")[0],
            "GuiNoticeMessage Could not open SIP listener interface!\nMaybe, other SIP client is "
            "running up on this machine.\nIf so, close it first.");
  EXPECT_EQ(events.back(), "InitializeCompletedMessage");
}

TEST_F(ManagerTest, UninitializeReportsThenStopsTakingCommands) {
  RawSipPeer registrar([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMethod() == SIP_PDU::Method_REGISTER)
      peer.Answer(request, port, 200, "Expires: 60\r\n");
  });
  SetAccount(registrar.HostPort(), "alice", "pw");
  Initialize();
  ASSERT_TRUE(window_.WaitForCount("GuiRegistrationStateMessage 3", 1));
  window_.Clear();

  Uninitialize();
  window_.Flush();
  std::vector<std::string> events = window_.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "GuiRegistrationStateMessage 2 1 200");
  EXPECT_EQ(events[events.size() - 2], "GuiErrorMessage 200");
  EXPECT_EQ(events.back(), "UnInitializeCompletedMessage");
  EXPECT_TRUE(Engine().GetSipEndPoint().IsNULL());
  EXPECT_TRUE(WaitUntil([&] { return registrar.Requests(SIP_PDU::Method_REGISTER) == 2; }))
      << "the registration is ended";
  EXPECT_EQ(registrar.DistinctRequests(SIP_PDU::Method_REGISTER).back().GetMIME().GetExpires(), 0u);

  Post(new InitializeMsg);
  Post(new SIPRegisterMsg(registrar.HostPort(), "alice", "alice", "pw", "", 0));
  EXPECT_FALSE(WaitForEngine(Engine(), std::chrono::milliseconds(300)))
      << "the command thread has ended";
  EXPECT_EQ(window_.Count("InitializeCompletedMessage"), 0u);
  EXPECT_EQ(registrar.Requests(SIP_PDU::Method_REGISTER), 2u);
}

// A command still running when the engine is deleted (a name look-up of the start-up can take
// long) is waited for beyond the stop's first wait, however long it takes: it never runs on in a
// deleted engine.
TEST_F(ManagerTest, DeletingTheEngineWaitsForTheCommandInProgress) {
  class SlowCommand : public PMessage {
  public:
    SlowCommand(std::atomic<bool>& started, PSyncPoint& release, std::atomic<int>& stateSeen)
        : PMessage("SlowCommand"), started(started), release(release), stateSeen(stateSeen) {}
    void Process(PObject* target) override {
      started = true;
      release.Wait();
      stateSeen = static_cast<MyOpalManager*>(target)->GetRegistrationState();
    }

  private:
    std::atomic<bool>& started;
    PSyncPoint& release;
    std::atomic<int>& stateSeen;
  };
  std::atomic<bool> started{false}, deleted{false};
  std::atomic<int> stateSeen{-1};
  PSyncPoint release;
  Post(new SlowCommand(started, release, stateSeen));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));

  talvox::test::ManualClock clock;
  std::thread deleting([&] {
    engine_.reset();
    deleted = true;
  });
  // Well past the stop's first wait, a second at a time: the deleting thread may reach its wait
  // at any of them.
  for (int second = 0; second < 20 && !deleted; ++second) {
    ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 1)));
    WaitUntil([&] { return deleted.load(); }, std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(deleted.load()) << "the engine went while its command was still running";
  release.Signal();
  deleting.join();
  EXPECT_EQ(stateSeen.load(), MyOpalManager::NotRegistered);
}

// The shut-down waits for the registrar's answer to the unregistration before the endpoint and
// its transports go, but never longer than its bound. The clock stands still: an answer ends the
// wait at once; a registrar that stays silent (its transaction set to last longer than the
// bound) holds the shut-down up exactly until the bound has passed.
TEST_F(ManagerTest, UninitializeWaitsForTheUnregistrationWithinABound) {
  const struct {
    const char* name;
    int answer;  // to the REGISTER with Expires 0; 0: none
    std::vector<std::string> states;
  } rows[] = {
      {"accepted", 200, {"2/200", "0/200"}},
      {"refused", 403, {"2/200"}},
      {"silent", 0, {"2/200"}},
  };
  SetInt("SIP", "NonInviteTimeout", 30000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int answer = row.answer;
    RawSipPeer registrar([answer](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
      if (request.GetMethod() != SIP_PDU::Method_REGISTER)
        return;
      if (request.GetMIME().GetExpires() != 0)
        peer.Answer(request, port, 200, "Expires: 60\r\n");
      else if (answer != 0)
        peer.Answer(request, port, answer);
    });
    SetAccount(registrar.HostPort(), "alice", "pw");
    Initialize();
    ASSERT_TRUE(window_.WaitForCount("GuiRegistrationStateMessage 3", 1));
    window_.Flush();
    window_.Clear();

    talvox::test::ManualClock clock;
    Post(new UnInitializeMsg);
    ASSERT_TRUE(WaitUntil([&] { return registrar.Requests(SIP_PDU::Method_REGISTER) == 2; }));
    if (answer == 0) {
      // Nothing for a while of real time, nor until the clock is just short of the bound.
      EXPECT_FALSE(
          window_.WaitForCount("UnInitializeCompletedMessage", 1, std::chrono::milliseconds(300)));
      ASSERT_TRUE(
          clock.AdvanceTimers(PTimeInterval(MyOpalManager::kShutDownUnregisterWaitMs - 100)));
      EXPECT_FALSE(
          window_.WaitForCount("UnInitializeCompletedMessage", 1, std::chrono::milliseconds(300)));
      ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(200)));
    }
    ASSERT_TRUE(window_.WaitForCount("UnInitializeCompletedMessage", 1));
    window_.Flush();
    EXPECT_EQ(window_.RegistrationStates(), row.states);
    std::vector<std::string> events = window_.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "GuiErrorMessage 200");
    EXPECT_EQ(events.back(), "UnInitializeCompletedMessage");
    // Whatever is still pending runs out before real time takes over again.
    ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 120)));
    engine_.reset();
    window_.Clear();
  }
}

// The registrar's answers to the unregistration (sent several times over) arrive while the
// engine lets go of its SIP endpoint: the reports of the endpoint's threads and the shut-down
// never wait for each other.
TEST_F(ManagerTest, RegistrarAnswersDuringShutDownNeverHang) {
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    RawSipPeer registrar([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
      if (request.GetMethod() != SIP_PDU::Method_REGISTER)
        return;
      for (int copy = 0; copy < 3; ++copy)
        peer.Answer(request, port, 200, "Expires: 60\r\n");
    });
    SetAccount(registrar.HostPort(), "alice", "pw");
    Initialize();
    ASSERT_TRUE(window_.WaitForCount("GuiRegistrationStateMessage 3", 1));
    Uninitialize();
    engine_.reset();
    window_.Clear();
  }
}

// ---------------------------------------------------------------------------------------------
// Call states

// A party of the test's own, so that the engine has a call to report on.
class TestEndPoint : public OpalEndPoint {
public:
  explicit TestEndPoint(OpalManager& manager) : OpalEndPoint(manager, "t", 0) {}
  BOOL MakeConnection(OpalCall& call, const PString& party, void*) override {
    OpalConnection* connection =
        new OpalConnection(call, *this, psprintf("t/%d", ++count_) + party);
    AddConnection(connection);
    return TRUE;
  }

private:
  int count_ = 0;
};

class CallStateTest : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    new TestEndPoint(Engine());
  }
  // A call that the engine treats as its current one.
  PString StartCall() {
    PString token;
    EXPECT_TRUE(Engine().SetUpCall("t:a", "t:b", token));
    Engine().SetCurrentCallToken(token);
    return token;
  }
  std::vector<std::string> States() {
    window_.Flush();
    std::vector<std::string> out;
    for (const std::string& e : window_.Events("GuiCallStateMessage ")) {
      // "GuiCallStateMessage <token> <state> ...": the token may be empty.
      size_t from = e.find(' ', sizeof("GuiCallStateMessage")) + 1;
      out.push_back(e.substr(from, e.find(' ', from) - from));
    }
    return out;
  }
};

TEST_F(CallStateTest, WithoutACallOnlyIdleAndDisconnectedAreReported) {
  struct Case {
    std::vector<int> changes;
    std::vector<std::string> reported;
    int finalState;
  } cases[] = {
      {{7}, {"0"}, 0},          // the user's clear command with no call: back to idle at once
      {{5, 6}, {"0", "0"}, 0},  // progress of a call that is gone
      {{8}, {"8"}, 8},
      {{8, 8}, {"8"}, 8},  // the timer and the clear report: the window hears it once
      {{8, 0, 8}, {"8", "0", "8"}, 8},
      {{0}, {"0"}, 0},
  };
  for (const Case& c : cases) {
    window_.Clear();
    Engine().SetCallState(0, PString());
    window_.Flush();
    window_.Clear();
    for (int state : c.changes)
      Engine().SetCallState(state, PString());
    EXPECT_EQ(States(), c.reported) << c.changes.size();
    EXPECT_EQ(Engine().GetCallState(), c.finalState);
  }
  window_.Clear();
  Engine().SetCallState(8, PString());
  Engine().SetCallState(0, PString());
  window_.Flush();
  EXPECT_EQ(window_.Events("GuiCallStateMessage").back(), "GuiCallStateMessage  0  0 0 ")
      << "no call: no token, no party, reason and SIP code 0";
}

TEST_F(CallStateTest, DisconnectTimerEndsTheDisconnectingStateOnce) {
  talvox::test::ManualClock clock;
  PString token = StartCall();
  Engine().SetCallState(7, PString());
  EXPECT_FALSE(Engine().IsIdle(""));
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(1999)));
  EXPECT_EQ(Engine().GetCallState(), 7);
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(1)));
  EXPECT_EQ(Engine().GetCallState(), 8);
  EXPECT_TRUE(Engine().IsIdle(""));
  Engine().SetCallState(8, token);  // the library's clear report comes late
  EXPECT_EQ(States(), (std::vector<std::string>{"7", "8"}));
  std::string last = window_.Events("GuiCallStateMessage").back();
  EXPECT_EQ(last, "GuiCallStateMessage " + token.str() + " 8  27 0 ")
      << "a call not yet ended has no end reason (27)";

  // Cleared in time: the timer does not fire afterwards.
  window_.Clear();
  Engine().SetCallState(7, token);
  Engine().SetCallState(8, token);
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 5)));
  EXPECT_EQ(States(), (std::vector<std::string>{"7", "8"}));
  Engine().ClearCall(token);
}

// The timer's notifier and a thread reporting the call cleared both set state 8 at the same
// moment, over and over: neither ever waits for the other.
TEST_F(CallStateTest, TimerAndClearReportNeverWaitForEachOther) {
  talvox::test::ManualClock clock;
  PString token = StartCall();
  for (int i = 0; i < 200; ++i) {
    Engine().SetCallState(7, token);
    std::atomic<bool> go{false};
    std::thread clearReport([&] {
      while (!go.load()) {
      }
      Engine().SetCallState(8, token);
    });
    go = true;
    bool fired = clock.AdvanceTimers(PTimeInterval(0, 2));
    clearReport.join();
    ASSERT_TRUE(fired) << "run " << i;
    ASSERT_EQ(Engine().GetCallState(), 8);
  }
  Engine().ClearCall(token);
}

// ---------------------------------------------------------------------------------------------
// Call commands

TEST_F(CallStateTest, ClearCommandSetsDisconnectingFirst) {
  PString token = StartCall();
  Post(new CallMsg(4, "ignored"));
  ASSERT_TRUE(WaitForEngine(Engine()));
  EXPECT_TRUE(WaitUntil([&] { return !Engine().HasCall(token); })) << "every call is cleared";
  // Then the library reports the call cleared.
  EXPECT_EQ(States(), (std::vector<std::string>{"7", "8"}));
}

// The dialled number reaches the window ahead of the call; a call command refused because a
// call is running leaves the number of the running call alone.
TEST_F(CallStateTest, DialledNumberOnlyWhenTheEngineIsIdle) {
  Post(new CallMsg(2, "5551234"));
  ASSERT_TRUE(WaitForEngine(Engine()));
  window_.Flush();
  EXPECT_EQ(window_.Events("GuiSaveRemotePartyNumberMessage"),
            std::vector<std::string>{"GuiSaveRemotePartyNumberMessage 5551234"});

  PString token = StartCall();
  Engine().SetCallState(6, token);
  Post(new CallMsg(2, "5559999"));
  ASSERT_TRUE(WaitForEngine(Engine()));
  window_.Flush();
  EXPECT_EQ(window_.Count("GuiSaveRemotePartyNumberMessage"), 1u);
  Engine().ClearCall(token);
}

TEST_F(CallStateTest, DtmfDigitsNeverReachTheTrace) {
  talvox::test::TraceCapture trace(6);
  for (char digit : std::string("0123456789*#"))
    Post(new SendDTMFMsg(digit));
  ASSERT_TRUE(WaitForEngine(Engine()));
  trace.Stop();
  EXPECT_EQ(trace.Count("SendDTMF(*):"), 12u) << trace.Text();
  for (char digit : std::string("0123456789#"))
    EXPECT_EQ(trace.Text().find(std::string("SendDTMF(") + digit), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// STUN servers

TEST_F(ManagerTest, StunServersAreAddedInOrder) {
  talvox::test::FakeStunServer first, second;
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(second.Ok());
  // Behind a NAT, so that a STUN client is of use.
  talvox::test::NatModel nat;
  nat.mapping = talvox::test::NatModel::Fixed;
  first.SetModel(nat);
  second.SetModel(nat);
  talvox::test::TraceCapture trace(10);
  Post(new SIPSetStunMsg(first.Address() + ";" + second.Address()));
  ASSERT_TRUE(WaitForEngine(Engine()));
  trace.Stop();
  size_t one = trace.Text().find("STUN server \"" + first.Address().str() + "\"");
  size_t two = trace.Text().find("STUN server \"" + second.Address().str() + "\"");
  ASSERT_NE(one, std::string::npos) << trace.Text();
  ASSERT_NE(two, std::string::npos) << trace.Text();
  EXPECT_LT(one, two);
  // The engine's command thread asks no server: they are asked in order when an answer is needed,
  // and the first that answers as a usable NAT serves.
  EXPECT_EQ(first.Requests(), 0);
  EXPECT_EQ(second.Requests(), 0);
  EXPECT_FALSE(Engine().GetNatMethod().IsNULL());
  EXPECT_GT(first.Requests(), 0);
  EXPECT_EQ(second.Requests(), 0);

  Post(new SIPSetStunMsg(""));
  ASSERT_TRUE(WaitForEngine(Engine()));
  EXPECT_TRUE(Engine().GetNatMethod().IsNULL());
}

}  // namespace
