// The update check against a real HTTP(S) server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "interop/support/http_peer.h"
#include "ptlib/thread.h"
#include "ptlibex/updater.h"
#include "support/scoped_env.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using interop::HttpPeer;
using interop::HttpReply;
using talvox::test::ScopedEnv;

// What the update check's notifier saw, read on the notifier's thread as the window does.
class Receiver : public PObject {
  PCLASSINFO(Receiver, PObject);

public:
  // Raised after last_ is stored, so a test that sees it grow can read that call's values through
  // Last().
  std::atomic<int> calls{0};
  // Set at the very end of OnDone, after `action` and `block`; still false while the notifier
  // holds its thread.
  std::atomic<bool> done{false};
  std::chrono::milliseconds block{0};  // how long the notifier holds its thread
  // Runs on the notifier's thread without the lock, so it has to be set before the check starts.
  std::function<void(PUpdater&)> action;

  // The texts are copies and stay readable once the updater is gone; `source` is kept just to
  // compare addresses.
  struct Seen {
    PObject* source = nullptr;
    INT parameter = 0;
    bool result = false;
    PString version, address, message, thread;
  };
  Seen Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

  PNotifier Notifier() { return PCREATE_NOTIFIER(OnDone); }

  // Stores what it saw, counts the call, then runs `action` and the sleep. `action` may delete the
  // updater, so `note` must not be touched after it.
  PDECLARE_NOTIFIER(PUpdater, Receiver, OnDone) {
    {
      // The lock covers the copy alone. Held through the sleep below, it would make Last() wait as
      // long as the notifier blocks.
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = {&note,
               extra,
               note.GetResult(),
               note.GetNewVersion(),
               note.GetDownloadAddress(),
               note.GetMessage(),
               PThread::Current()->GetThreadName()};
    }
    ++calls;
    if (action)
      action(note);
    if (block.count() > 0)
      std::this_thread::sleep_for(block);  // a notifier that does not come back
    done = true;
  }

private:
  std::mutex mutex_;
  Seen last_;
};

// Gives each test a running server of its own. As a fixture member it outlives the updaters in the
// test bodies, so a check cut short by a destructor still has its server.
class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(peer.Start(error)) << error;
  }

  // Runs one whole check and waits for its notifier. The thread of an earlier check may still
  // be on its way out after calling its notifier, and the updater refuses a second check until
  // it has ended, so the check is asked again until it is taken.
  bool Check(PUpdater& updater, Receiver& receiver, const std::string& address,
             const char* version = "2.4.476") {
    // Taken before the check is asked for, since the notifier may run before the second wait
    // begins: with 1 call so far, the wait ends at 2.
    const int before = receiver.calls;
    if (!talvox::test::WaitUntil([&] {
          return updater.CheckForUpdate(address, "Corrib", version, receiver.Notifier(), 7);
        }))
      return false;
    return talvox::test::WaitUntil([&] { return receiver.calls > before; });
  }

  HttpPeer peer;
};

TEST_F(UpdaterTest, AsksWithProductAndVersionAndTellsTheNotifier) {
  peer.Route("/check", HttpReply().Body("2.5.480|https://dl.example/setup.exe|Better echo"));
  // Capturing starts before the check, so that the thread's start line is in it.
  talvox::test::TraceCapture trace(6);
  PUpdater updater;
  Receiver receiver;
  ASSERT_TRUE(Check(updater, receiver, peer.Url("/check?product=Old&keep=no")));

  const Receiver::Seen seen = receiver.Last();
  EXPECT_EQ(seen.source, &updater);
  EXPECT_EQ(seen.parameter, 7);
  EXPECT_TRUE(seen.result);
  EXPECT_EQ(seen.version, "2.5.480");
  EXPECT_EQ(seen.address, "https://dl.example/setup.exe");
  EXPECT_EQ(seen.message, "Better echo");
  // The 15 characters are the prefix of the thread's name, which shows that the notifier runs on
  // the check's own thread and not on the test's.
  EXPECT_EQ(seen.thread.Left(15), "CheckForUpdate:");

  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/check");
  EXPECT_EQ(requests[0].query, "product=Corrib&version=2.4.476");  // the address's own is gone
  EXPECT_EQ(requests[0].Header("User-Agent"), "Corrib");

  // The notifier runs before the thread ends, so the stop line may still be missing when Check
  // returns. Once it is there, the earlier lines can be tested without waiting.
  ASSERT_TRUE(talvox::test::WaitUntil(
      [&] { return trace.Contains("[OnCheckForUpdateThread] Thread stopped."); }));
  EXPECT_TRUE(trace.Contains("[OnCheckForUpdateThread] Thread started"));
  EXPECT_TRUE(trace.Contains(
      "PUpdater\tServer returned:\n2.5.480|https://dl.example/setup.exe|Better echo"));
}

// A reply line reads version|address|message, alone or inside an HTML page. The version alone
// decides the result: a version that isn't newer still delivers its texts, and a dropped address
// still leaves the result true.
TEST_F(UpdaterTest, RepliesDecideResultAndTexts) {
  const struct {
    const char* name;
    std::string body;
    const char* current;
    bool result;
    const char* version;
    const char* address;
    const char* message;
  } cases[] = {
      {"plain line", "1.3|https://dl.example/x|y", "1.2", true, "1.3", "https://dl.example/x", "y"},
      {"HTML page",
       "<html><body>\n<h1>Talvox</h1>\n<p>2.5|https://dl.example/new|Faster</p>\n</body></html>",
       "2.4.476", true, "2.5", "https://dl.example/new", "Faster"},
      {"not newer", "2.4.476|https://dl.example/same|Same", "2.4.476", false, "2.4.476",
       "https://dl.example/same", "Same"},
      {"download address not https", "3.0|http://dl.example/setup.exe|Plain", "2.4.476", true,
       "3.0", "", "Plain"},
      {"download address a local program", "3.0|/usr/bin/xterm|Run me", "2.4.476", true, "3.0", "",
       "Run me"},
  };
  PUpdater updater;  // one updater, one check after the other
  Receiver receiver;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r" + std::to_string(++n);
    peer.Route(path, HttpReply().Body(c.body));
    // A new capture for each case: with a shared one, the drop line of the fourth case would also
    // satisfy the fifth.
    talvox::test::TraceCapture trace(2);
    ASSERT_TRUE(Check(updater, receiver, peer.Url(path), c.current));
    const Receiver::Seen seen = receiver.Last();
    EXPECT_EQ(seen.result, c.result);
    EXPECT_EQ(seen.version, c.version);
    EXPECT_EQ(seen.address, c.address);
    EXPECT_EQ(seen.message, c.message);
    // The drop line has to appear exactly when the expected address is empty.
    EXPECT_EQ(trace.Contains("Download address dropped"), *c.address == '\0');
  }
}

TEST_F(UpdaterTest, EmptyReplyOrNoReplyLineKeepTheEarlierTexts) {
  peer.Route("/good", HttpReply().Body("3.0|https://dl.example/s|m"));
  peer.Route("/empty", HttpReply());
  peer.Route("/words", HttpReply().Body("<html>Nothing to see</html>"));
  PUpdater updater;
  Receiver receiver;
  ASSERT_TRUE(Check(updater, receiver, peer.Url("/good")));
  // The result must be true first, so that the false below is a change made by the later check and
  // not a leftover.
  ASSERT_TRUE(receiver.Last().result);
  for (const char* path : {"/empty", "/words"}) {
    SCOPED_TRACE(path);
    talvox::test::TraceCapture trace(6);
    ASSERT_TRUE(Check(updater, receiver, peer.Url(path)));
    const Receiver::Seen seen = receiver.Last();
    EXPECT_FALSE(seen.result);
    EXPECT_EQ(seen.version, "3.0");
    EXPECT_EQ(seen.address, "https://dl.example/s");
    // Both fetches succeed, so neither counts as a failed page; the server's text is traced just
    // for the one with a body.
    EXPECT_EQ(trace.Contains("Server returned"), std::string(path) == "/words");
    EXPECT_FALSE(trace.Contains("Could not get page"));
  }
}

// Breaks the fetch in six ways, and expects a false result, a notifier call and a trace line
// without the address's secrets. The 9.0 replies are newer than 2.4.476, so accepting one of them
// by mistake would turn the result true.
TEST_F(UpdaterTest, FailedFetchesEndFalseAndStillCallTheNotifier) {
  HttpPeer secure, wrongHost;
  std::string error;
  ASSERT_TRUE(secure.StartTls(error)) << error;
  ASSERT_TRUE(wrongHost.StartTls(error, "DNS:elsewhere.example")) << error;
  peer.Route("/missing", HttpReply().Status(404).Body("1.0|https://dl.example/x|y"));
  peer.Route("/big", HttpReply().Body("9.0|https://dl.example/x|y\n").Size(2 * 1024 * 1024));
  peer.Route("/plain", HttpReply().Body("9.0|https://dl.example/x|y"));
  secure.Route("/check", HttpReply().Body("9.0|https://dl.example/x|y"));
  secure.Route("/down", HttpReply().Redirect(302, peer.Url("/plain")));
  wrongHost.Route("/check", HttpReply().Body("9.0|https://dl.example/x|y"));
  const unsigned refusing = interop::RefusingPort();
  ASSERT_NE(refusing, 0u);

  // Each address carries a password in its user part and in its query.
  const auto withSecrets = [](const std::string& url) {
    const size_t slashes = url.find("//") + 2;
    return url.substr(0, slashes) + "alice:hunter2@" + url.substr(slashes) + "?pin=8642";
  };
  const struct {
    const char* name;
    std::string url;
    // CA file to trust during the case. "unknown CA" trusts the other server's file; "wrong host"
    // and "https to http" trust the right one, so that only the host name or the redirect can make
    // them fail.
    std::optional<std::string> trustedCa;
  } cases[] = {
      {"404", peer.Url("/missing"), std::nullopt},
      {"refused port", "http://127.0.0.1:" + std::to_string(refusing) + "/check", std::nullopt},
      {"body over the cap", peer.Url("/big"), std::nullopt},
      {"unknown CA", secure.Url("/check"), wrongHost.CaFile()},
      {"wrong host", wrongHost.Url("/check"), wrongHost.CaFile()},
      {"https to http", secure.Url("/down"), secure.CaFile()},
  };
  PUpdater updater;
  Receiver receiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust("SSL_CERT_FILE", c.trustedCa ? c.trustedCa->c_str() : nullptr);
    talvox::test::TraceCapture trace(6);
    const std::string address = withSecrets(c.url);
    ASSERT_TRUE(Check(updater, receiver, address));
    EXPECT_FALSE(receiver.Last().result);
    trace.Stop();
    const std::string lines = trace.Text();
    // Built from the address before the secrets were added, so the expected line has neither user
    // part nor query. With no '?' found, substr keeps the whole address.
    const std::string bare = c.url.substr(0, c.url.find('?'));
    EXPECT_NE(lines.find("PUpdater\tError: Could not get page: " + bare + "\n"), std::string::npos)
        << lines;
    for (const char* secret : {"hunter2", "8642", "alice"})
      EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in " << lines;
  }
  EXPECT_EQ(peer.Requests().size(), 2u);  // /missing and /big, never /plain
  // The name mismatch has to stop the connection before a request is sent, so the address's
  // secrets don't reach that server either.
  EXPECT_EQ(wrongHost.Requests().size(), 0u);

  // The same server with its CA trusted answers.
  ScopedEnv trust("SSL_CERT_FILE", secure.CaFile().c_str());
  // The control for the "unknown CA" case: same address path, different trust. It also shows that
  // the updater still works after six failures.
  ASSERT_TRUE(Check(updater, receiver, secure.Url("/check")));
  EXPECT_TRUE(receiver.Last().result);
  EXPECT_EQ(receiver.Last().version, "9.0");
}

TEST_F(UpdaterTest, ASecondCheckWaitsForTheFirstAndDestroyingAbortsIt) {
  peer.Route("/hung", HttpReply().Body("9.0|https://dl.example/x|y").Delay(30));
  PAssertCapture asserts;
  auto updater = std::make_unique<PUpdater>();
  Receiver first, second;
  ASSERT_TRUE(updater->CheckForUpdate(peer.Url("/hung"), "Corrib", "2.4.476", first.Notifier(), 1));
  // Makes sure the first check is in the middle of its fetch, both when the second is asked for
  // and when the updater is destroyed.
  ASSERT_TRUE(peer.WaitForRequests(1));
  EXPECT_FALSE(
      updater->CheckForUpdate(peer.Url("/other"), "Corrib", "2.4.476", second.Notifier(), 2));

  const auto start = std::chrono::steady_clock::now();
  // The reply is held back for 30 seconds, so returning within 2 means that the destructor aborted
  // the fetch instead of waiting it out.
  updater.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(asserts.Count(), 0u);
  EXPECT_EQ(peer.Requests().size(), 1u);  // the refused check asked nothing
}

TEST_F(UpdaterTest, ANotifierThatDoesNotReturnIsLeftBehindAfterFiveSeconds) {
  peer.Route("/check", HttpReply().Body("9.0|https://dl.example/x|y"));
  talvox::test::TraceCapture trace(4);
  PAssertCapture asserts;
  auto updater = std::make_unique<PUpdater>();
  Receiver receiver;
  // Longer than the five seconds the destructor waits, so the destructor gives up about a second
  // before the notifier returns.
  receiver.block = 6000ms;
  ASSERT_TRUE(
      updater->CheckForUpdate(peer.Url("/check"), "Corrib", "2.4.476", receiver.Notifier(), 0));
  // The count is raised just before the sleep, so the destructor starts waiting with nearly the
  // whole 6000 ms still ahead.
  ASSERT_TRUE(talvox::test::WaitUntil([&] { return receiver.calls == 1; }));

  const auto start = std::chrono::steady_clock::now();
  updater.reset();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  // Below the 6000 ms block: the destructor left on its own limit, not because the notifier had
  // finished.
  EXPECT_LT(waited, 5900ms);
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_NE(asserts.Last().find("CheckForUpdate Thread didn't terminate gracefully"),
            std::string::npos);
  // The thread is still inside `receiver`, a local of this test, so the test has to see it stop
  // before returning.
  EXPECT_FALSE(receiver.done);

  // The thread finishes on its own, touching nothing of the updater, and deletes itself.
  ASSERT_TRUE(talvox::test::WaitUntil(
      [&] { return trace.Contains("[OnCheckForUpdateThread] Thread stopped."); }, 5000ms));
  EXPECT_TRUE(receiver.done);
}

TEST_F(UpdaterTest, ANotifierThatDestroysTheUpdaterIsReportedAndSurvived) {
  peer.Route("/check", HttpReply().Body("9.0|https://dl.example/x|y"));
  talvox::test::TraceCapture trace(4);
  PAssertCapture asserts;
  // A plain pointer because the notifier deletes the object; a smart pointer would delete it a
  // second time.
  PUpdater* updater = new PUpdater;
  Receiver receiver;
  // The destructor then runs on the check's own thread, the very one it would have to wait for.
  receiver.action = [](PUpdater& u) { delete &u; };
  ASSERT_TRUE(
      updater->CheckForUpdate(peer.Url("/check"), "Corrib", "2.4.476", receiver.Notifier(), 0));
  ASSERT_TRUE(talvox::test::WaitUntil(
      [&] { return trace.Contains("[OnCheckForUpdateThread] Thread stopped."); }));
  // Two reports in this order: the logic error first, then the thread that did not end. `updater`
  // dangles by now, so the test relies on the trace and the captured reports.
  ASSERT_EQ(asserts.Count(), 2u);
  EXPECT_NE(asserts.Text(0).find("Logic error"), std::string::npos);
  EXPECT_NE(asserts.Text(1).find("didn't terminate gracefully"), std::string::npos);
}

TEST_F(UpdaterTest, AnEmptyNotifierIsReportedAndTheCheckStillRuns) {
  peer.Route("/check", HttpReply().Body("9.0|https://dl.example/x|y"));
  talvox::test::TraceCapture trace(4);
  PAssertCapture asserts;
  PUpdater updater;
  ASSERT_TRUE(updater.CheckForUpdate(peer.Url("/check"), "Corrib", "2.4.476", PNotifier(), 0));
  // The report must be there as soon as the call returns, before the check is waited for.
  ASSERT_EQ(asserts.Count(), 1u);
  EXPECT_NE(asserts.Last().find("Notifier is NULL"), std::string::npos);
  ASSERT_TRUE(talvox::test::WaitUntil(
      [&] { return trace.Contains("[OnCheckForUpdateThread] Thread stopped."); }));
  EXPECT_EQ(peer.Requests().size(), 1u);
  // With no notifier to pass it on, the result is read from the updater, after the stop line shows
  // that the thread is through.
  EXPECT_TRUE(updater.GetResult());
  // Still one: finishing the check without a notifier must not raise a second report.
  EXPECT_EQ(asserts.Count(), 1u);
}

}  // namespace
