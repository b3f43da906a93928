// The window's balance, rate and nonce look-up threads against real HTTP(S) servers on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/settings.h"
#include "gui/web/lookupthreads.h"
#include "gui/web/refreshstate.h"
#include "interop/support/http_peer.h"
#include "ptlib/config.h"
#include "support/manual_clock.h"
#include "support/recording_window.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_process.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using interop::HttpPeer;
using interop::HttpReply;
using interop::RefusingPort;
using talvox::test::ScopedEnv;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;
using Lines = std::vector<std::string>;

// Each test gets its own registry folder, recording window, shared state and loopback server. A
// test writes settings, starts a look-up thread, wakes it, and then judges the pass by three
// traces it leaves: requests at the server, messages at the window and lines in the trace.
// Settings changed between two wake-ups are expected to count from the next pass, without a
// restart.
class WebLookupTest : public ::testing::Test {
protected:
  // One process object serves the whole suite, made before the first test and deleted after the
  // last.
  static void SetUpTestSuite() { process_ = new talvox::test::TestProcess; }
  static void TearDownTestSuite() {
    delete process_;
    process_ = nullptr;
  }

  void SetUp() override {
    // Drops singletons left by an earlier test, so the settings are built anew. The fixture's
    // members exist before SetUp runs, so TALVOX_REGISTRY_DIR already names this test's folder.
    SingletonBase::DeleteAll();
    std::string error;
    ASSERT_TRUE(peer_.Start(error)) << error;
    // A pass made while offline ends without a request, so tests start online and those about
    // being offline switch back themselves.
    state_->SetOffline(false);
  }
  void TearDown() override {
    // The threads must go before the singletons and the server they use. Left to the destructor,
    // peer_ would go first, because members are destroyed in reverse order of declaration.
    threads_.reset();
    SingletonBase::DeleteAll();
  }

  // Opens the stored settings directly, so that a test can write keys without going through
  // Settings.
  static PConfig Raw() { return PConfig(PConfig::Application, "Corrib", "Talvox"); }
  static void Set(const char* key, const PString& value) {
    // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on.
    ASSERT_TRUE(Raw().SetString("Main", key, value));
  }
  static void SetBool(const char* key, bool value) {
    ASSERT_TRUE(Raw().SetBoolean("Main", key, value));
  }
  static Settings& Store() { return *Settings::Instance(); }
  static std::string HostPort(const HttpPeer& peer) {
    return "127.0.0.1:" + std::to_string(peer.Port());
  }

  // The threads object is made at the first call, so limits_ and state_ have to be set before it.
  // A further kind joins the same object; after threads_.reset() the next call builds a new one
  // from the current limits_ and state_.
  void Start(WebLookupThreads::Kind kind) {
    if (!threads_)
      threads_ = std::make_unique<WebLookupThreads>(state_, limits_);
    threads_->Start(kind);
  }
  // One wake-up, and the wait for what it should bring.
  bool Pass(PSyncPoint& wakeUp, const std::function<bool()>& done) {
    // Returns false if the condition does not come true in time. The condition is polled, so it
    // may run many times, and it should describe the end of the pass: otherwise the next signal or
    // settings change may overlap with this pass.
    wakeUp.Signal();
    return WaitUntil(done);
  }
  // Waits for at least this many requests since the server started, not since the last call.
  bool Requests(const HttpPeer& peer, size_t count) {
    return WaitUntil([&] { return peer.Requests().size() >= count; });
  }
  Lines Events(const std::string& prefix) {
    window_.Flush();
    return window_.Events(prefix);
  }

  static talvox::test::TestProcess* process_;
  // Has to stand before registryDir_, which takes its path, and so outlives it too.
  talvox::test::TempDir registry_{"weblookup"};
  ScopedEnv registryDir_{"TALVOX_REGISTRY_DIR", registry_.Path().c_str()};
  talvox::test::RecordingWindow window_;
  // Shared ownership, because a thread that is still running may outlast the window's own share.
  std::shared_ptr<RefreshState> state_ =
      std::make_shared<RefreshState>(window_.Bridge().GetWindow());
  WebLookupLimits limits_;
  std::unique_ptr<WebLookupThreads> threads_;
  HttpPeer peer_;
};

talvox::test::TestProcess* WebLookupTest::process_ = nullptr;

TEST_F(WebLookupTest, BalanceRequestAsSentAndNothingCached) {
  // The answer allows caching for an hour, so a second request shows that the look-up asks the
  // server regardless.
  peer_.Route("/bal", HttpReply()
                          .Body("<html>Balance: USD 1,234.50</html>")
                          .Header("Cache-Control", "max-age=3600"));
  Set("BalanceServer", HostPort(peer_));
  // Tests both steps on the page: {LOGIN} becomes alice and the blank becomes %20, which gives
  // /bal?acct=alice&x=a%20b.
  Set("BalancePage", "/bal?acct={LOGIN}&x=a b");
  // Lower case on purpose: it has to match "Balance:" in the body. From "USD 1,234.50" the window
  // then gets 1234.5 USD, without the grouping comma and the last zero, and with the currency
  // behind the amount.
  Set("BalancePattern", "balance:");
  Store().SetSipRegistrarLogin("alice");
  Start(WebLookupThreads::Balance);

  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return window_.Count("GuiBalance") >= 1; }));
  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return window_.Count("GuiBalance") >= 2; }));
  EXPECT_EQ(Events("GuiBalance"), (Lines(2, "GuiBalanceMessage 1234.5 USD")));

  const std::vector<interop::HttpRequest> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u) << "two passes, two requests";
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/bal?acct=alice&x=a%20b");
  EXPECT_EQ(requests[0].Header("Host"), HostPort(peer_));
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
}

TEST_F(WebLookupTest, BasicAuthorizationIsExactAndOnlyWhenAsked) {
  peer_.Route("/bal", HttpReply().Body("7"));
  Set("BalanceServer", HostPort(peer_));
  Set("BalancePage", "/bal");
  // With the switch on, a header is due even when login and password are empty, since the colon
  // between them is still encoded. The last login is one non-ASCII letter as two UTF-8 bytes,
  // which must enter the encoding unchanged.
  struct Case {
    bool on;
    const char* login;
    const char* password;
    const char* header;  // nullptr: none
  } cases[] = {
      {true, "alice", "secret", "Basic YWxpY2U6c2VjcmV0"},
      {true, "", "", "Basic Og=="},
      {false, "alice", "secret", nullptr},
      {true, "\xc3\xbc", "x", "Basic w7w6eA=="},
  };
  TraceCapture trace(2);
  Start(WebLookupThreads::Balance);
  size_t count = 0;
  for (const Case& c : cases) {
    SetBool("BalanceBasicAuthorization", c.on);
    Store().SetSipRegistrarLogin(c.login);
    Store().SetSipRegistrarPassword(c.password);
    // count is the number of requests already checked, so the pass is there when the server has
    // one more, and that one sits at index count.
    ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return peer_.Requests().size() > count; }));
    const interop::HttpRequest request = peer_.Requests()[count++];
    if (c.header == nullptr) {
      EXPECT_FALSE(request.HasHeader("Authorization")) << c.login;
    } else {
      EXPECT_EQ(request.Header("Authorization"), c.header) << c.login;
    }
  }
  // Three of the four passes send credentials over plain HTTP, yet the warning is expected once,
  // not once for each pass.
  EXPECT_EQ(trace.Count("sends the account's login and password to 127.0.0.1 without TLS"), 1u)
      << trace.Text();
}

TEST_F(WebLookupTest, ServerRotationStaysWithAServerThatAnswers) {
  HttpPeer zero, good;
  std::string error;
  ASSERT_TRUE(zero.Start(error)) << error;
  ASSERT_TRUE(good.Start(error)) << error;
  zero.Route("/bal", HttpReply().Body("0"));
  good.Route("/bal", HttpReply().Body("7.5"));
  const unsigned closed = RefusingPort();
  ASSERT_NE(closed, 0u);
  // Four entries: a port that refuses, an empty one, a server that answers 0 and one that answers
  // 7.5. The first pass fails, the second skips the empty entry and gets 0, the third moves on
  // because of the 0 and gets 7.5, and the fourth stays there. That makes one request to zero and
  // two to good.
  Set("BalanceServer",
      "127.0.0.1:" + std::to_string(closed) + ";;" + HostPort(zero) + ";" + HostPort(good));
  Set("BalancePage", "/bal");
  TraceCapture trace(3);
  Start(WebLookupThreads::Balance);

  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] {
    // A refused connection posts no message, so the trace line is the only sign that this pass is
    // over.
    return trace.Contains("Balance look-up at 127.0.0.1:" + std::to_string(closed) + " ended");
  })) << trace.Text();
  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return window_.Count("GuiBalance") >= 1; }));
  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return window_.Count("GuiBalance") >= 2; }));
  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return window_.Count("GuiBalance") >= 3; }));
  // The blank at the end of each line is where the currency would follow; these answers name none.
  EXPECT_EQ(Events("GuiBalance"),
            (Lines{"GuiBalanceMessage 0 ", "GuiBalanceMessage 7.5 ", "GuiBalanceMessage 7.5 "}));
  EXPECT_EQ(zero.Requests().size(), 1u);
  EXPECT_EQ(good.Requests().size(), 2u);
}

TEST_F(WebLookupTest, ErrorAnswersPostNothing) {
  Set("BalanceServer", HostPort(peer_));
  Set("BalancePage", "/bal");
  // A number in the body must not count when the status is an error, when the text looks like an
  // error page, or when the body is too long or breaks off. A body of just 500 is taken for an
  // error page as well.
  struct Case {
    HttpReply reply;
    const char* traced;  // what the pass ends with; nullptr when it posts
  } cases[] = {
      {HttpReply().Status(503).Body("12.5"), "ended: answered 503"},
      {HttpReply().Status(404).Body("404"), "ended: answered 404"},
      {HttpReply().Body("<h1>404 Not Found</h1>"), "got an error page"},
      {HttpReply().Body("500"), "got an error page"},
      {HttpReply().Body("N/A"), "found no balance"},
      {HttpReply().Body(std::string(4, '\0')), "found no balance"},
      {HttpReply().Body("1").Size(2 * 1024 * 1024), "ended: body longer than"},
      {HttpReply().Body("12.5").Reset().Size(1000), "ended:"},
      {HttpReply().Body("3.25"), nullptr},
  };
  TraceCapture trace(4);
  Start(WebLookupThreads::Balance);
  size_t count = 0;
  for (const Case& c : cases) {
    peer_.Route("/bal", c.reply);
    // The trace keeps the lines of earlier cases, so the wait is for one line more than before,
    // not for any such line.
    const size_t before = trace.Count("WebLookup\tBalance look-up at");
    ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] {
      return peer_.Requests().size() > count &&
             (c.traced == nullptr ? window_.Count("GuiBalance") > 0
                                  : trace.Count("WebLookup\tBalance look-up at") > before);
    })) << trace.Text();
    ++count;
    if (c.traced != nullptr) {
      EXPECT_TRUE(trace.Contains(c.traced)) << trace.Text();
    }
  }
  // Only the last case posts. The single message shows both that the eight failures before it
  // stayed silent and that the same thread still works after them.
  EXPECT_EQ(Events("GuiBalance"), Lines{"GuiBalanceMessage 3.25 "});
}

TEST_F(WebLookupTest, HttpsWithTheTestAuthorityOnly) {
  HttpPeer tls, other;
  std::string error;
  ASSERT_TRUE(tls.StartTls(error)) << error;
  ASSERT_TRUE(other.StartTls(error)) << error;
  tls.Route("/bal", HttpReply().Body("Balance: 42"));
  Set("BalanceServer", "https://localhost:" + std::to_string(tls.Port()));
  Set("BalancePage", "/bal");
  Set("BalancePattern", "balance:");
  TraceCapture trace(3);
  Start(WebLookupThreads::Balance);
  {
    // An authority that did not issue this server's certificate: the pass must end while TLS is
    // being set up, so tls gets to see no request at all.
    ScopedEnv ca("SSL_CERT_FILE", other.CaFile().c_str());
    ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return trace.Contains("ended"); }));
  }
  EXPECT_TRUE(tls.Requests().empty());
  {
    // The same thread goes on with the right authority, so the variable has to be read again for
    // the later pass.
    ScopedEnv ca("SSL_CERT_FILE", tls.CaFile().c_str());
    ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return window_.Count("GuiBalance") >= 1; }));
  }
  EXPECT_EQ(Events("GuiBalance"), Lines{"GuiBalanceMessage 42 "});
}

TEST_F(WebLookupTest, HungServerEndsAtTheTimeOutAndClosingEndsTheThread) {
  // In milliseconds, so one second, and set before Start because the threads are made with it. The
  // server's delay is longer.
  limits_.requestTimeout = PTimeInterval(1000);
  peer_.Route("/bal", HttpReply().Body("5").Delay(3));
  Set("BalanceServer", HostPort(peer_));
  Set("BalancePage", "/bal");
  TraceCapture trace(3);
  Start(WebLookupThreads::Balance);
  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return trace.Contains("ended"); }))
      << trace.Text();
  // This time the answer begins but trickles in, so the time-out has to cover the whole request
  // and not just the wait for its start.
  peer_.Route("/bal", HttpReply().Body("1234567890").Drip(0.3));
  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return trace.Count("ended") >= 2; }))
      << trace.Text();
  EXPECT_EQ(window_.Count("GuiBalance"), 0u);

  // A new window's threads, with the client's own time-out.
  threads_.reset();
  limits_ = WebLookupLimits();
  state_ = std::make_shared<RefreshState>(window_.Bridge().GetWindow());
  state_->SetOffline(false);
  Start(WebLookupThreads::Balance);
  peer_.Route("/bal", HttpReply().Body("5").Delay(30));
  state_->BalanceWakeUp().Signal();
  ASSERT_TRUE(Requests(peer_, 2));
  EXPECT_TRUE(threads_->Stop(PTimeInterval(2000))) << "closing ends a running request";
  EXPECT_FALSE(threads_->IsRunning(WebLookupThreads::Balance));
  EXPECT_EQ(window_.Count("GuiBalance"), 0u);
}

TEST_F(WebLookupTest, ThreadLeftRunningKeepsTheStateItUses) {
  peer_.Route("/bal", HttpReply().Body("5").Delay(30));
  Set("BalanceServer", HostPort(peer_));
  Set("BalancePage", "/bal");
  Start(WebLookupThreads::Balance);
  state_->BalanceWakeUp().Signal();
  ASSERT_TRUE(Requests(peer_, 1));

  // The window gives up waiting at once and goes, with its share of the state.
  std::weak_ptr<RefreshState> left = state_;
  // A zero wait returns at once, so the thread may still be in its request when the object and the
  // fixture's share go.
  threads_->Stop(PTimeInterval(0));
  threads_.reset();
  state_.reset();
  EXPECT_TRUE(WaitUntil([&] { return left.expired(); })) << "the thread ended and let go";
  EXPECT_EQ(window_.Count("GuiBalance"), 0u);
}

TEST_F(WebLookupTest, RedirectToAnotherHostDropsTheCredentials) {
  HttpPeer target;
  std::string error;
  ASSERT_TRUE(target.Start(error)) << error;
  target.Route("/bal", HttpReply().Body("3"));
  peer_.Route("/bal", HttpReply().Redirect(
                          302, "http://localhost:" + std::to_string(target.Port()) + "/bal"));
  Set("BalanceServer", HostPort(peer_));
  Set("BalancePage", "/bal");
  SetBool("BalanceBasicAuthorization", true);
  Store().SetSipRegistrarLogin("alice");
  Store().SetSipRegistrarPassword("secret");
  Start(WebLookupThreads::Balance);

  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return window_.Count("GuiBalance") >= 1; }));
  EXPECT_EQ(peer_.Requests().at(0).Header("Authorization"), "Basic YWxpY2U6c2VjcmV0");
  EXPECT_FALSE(target.Requests().at(0).HasHeader("Authorization"));
  EXPECT_EQ(Events("GuiBalance"), Lines{"GuiBalanceMessage 3 "});
}

TEST_F(WebLookupTest, WakeUpWhileOfflineShortensThePeriod) {
  talvox::test::ManualClock clock;
  peer_.Route("/bal", HttpReply().Body("5"));
  Set("BalanceServer", HostPort(peer_));
  Set("BalancePage", "/bal");
  // Set before Start, so that the first pass is bound to find the line offline.
  state_->SetOffline(true);
  TraceCapture trace(5);
  Start(WebLookupThreads::Balance);
  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return trace.Contains("not registered"); }));
  // No wake-up follows, so only the passing of time on the manual clock can bring the next pass.
  state_->SetOffline(false);

  // The next pass comes after the short period (5 s), long before the long one (60 s).
  PInt64 advanced = 0;
  // Each poll moves the clock on by one second until a request is seen. The thread needs real time
  // to react, so advanced may go somewhat beyond 5000, but it must stay below 60000.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!peer_.Requests().empty())
          return true;
        clock.Advance(1000);
        advanced += 1000;
        return false;
      },
      std::chrono::milliseconds(10000), std::chrono::milliseconds(20)));
  EXPECT_LT(advanced, 60000);
  EXPECT_TRUE(WaitUntil([&] { return window_.Count("GuiBalance") >= 1; }));
}

TEST_F(WebLookupTest, RateCarriesTheNumberOfEachWakeUp) {
  peer_.Route("/rate", HttpReply().Body("Rate: 0.045 USD/min"));
  // The blanks around the address must be trimmed, and both {NUMBER} places filled: "+1 555#"
  // becomes %2B1%20555%23 in each.
  Set("RateUrl", " http://" + HostPort(peer_) + "/rate?n={NUMBER}&t={NUMBER} ");
  Set("RatePattern", "rate:");
  Start(WebLookupThreads::Rate);

  state_->SetRemotePartyNumber("+1 555#");
  ASSERT_TRUE(Pass(state_->RateWakeUp(), [&] { return window_.Count("GuiRate") >= 1; }));
  state_->SetRemotePartyNumber("0123");
  // The dollar sign stands between the pattern and the digits, so no rate is read and the window
  // gets "0 0" instead of 0.05.
  peer_.Route("/rate", HttpReply().Body("Rate: $0.05/min"));
  ASSERT_TRUE(Pass(state_->RateWakeUp(), [&] { return window_.Count("GuiRate") >= 2; }));
  peer_.Route("/rate", HttpReply().Status(503).Body("Rate: 9"));
  // This pass posts nothing, so only its request can be waited for. The next pass runs on the same
  // thread, and its trace line shows that this one has ended too.
  ASSERT_TRUE(Pass(state_->RateWakeUp(), [&] { return peer_.Requests().size() >= 3; }));

  // Without a number the pass ends before asking, which is why the server still counts three
  // requests below.
  state_->SetRemotePartyNumber("");
  TraceCapture trace(4);
  ASSERT_TRUE(Pass(state_->RateWakeUp(), [&] { return trace.Contains("has no number"); }));

  const std::vector<interop::HttpRequest> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "n=%2B1%20555%23&t=%2B1%20555%23");
  EXPECT_EQ(requests[1].query, "n=0123&t=0123");
  EXPECT_EQ(Events("GuiRate"), (Lines{"GuiRateMessage 0.045 1", "GuiRateMessage 0 0"}));
}

TEST_F(WebLookupTest, NonceOnlyWhileOnlineAndWithAPattern) {
  talvox::test::ManualClock clock;
  // The value is wrapped in markup, which has to be left out: the window gets 9f86d0 alone.
  peer_.Route("/nonce", HttpReply().Body("nonce=<b>9f86d0</b>"));
  Set("NonceUrl", "http://" + HostPort(peer_) + "/nonce");
  Set("NoncePattern", "nonce=");
  state_->SetOffline(true);
  TraceCapture trace(5);
  Start(WebLookupThreads::Nonce);

  ASSERT_TRUE(Pass(state_->NonceWakeUp(), [&] { return trace.Contains("not registered"); }));
  state_->SetOffline(false);
  ASSERT_TRUE(Pass(state_->NonceWakeUp(), [&] { return window_.Count("GuiNonce") >= 1; }));
  EXPECT_EQ(peer_.Requests().size(), 1u) << "none while offline";

  // An hour without a wake-up asks again.
  ASSERT_TRUE(WaitUntil([&] {
    // Steps of one minute, 60 to the hour. The clock stops once the second request is in, so that
    // no third one falls due and the count of exactly two below holds.
    if (peer_.Requests().size() < 2)
      clock.Advance(60000);
    return window_.Count("GuiNonce") >= 2;
  }));

  // Clearing the pattern switches the look-up off: the wake-up is traced but brings no request.
  Set("NoncePattern", "");
  ASSERT_TRUE(Pass(state_->NonceWakeUp(), [&] { return trace.Contains("has no pattern"); }));
  EXPECT_EQ(peer_.Requests().size(), 2u);
  EXPECT_EQ(Events("GuiNonce"), (Lines(2, "GuiNonceMessage 9f86d0")));
}

TEST_F(WebLookupTest, TracesHoldNoFormOfThePassword) {
  peer_.Route("/bal", HttpReply().Body("Balance: 1"));
  // The rate look-up fails on purpose, so that the lines traced for an error are searched as well
  // as those for a success.
  peer_.Route("/rate", HttpReply().Status(500));
  Set("BalanceServer", HostPort(peer_));
  Set("BalancePage", "/bal?p={PASSWORD}&m={PASSWORD_MD5}");
  Set("BalancePattern", "balance:");
  Set("RateUrl", "http://" + HostPort(peer_) + "/rate?p={PASSWORD}&n={NUMBER}");
  SetBool("BalanceBasicAuthorization", true);
  Store().SetSipRegistrarLogin("alice");
  Store().SetSipRegistrarPassword("s3cr3t-Pw");
  state_->SetRemotePartyNumber("0123");

  TraceCapture trace(6);
  Start(WebLookupThreads::Balance);
  Start(WebLookupThreads::Rate);
  ASSERT_TRUE(Pass(state_->BalanceWakeUp(), [&] { return window_.Count("GuiBalance") >= 1; }));
  ASSERT_TRUE(Pass(state_->RateWakeUp(), [&] { return trace.Contains("Rate look-up at"); }));
  // Ends the threads before the capture stops, so that whatever they trace while closing is
  // searched too.
  threads_.reset();
  trace.Stop();

  // Proves that the password and its MD5 really were sent; otherwise their absence from the trace
  // would show nothing.
  EXPECT_EQ(peer_.Requests().at(0).query, "p=s3cr3t-Pw&m=7bd995d4a495db41dd7aa0673b0801a0");
  const std::string text = trace.Text();
  // Guards against an empty capture, in which the search below would pass without having looked at
  // anything.
  EXPECT_TRUE(trace.Contains("127.0.0.1")) << text;
  // The password as typed, its MD5 and its encoded forms. The last string is the tail of the one
  // before it, so a header traced without its beginning is found as well.
  for (const char* secret :
       {"s3cr3t-Pw", "7bd995d4a495db41dd7aa0673b0801a0", "YWxpY2U6czNjcjN0LVB3", "czNjcjN0LVB3"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

}  // namespace
