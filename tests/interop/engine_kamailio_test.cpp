// The engine against real registrars: kamailio on loopback (digest authentication, in-memory
// location table). Registrations ask for 20 s ("RegistrarTimeToLive" 20000, so the re-register
// timer ticks every 30 s) and a request is given up after 4 s ("NonInviteTimeout" 4000).
// Covered: fail-over between two registrars, a registrar that stops answering and comes back,
// one that restarts on its port, a refused password, and billing headers in REGISTER answers.
// No password reaches the trace (everything is traced down to level 5 meanwhile).
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_fixture.h"
#include "interop/support/kamailio_registrar.h"
#include "support/manual_clock.h"
#include "support/recording_window.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using enginetest::EngineUnderTest;
using talvox::test::ManualClock;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;

const char kPassword[] = "secret";  // alice's password in the fixture's subscriber table
constexpr auto kTick = 45s;         // a re-register tick (30 s) and a request time-out to spare

std::string Host(const interop::KamailioRegistrar& registrar) {
  return registrar.HostPort();
}

bool Bound(const interop::KamailioRegistrar& registrar) {
  return registrar.IsBound("alice");
}

// REGISTER requests the registrar saw, retransmissions counted once (by CSeq).
size_t Registers(const interop::KamailioRegistrar& registrar) {
  std::set<std::string> requests;
  std::istringstream log(registrar.ReadLog());
  for (std::string line; std::getline(log, line);) {
    size_t at = line.find(" cseq=");
    if (line.find("REQ REGISTER from") != std::string::npos && at != std::string::npos)
      requests.insert(line.substr(at));
  }
  return requests.size();
}

class EngineKamailio : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    SetInt("SIP", "RegistrarTimeToLive", 20000);
    SetInt("SIP", "NonInviteTimeout", 4000);
    trace_ = std::make_unique<talvox::test::TraceCapture>(5);
  }
  void TearDown() override {
    engine_.reset();
    trace_->Stop();
    EXPECT_EQ(trace_->Text().find(kPassword), std::string::npos) << "a password was traced";
    for (const std::string& secret : secrets_)
      EXPECT_EQ(trace_->Text().find(secret), std::string::npos) << "a password was traced";
    if (HasFailure()) {
      // The end of the trace tells what the engine and the SIP layer made of it.
      std::vector<std::string> lines;
      std::istringstream text(trace_->Text());
      for (std::string line; std::getline(text, line);)
        lines.push_back(line);
      std::string end;
      for (size_t i = lines.size() > 300 ? lines.size() - 300 : 0; i < lines.size(); ++i)
        end += lines[i] + "\n";
      ADD_FAILURE() << "trace (end):\n" << end;
    }
    EngineFixture::TearDown();
  }
  // A registrar that grants the 20 s asked for.
  void Start(interop::KamailioRegistrar& registrar,
             interop::KamailioRegistrar::Options options = {}) {
    options.minGranted = 20;
    std::string error;
    ASSERT_TRUE(registrar.Start(options, error)) << error;
  }
  static void Register(EngineUnderTest& phone, const std::string& hosts,
                       const std::string& password = kPassword) {
    phone.Post(new SIPRegisterMsg(hosts, "alice", "alice", password, "", 0));
  }
  // The states after the first `from`, once `count` more have come.
  static std::vector<std::string> StatesAfter(EngineUnderTest& phone, size_t from, size_t count,
                                              std::chrono::milliseconds limit = kTick) {
    std::vector<std::string> all = phone.States(from + count, limit);
    return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
  }

  std::unique_ptr<talvox::test::TraceCapture> trace_;
  std::vector<std::string> secrets_;
};

// A registrar that is down is passed over for the next; one that goes down later is left once
// its refresh has failed: the failure is reported, and the back-off's first try fails over.
TEST_F(EngineKamailio, FailOver) {
  interop::KamailioRegistrar a, b;
  ASSERT_NO_FATAL_FAILURE(Start(a));
  ASSERT_NO_FATAL_FAILURE(Start(b));
  const std::string hostA = Host(a), hostB = Host(b);

  // A down before start-up.
  a.Stop();
  SetAccount(hostA + ";" + hostB, "alice", kPassword);
  Initialize();
  EXPECT_EQ(States(2, 15s), (std::vector<std::string>{"1/200", "3/200"}));
  EXPECT_TRUE(Bound(b)) << b.DumpLocations();
  EXPECT_TRUE(trace_->Contains("Registration failed with host '" + hostA +
                               "', trying to register with '" + hostB + "'"));
  engine_.reset();
  window_.Clear();

  // Both up: registered at A; A goes down.
  std::string error;
  ASSERT_TRUE(a.Restart(error)) << error;
  ASSERT_EQ(Host(a), hostA);
  Initialize();
  ASSERT_EQ(States(2, 15s), (std::vector<std::string>{"1/200", "3/200"}));
  EXPECT_TRUE(Bound(a)) << a.DumpLocations();
  a.Stop();
  // The refresh at 18 s fails and is reported; the try 30 s later fails over.
  EXPECT_EQ(StatesAfter(*this, 2, 3, 75s), (std::vector<std::string>{"0/408", "1/200", "3/200"}));
  EXPECT_TRUE(Bound(b)) << b.DumpLocations();
}

// Two engines side by side: one registrar stops answering for a while (the network is gone),
// the other restarts on its port (its bindings are gone).
TEST_F(EngineKamailio, NetworkGoneAndRegistrarRestart) {
  interop::KamailioRegistrar paused, restarted;
  ASSERT_NO_FATAL_FAILURE(Start(paused));
  ASSERT_NO_FATAL_FAILURE(Start(restarted));
  EngineUnderTest& p = *this;
  EngineUnderTest r;
  p.Initialize();
  r.Initialize();
  p.window_.Clear();
  r.window_.Clear();
  Register(p, Host(paused));
  Register(r, Host(restarted));
  ASSERT_EQ(p.States(2), (std::vector<std::string>{"1/200", "3/200"}));
  ASSERT_EQ(r.States(2), (std::vector<std::string>{"1/200", "3/200"}));

  ASSERT_TRUE(paused.Pause());
  restarted.Stop();
  // The refresh goes unanswered (or is refused by the closed port): the registration is lost,
  // and the next try comes after the first back-off, 30 s.
  EXPECT_EQ(StatesAfter(p, 2, 1), (std::vector<std::string>{"0/408"}));
  EXPECT_EQ(p.Engine().GetReregisterTimerInterval(), PTimeInterval(0, 30)) << "first back-off";
  std::vector<std::string> down = StatesAfter(r, 2, 1);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0] == "0/408" || down[0] == "0/503") << down[0];

  ASSERT_TRUE(paused.Resume());
  std::string error;
  ASSERT_TRUE(restarted.Restart(error)) << error;
  EXPECT_EQ(StatesAfter(p, 3, 2), (std::vector<std::string>{"1/200", "3/200"}));
  EXPECT_EQ(StatesAfter(r, 3, 2), (std::vector<std::string>{"1/200", "3/200"}));
  EXPECT_TRUE(Bound(paused)) << paused.DumpLocations();
  EXPECT_TRUE(Bound(restarted)) << restarted.DumpLocations();
}

// A refused password is tried with the challenge, then left for half an hour; with two
// registrars the second is tried as well.
TEST_F(EngineKamailio, WrongPassword) {
  const std::string wrong = "not-the-password";
  secrets_.push_back(wrong);
  interop::KamailioRegistrar single, a, b;
  ASSERT_NO_FATAL_FAILURE(Start(single));
  ASSERT_NO_FATAL_FAILURE(Start(a));
  ASSERT_NO_FATAL_FAILURE(Start(b));
  EngineUnderTest& one = *this;
  EngineUnderTest two;
  one.Initialize();
  two.Initialize();
  one.window_.Clear();
  two.window_.Clear();

  Register(one, Host(single), wrong);
  Register(two, Host(a) + ";" + Host(b), wrong);
  EXPECT_EQ(one.States(2), (std::vector<std::string>{"1/200", "0/401"}));
  EXPECT_EQ(two.States(2), (std::vector<std::string>{"1/200", "0/401"}));
  // The request and its answer to the challenge. kamailio's nonce changes with the second: a
  // challenge that falls into the next second brings a new nonce, which is tried once more.
  const size_t toSingle = Registers(single), toA = Registers(a), toB = Registers(b);
  for (size_t n : {toSingle, toA, toB}) {
    EXPECT_GE(n, 2u);
    EXPECT_LE(n, 3u);
  }
  EXPECT_TRUE(trace_->Contains("Registration failed with host '" + Host(a) +
                               "', trying to register with '" + Host(b) + "'"));

  EXPECT_EQ(one.Engine().GetReregisterTimerInterval(), PTimeInterval(0, 1800));

  // The engines' timers run on the process clock, moved on here by hand: nothing more until the
  // half hour has passed (ordinary ticks would come every 30 s), then one more try each.
  ManualClock clock;
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 1799)));
  ASSERT_TRUE(WaitForEngine(one.Engine()));
  ASSERT_TRUE(WaitForEngine(two.Engine()));
  EXPECT_EQ(Registers(single), toSingle);
  EXPECT_EQ(Registers(a), toA);
  EXPECT_EQ(Registers(b), toB);
  one.window_.Flush();
  two.window_.Flush();
  EXPECT_EQ(one.window_.RegistrationStates().size(), 2u);
  EXPECT_EQ(two.window_.RegistrationStates().size(), 2u);

  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 1)));
  EXPECT_EQ(StatesAfter(one, 2, 2), (std::vector<std::string>{"1/200", "0/401"}));
  EXPECT_EQ(StatesAfter(two, 2, 2), (std::vector<std::string>{"1/200", "0/401"}));
  // The retry carries the credentials of the last challenge: a registrar whose nonce is still
  // the same refuses them at once, one with a new nonce challenges again first.
  for (auto [now, before] : {std::pair{Registers(single), toSingle}, std::pair{Registers(a), toA},
                             std::pair{Registers(b), toB}}) {
    EXPECT_GE(now, before + 1);
    EXPECT_LE(now, before + 3);
  }
  // The engines end while the clock is still driven by hand: the requests' clean-up timers run
  // out first, so that nothing waits for a time real time will not reach soon.
  one.Uninitialize();
  two.Uninitialize();
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 120)));
  two.engine_.reset();
  engine_.reset();
}

// The balance in REGISTER answers reaches the window before the registration result, at the
// first registration and at every refresh; the challenge's copies of the headers are not read.
TEST_F(EngineKamailio, BillingHeaders) {
  interop::KamailioRegistrar registrar;
  interop::KamailioRegistrar::Options options;
  options.replyHeaders =
      "PortaBilling: available-funds:12.50 currency:USD\\r\\nX-Balance: 7.25\\r\\n";
  ASSERT_NO_FATAL_FAILURE(Start(registrar, options));
  SetText("Main", "BalanceSipHeader", "X-Balance");
  Initialize();
  window_.Clear();
  Register(*this, Host(registrar));

  const std::vector<std::string> answer = {"GuiBalanceMessage 12.5 USD", "GuiBalanceMessage 7.25 ",
                                           "GuiRegistrationStateMessage 3 1 200"};
  auto billingAndResult = [&] {
    std::vector<std::string> out;
    for (const std::string& e : window_.Events())
      if (e.rfind("GuiBalanceMessage", 0) == 0 || e.rfind("GuiRegistrationStateMessage 3", 0) == 0)
        out.push_back(e);
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return billingAndResult().size() >= 3; }, 15s));
  window_.Flush();
  EXPECT_EQ(billingAndResult(), answer);
  EXPECT_EQ(window_.Events()[0], "GuiRegistrationStateMessage 1 1 200")
      << "nothing from the challenge before it";

  // The refresh at 18 s.
  ASSERT_TRUE(WaitUntil([&] { return billingAndResult().size() >= 6; }, 30s));
  window_.Flush();
  std::vector<std::string> twice = answer;
  twice.insert(twice.end(), answer.begin(), answer.end());
  EXPECT_EQ(billingAndResult(), twice);
}

}  // namespace
