// Calls between two small endpoints of the test's own (no signalling protocol, no media): the
// phases, the callbacks with the threads they run on, clearing and the lifetime of the objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opal/call.h"
#include "opal/connection.h"
#include "opal/endpoint.h"
#include "opal/manager.h"
#include "ptlib/thread.h"
#include "support/wait.h"

namespace {

using talvox::test::WaitUntil;

std::atomic<int> g_liveConnections{0};
std::atomic<int> g_liveCalls{0};
// While set, a connection deleted on its release thread waits in its destructor.
std::atomic<bool> g_holdReleaseDeletes{false};
std::atomic<int> g_heldDeletes{0};
// While set, a release thread waits before it reports the release.
std::atomic<bool> g_holdReleases{false};

// The events of a test in the order they happened, with the name of the thread they ran on.
class Log {
public:
  void Add(const std::string& event) {
    PThread* t = PThread::Current();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    threads_.push_back(t != nullptr ? t->GetThreadName().str() : std::string());
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string ThreadOf(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == event)
        return threads_[i];
    return "<none>";
  }
  // Position of the first event, or -1.
  int IndexOf(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == event)
        return int(i);
    return -1;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    threads_.clear();
  }
  int Count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_)
      n += e == event;
    return n;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> threads_;
};

class TestCall : public OpalCall {
public:
  explicit TestCall(OpalManager& manager) : OpalCall(manager) { ++g_liveCalls; }
  ~TestCall() override { --g_liveCalls; }
};

class TestConnection : public OpalConnection {
public:
  TestConnection(OpalCall& call, OpalEndPoint& ep, const PString& token, Log& log)
      : OpalConnection(call, ep, token), log_(log) {
    ++g_liveConnections;
  }
  ~TestConnection() override {
    PThread* thread = PThread::Current();
    if (g_holdReleaseDeletes.load() && thread != nullptr &&
        thread->GetThreadName().Find("OnRelease:") == 0) {
      ++g_heldDeletes;
      while (g_holdReleaseDeletes.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --g_liveConnections;
  }

  void OnReleased() override {
    while (g_holdReleases.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log_.Add(std::string(GetEndPoint().GetPrefixName()) + ":OnReleased");
    OpalConnection::OnReleased();
  }

private:
  Log& log_;
};

class TestEndPoint : public OpalEndPoint {
public:
  TestEndPoint(OpalManager& manager, const char* prefix, Log& log)
      : OpalEndPoint(manager, prefix, 0), log_(log), name_(prefix) {}

  BOOL MakeConnection(OpalCall& call, const PString& party, void* userData) override {
    if (userData != nullptr)  // the caller's token, which must be filled in already
      tokenSeenAtFirstCallback = *static_cast<PString*>(userData) == call.GetToken();
    if (refuse)
      return FALSE;
    log_.Add(name_ + ":MakeConnection " + party.str());
    PString token = psprintf("%s/%d", name_.c_str(), ++counter_);
    if (!tokenHost.empty())
      token += "@" + tokenHost;
    TestConnection* connection = new TestConnection(call, *this, token, log_);
    connection->SetRemotePartyName(party);
    connection->SetRemotePartyAddress(party);
    AddConnection(connection);
    OnNewConnection(call, *connection);
    if (call.GetConnection(0, PSafeReference) == connection)
      return connection->SetUpConnection();
    return TRUE;
  }

  OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection&, const PString&) override {
    log_.Add(name_ + ":OnAnswerCall");
    return answer;
  }
  void OnAlerting(OpalConnection& c) override {
    log_.Add(name_ + ":OnAlerting");
    OpalEndPoint::OnAlerting(c);
  }
  void OnConnected(OpalConnection& c) override {
    log_.Add(name_ + ":OnConnected");
    OpalEndPoint::OnConnected(c);
  }
  void OnEstablished(OpalConnection& c) override {
    log_.Add(name_ + ":OnEstablished");
    OpalEndPoint::OnEstablished(c);
  }

  OpalConnection::AnswerCallResponse answer = OpalConnection::AnswerCallPending;
  bool refuse = false;
  bool tokenSeenAtFirstCallback = false;
  std::string tokenHost;  // tokens are "<prefix>/<n>@<tokenHost>" when set

private:
  Log& log_;
  std::string name_;
  std::atomic<int> counter_{0};
};

class TestManager : public OpalManager {
public:
  explicit TestManager(Log& log) : log_(log) {}
  OpalCall* CreateCall() override { return new TestCall(*this); }
  void OnEstablishedCall(OpalCall& call) override {
    log_.Add("OnEstablishedCall");
    OpalManager::OnEstablishedCall(call);
  }
  void OnClearedCall(OpalCall& call) override {
    countDuringCleared = GetActiveCallCount();
    reasonDuringCleared = call.GetCallEndReason();
    log_.Add("OnClearedCall");
  }
  std::atomic<PINDEX> countDuringCleared{-1};
  std::atomic<OpalConnection::CallEndReason> reasonDuringCleared{OpalConnection::NumCallEndReasons};

private:
  Log& log_;
};

class CallTest : public ::testing::Test {
protected:
  void SetUp() override {
    manager = new TestManager(log);
    a = new TestEndPoint(*manager, "a", log);
    b = new TestEndPoint(*manager, "b", log);
    ASSERT_TRUE(manager->AddRouteEntry("a:.*   = b:<da>"));
    ASSERT_TRUE(manager->AddRouteEntry("b:.*  = a:<da>"));
  }
  void TearDown() override {
    delete manager;  // clears what is left and lets go of the endpoints
    EXPECT_TRUE(WaitUntil([] { return g_liveConnections == 0 && g_liveCalls == 0; }))
        << g_liveConnections << " connections and " << g_liveCalls << " calls left";
  }

  PSafePtr<OpalConnection> Connection(const PString& token, PINDEX index) {
    PSafePtr<OpalCall> call = manager->FindCallWithLock(token, PSafeReference);
    return call.IsNULL() ? PSafePtr<OpalConnection>() : call->GetConnection(index, PSafeReference);
  }

  Log log;
  TestManager* manager = nullptr;
  TestEndPoint* a = nullptr;  // owned by the manager
  TestEndPoint* b = nullptr;
};

TEST_F(CallTest, CallRunsThroughEveryPhaseAndClearsInOrder) {
  PString token;
  ASSERT_TRUE(manager->SetUpCall("a:*", "b:bob", token, &token));
  ASSERT_FALSE(token.IsEmpty());
  EXPECT_TRUE(a->tokenSeenAtFirstCallback) << "the token is filled before the endpoint is called";
  EXPECT_EQ(1, manager->GetActiveCallCount());

  PSafePtr<OpalConnection> caller = Connection(token, 0);
  PSafePtr<OpalConnection> callee = Connection(token, 1);
  ASSERT_FALSE(caller.IsNULL());
  ASSERT_FALSE(callee.IsNULL());
  EXPECT_EQ(PString("a"), PString(caller->GetEndPoint().GetPrefixName()));
  EXPECT_TRUE(caller->IsOriginating());
  EXPECT_FALSE(callee->IsOriginating());
  EXPECT_EQ(OpalConnection::AlertingPhase, callee->GetPhase());
  EXPECT_EQ(OpalConnection::AlertingPhase, caller->GetPhase());
  EXPECT_EQ(caller,
            manager->FindCallWithLock(token, PSafeReference)->GetOtherPartyConnection(*callee));
  // The route put the dialled address behind the other endpoint's prefix.
  EXPECT_EQ(1, log.Count("b:MakeConnection b:bob"));

  ASSERT_TRUE(callee->SetConnected());
  EXPECT_EQ(OpalConnection::EstablishedPhase, caller->GetPhase());
  EXPECT_EQ(OpalConnection::EstablishedPhase, callee->GetPhase());
  EXPECT_EQ(1, log.Count("OnEstablishedCall"));

  PSyncPoint cleared;
  ASSERT_TRUE(manager->ClearCall(token, OpalConnection::EndedByLocalUser, &cleared));
  ASSERT_TRUE(cleared.Wait(5000));
  EXPECT_EQ(0, manager->GetActiveCallCount());
  EXPECT_EQ(1, manager->countDuringCleared.load())
      << "the call counts as active during OnClearedCall";
  EXPECT_EQ(OpalConnection::EndedByLocalUser, manager->reasonDuringCleared.load());
  EXPECT_EQ(OpalConnection::ReleasedPhase, caller->GetPhase());
  EXPECT_EQ(OpalConnection::ReleasedPhase, callee->GetPhase());

  std::vector<std::string> expected = {
      "a:MakeConnection a:*", "b:MakeConnection b:bob", "b:OnAnswerCall",
      "b:OnAlerting",         "b:OnConnected",          "a:OnConnected",
      "a:OnEstablished",      "b:OnEstablished",        "OnEstablishedCall"};
  std::vector<std::string> events = log.Events();
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(expected,
            std::vector<std::string>(events.begin(), events.begin() + long(expected.size())));
  EXPECT_LT(log.IndexOf("a:OnReleased"), log.IndexOf("OnClearedCall"));
  EXPECT_LT(log.IndexOf("b:OnReleased"), log.IndexOf("OnClearedCall"));
  EXPECT_EQ(1, log.Count("OnClearedCall"));

  // Set-up ran on the caller's thread, each release on a release thread of its own.
  std::string self = PThread::Current()->GetThreadName().str();
  EXPECT_EQ(self, log.ThreadOf("b:OnAlerting"));
  EXPECT_EQ(0u, log.ThreadOf("a:OnReleased").find("OnRelease:"));
  EXPECT_EQ(0u, log.ThreadOf("b:OnReleased").find("OnRelease:"));
  EXPECT_NE(log.ThreadOf("a:OnReleased"), log.ThreadOf("b:OnReleased"));

  caller = nullptr;
  callee = nullptr;
  EXPECT_TRUE(WaitUntil([] { return g_liveConnections == 0 && g_liveCalls == 0; }));
}

TEST_F(CallTest, EndReasonComesFromWhoeverEndedFirst) {
  struct Case {
    const char* name;
    OpalConnection::AnswerCallResponse answer;
    bool releaseCallee;  // else the call is cleared through the manager
    OpalConnection::CallEndReason reason;
  };
  const Case cases[] = {
      {"refused by the callee", OpalConnection::AnswerCallDenied, false,
       OpalConnection::EndedByAnswerDenied},
      {"far end hangs up", OpalConnection::AnswerCallNow, true, OpalConnection::EndedByRemoteUser},
      {"caller gives up while it rings", OpalConnection::AnswerCallPending, false,
       OpalConnection::EndedByCallerAbort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b->answer = c.answer;
    PString token;
    manager->SetUpCall("a:*", "b:bob", token);
    ASSERT_FALSE(token.IsEmpty());
    if (c.answer != OpalConnection::AnswerCallDenied) {
      PSafePtr<OpalConnection> callee = Connection(token, 1);
      ASSERT_FALSE(callee.IsNULL());
      if (c.releaseCallee)
        callee->Release(c.reason);
      else
        manager->ClearCall(token, c.reason);
    }
    ASSERT_TRUE(WaitUntil([&] { return manager->GetActiveCallCount() == 0; }));
    EXPECT_EQ(c.reason, manager->reasonDuringCleared.load());
    EXPECT_EQ(c.answer == OpalConnection::AnswerCallNow ? 1 : 0, log.Count("OnEstablishedCall"));
    log.Clear();
    EXPECT_TRUE(WaitUntil([] { return g_liveConnections == 0 && g_liveCalls == 0; }));
  }
}

// A transfer as the signalling endpoint makes it: a new leg enters the established call, the old
// one is reported released at once and released later. The call goes on and is established
// again when the new leg connects; the old leg's late report changes nothing.
TEST_F(CallTest, ACallWhoseLegIsReplacedIsEstablishedAgainWithTheNewLeg) {
  PString token;
  ASSERT_TRUE(manager->SetUpCall("a:*", "b:bob", token));
  PSafePtr<OpalCall> call = manager->FindCallWithLock(token, PSafeReference);
  ASSERT_FALSE(call.IsNULL());
  PSafePtr<OpalConnection> bob = Connection(token, 1);
  ASSERT_FALSE(bob.IsNULL());
  ASSERT_TRUE(bob->SetConnected());
  ASSERT_EQ(1, log.Count("OnEstablishedCall"));

  ASSERT_TRUE(b->MakeConnection(*call, "b:carol", nullptr));
  PSafePtr<OpalConnection> carol = Connection(token, 2);
  ASSERT_FALSE(carol.IsNULL());
  call->OnReleased(*bob);
  EXPECT_FALSE(call->IsEstablished());
  ASSERT_TRUE(carol->SetUpConnection());
  bob->Release(OpalConnection::EndedByCallForwarded);
  ASSERT_TRUE(WaitUntil([&] { return bob->GetPhase() == OpalConnection::ReleasedPhase; }));
  EXPECT_EQ(1, manager->GetActiveCallCount()) << "the call goes on";
  EXPECT_EQ(1, log.Count("OnEstablishedCall"));

  ASSERT_TRUE(carol->SetConnected());
  EXPECT_EQ(OpalConnection::EstablishedPhase, carol->GetPhase());
  EXPECT_EQ(2, log.Count("OnEstablishedCall"));
  // Connected again (a re-INVITE's answer): still the same established call.
  carol->OnConnected();
  EXPECT_EQ(2, log.Count("OnEstablishedCall"));
  EXPECT_EQ(0, log.Count("OnClearedCall"));

  call->Clear(OpalConnection::EndedByLocalUser);
  EXPECT_TRUE(WaitUntil([&] { return manager->GetActiveCallCount() == 0; }));
  EXPECT_EQ(1, log.Count("OnClearedCall"));
  bob = nullptr;
  carol = nullptr;
  call = nullptr;
}

TEST_F(CallTest, SetUpFailsWithoutEndpointOrRoute) {
  PString token;
  EXPECT_FALSE(manager->SetUpCall("x:*", "b:bob", token)) << "no endpoint for the caller";
  ASSERT_TRUE(manager->SetRouteTable(PStringArray{"a:.* = nowhere:<da>"}));
  token = PString();
  EXPECT_FALSE(manager->SetUpCall("a:*", "b:bob", token))
      << "route to an endpoint that does not exist";
  b->refuse = true;
  ASSERT_TRUE(manager->SetRouteTable(PStringArray{"a:.* = b:<da>"}));
  EXPECT_FALSE(manager->SetUpCall("a:*", "b:bob", token)) << "endpoint refuses the connection";
  EXPECT_TRUE(WaitUntil([&] { return manager->GetActiveCallCount() == 0; }));
  EXPECT_EQ(0, log.Count("OnEstablishedCall"));
}

TEST_F(CallTest, IncomingCallWithoutADestinationGoesToAnyPartyOfTheRoutedEndpoint) {
  // As a signalling endpoint does for a new incoming call: a call of its own, its connection first.
  OpalCall* made = manager->CreateCall();
  PSafePtr<OpalCall> call(made);
  made->safeAutoDelete = TRUE;
  a->answer = OpalConnection::AnswerCallNow;
  ASSERT_TRUE(b->MakeConnection(*call, "b:caller", nullptr));
  EXPECT_EQ(1, log.Count("a:MakeConnection a:*"));
  EXPECT_EQ(1, log.Count("OnEstablishedCall"));
  PSafePtr<OpalConnection> first = call->GetConnection(0, PSafeReference);
  ASSERT_FALSE(first.IsNULL());
  EXPECT_EQ(PString("b"), PString(first->GetEndPoint().GetPrefixName()));
  EXPECT_TRUE(first->IsOriginating());
  // The call is named by the caller and the party it was routed to.
  EXPECT_EQ(call->GetPartyA(), PString("b:caller"));
  EXPECT_EQ(call->GetPartyB(), PString("a:*"));
  call->Clear(OpalConnection::EndedByRemoteUser);
  EXPECT_TRUE(WaitUntil([&] { return manager->GetActiveCallCount() == 0; }));
}

TEST_F(CallTest, ClearAllCallsWaitsForEveryCall) {
  b->answer = OpalConnection::AnswerCallNow;
  for (int i = 0; i < 3; ++i) {
    PString token;
    ASSERT_TRUE(manager->SetUpCall("a:*", "b:bob", token));
  }
  EXPECT_EQ(3, manager->GetActiveCallCount());
  EXPECT_EQ(3, log.Count("OnEstablishedCall"));
  manager->ClearAllCalls(OpalConnection::EndedByLocalUser, TRUE);
  EXPECT_EQ(0, manager->GetActiveCallCount());
  EXPECT_EQ(3, log.Count("OnClearedCall"));
  EXPECT_EQ(0, a->GetConnectionCount());
  EXPECT_EQ(0, b->GetConnectionCount());
}

// A connection of the call that is still being built: while its own constructor runs, the other
// parties of the call leave. Until its creator hands it to the endpoint it belongs to nobody, so
// their release must not reach it (before it is built, that release would run on a half-made
// object and could delete it under its constructor).
class BuiltWhileOthersLeave : public TestConnection {
public:
  BuiltWhileOthersLeave(OpalCall& call, OpalEndPoint& ep, Log& log,
                        const PSafePtr<OpalConnection>& leaving)
      : TestConnection(call, ep, "late", log) {
    SafeReference();  // whatever happens, the test reads this object afterwards
    leaving->Release(OpalConnection::EndedByRemoteUser);
    clearedWhileBuilt = WaitUntil([&] { return call.IsCleared(); });
    phaseAtEndOfBuild = GetPhase();
  }
  bool clearedWhileBuilt = false;
  Phases phaseAtEndOfBuild = NumPhases;
};

TEST_F(CallTest, APartyLeavingWhileAnotherIsBuiltDoesNotReachTheHalfBuiltOne) {
  b->answer = OpalConnection::AnswerCallNow;
  PString token;
  ASSERT_TRUE(manager->SetUpCall("a:*", "b:bob", token));
  PSafePtr<OpalCall> call = manager->FindCallWithLock(token, PSafeReference);
  ASSERT_FALSE(call.IsNULL());
  PSafePtr<OpalConnection> callee = Connection(token, 1);
  ASSERT_FALSE(callee.IsNULL());

  auto* late = new BuiltWhileOthersLeave(*call, *b, log, callee);
  callee = nullptr;
  PSafePtr<OpalConnection> hold(late, PSafeReference);
  late->SafeDereference();  // the constructor's own reference
  EXPECT_TRUE(late->clearedWhileBuilt) << "the two parties left while it was built";
  EXPECT_LT(late->phaseAtEndOfBuild, OpalConnection::ReleasingPhase);
  EXPECT_EQ(1, log.Count("OnClearedCall"));

  // Handed over, it is a connection like any other, and its release lets it go.
  b->AddConnection(late);
  late->Release();
  hold = nullptr;
  call = nullptr;
  EXPECT_TRUE(WaitUntil([] { return g_liveConnections == 0 && g_liveCalls == 0; }));
}

// A release thread that deletes its connection holds the manager's end until it has: the
// deletion lets go of the endpoint and the call and takes the connection's timers out of the
// process's list, all of which end with the manager.
TEST_F(CallTest, TheManagerEndsAfterTheConnectionsItsReleaseThreadsDelete) {
  b->answer = OpalConnection::AnswerCallNow;
  PString token;
  ASSERT_TRUE(manager->SetUpCall("a:*", "b:bob", token));
  // The release threads hold the last references: they report the release only once the
  // clearing thread has let go of the connections.
  struct Unhold {
    ~Unhold() { g_holdReleases = g_holdReleaseDeletes = false; }
  } unhold;
  g_holdReleaseDeletes = true;
  g_holdReleases = true;
  PSyncPoint cleared;
  ASSERT_TRUE(manager->ClearCall(token, OpalConnection::EndedByLocalUser, &cleared));
  g_holdReleases = false;
  ASSERT_TRUE(cleared.Wait(5000));
  ASSERT_TRUE(WaitUntil([] { return g_heldDeletes.load() > 0; }))
      << "no connection was deleted on its release thread";

  std::atomic<bool> ended{false};
  std::thread end([&] {
    delete manager;
    ended = true;
  });
  // Shows that the manager's end waits: nothing may happen for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended.load());
  g_holdReleaseDeletes = false;
  end.join();
  manager = nullptr;
  EXPECT_EQ(g_liveConnections.load(), 0);
}

TEST_F(CallTest, ConnectionFoundByTokenOrByItsPartBeforeTheLastAt) {
  b->answer = OpalConnection::AnswerCallDeferred;
  a->tokenHost = "10.0.0.1";
  PString token;
  ASSERT_TRUE(manager->SetUpCall("a:*", "b:bob", token));
  PSafePtr<OpalConnection> caller = Connection(token, 0);
  ASSERT_FALSE(caller.IsNULL());
  PString own = caller->GetToken();
  ASSERT_EQ(PString("a/1@10.0.0.1"), own);
  struct Case {
    const char* token;
    bool found;
  };
  const Case cases[] = {
      {"a/1@10.0.0.1", true},   // exact
      {"a/1@192.0.2.9", true},  // same part before the last "@"
      {"a/1", true},            // no "@": compared whole with the stored part
      {"a/2@10.0.0.1", false}, {"nothing", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.found, a->GetConnectionWithLock(c.token, PSafeReference) == caller) << c.token;
  EXPECT_FALSE(b->GetConnectionWithLock("b/1", PSafeReadOnly).IsNULL());
  manager->ClearCallSynchronous(token);
  EXPECT_TRUE(a->GetConnectionWithLock(own, PSafeReference).IsNULL());
}

TEST(OpalManagerRoutes, RouteTable) {
  Log log;
  TestManager manager(log);
  new TestEndPoint(manager, "pc", log);
  new TestEndPoint(manager, "sip", log);
  ASSERT_TRUE(manager.AddRouteEntry("pc:.*   = sip:<da>"));
  ASSERT_TRUE(manager.AddRouteEntry("sip:.*  = pc:<da>"));
  EXPECT_FALSE(manager.AddRouteEntry("no equals sign"));
  EXPECT_FALSE(manager.AddRouteEntry("(unclosed = pc:<da>"));
  ASSERT_EQ(2u, manager.GetRouteTable().size());
  EXPECT_EQ(PString("pc:.*"), manager.GetRouteTable()[0].pattern);
  EXPECT_EQ(PString("sip:<da>"), manager.GetRouteTable()[0].destination);

  struct Case {
    const char* source;
    const char* destination;
    const char* expected;
  };
  const Case cases[] = {
      {"pc", "sip:1234@192.0.2.1:5070", "sip:1234@192.0.2.1:5070"},
      {"pc", "1234", "sip:1234"},
      {"sip", "sip:alice@example.com", "pc:alice@example.com"},
      {"h323", "sip:1234@host", ""},  // no entry for that source
      {"xpc", "1234", ""},            // a pattern matches the whole text, not a part of it
  };
  for (const Case& c : cases)
    EXPECT_EQ(PString(c.expected), manager.ApplyRouteTable(c.source, c.destination))
        << c.source << " " << c.destination;
}

TEST(OpalManagerEndPoints, AttachFindDetach) {
  Log log;
  TestManager manager(log);
  TestEndPoint* pc = new TestEndPoint(manager, "pc", log);
  PSafePtr<OpalEndPoint> held(pc);
  {
    TestEndPoint* duplicate = new TestEndPoint(manager, "pc", log);  // refused: the prefix is taken
    PSafePtr<OpalEndPoint> onlyHolder(duplicate);
    duplicate->safeAutoDelete = TRUE;
  }
  EXPECT_EQ(1u, manager.GetEndPoints().size());
  EXPECT_EQ(held, manager.FindEndPoint("PC")) << "prefixes compare without case";
  EXPECT_TRUE(manager.DetachEndPoint("pc"));
  EXPECT_FALSE(manager.DetachEndPoint("pc"));
  EXPECT_TRUE(manager.FindEndPoint("pc").IsNULL());
  EXPECT_EQ(PString("pc"), PString(held->GetPrefixName()))
      << "a holder keeps a detached endpoint alive";
}

}  // namespace
