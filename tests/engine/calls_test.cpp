// The engine's calls against a far end of the test's own (an endpoint "far" standing in for the
// network leg, routed to and from the sound card): the call states the window sees for each
// course of a call, the tones the two players play, the call's connected time, and the
// sound-card connection's tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "opal/call.h"
#include "opal/connection.h"
#include "opal/endpoint.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using talvox::test::TraceCapture;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;

// The far party: waits to be told to ring (Ring), rings at once, answers at once, refuses, or
// answers as soon as it rings. Its release can be held back, as a far end that does not answer
// a BYE.
class FarConnection : public OpalConnection {
public:
  using OpalConnection::OpalConnection;
  // With nothing held this passes straight through. While held, the releasing thread sleeps here,
  // so the call cannot finish clearing. The lock is dropped before the base class runs, so that
  // Hold never has to wait for the rest of the release.
  void OnReleased() override {
    std::unique_lock<std::mutex> lock(gateMutex);
    gateOpen.wait(lock, [this] { return !holdRelease; });
    lock.unlock();
    OpalConnection::OnReleased();
  }
  // Hold(true) has to come before the call is cleared, or the release has already passed the gate.
  // Hold(false) has to follow before the test ends, because TearDown waits for the calls to clear.
  void Hold(bool hold) {
    {
      std::lock_guard<std::mutex> lock(gateMutex);
      holdRelease = hold;
    }
    gateOpen.notify_all();
  }

private:
  std::mutex gateMutex;
  std::condition_variable gateOpen;
  bool holdRelease = false;
};

class FarEndPoint : public OpalEndPoint {
public:
  // Chosen before a call is set up and kept for later calls until changed. RingsLater is the
  // initial value, which leaves the ringing to the fixture's Ring().
  enum Course {
    RingsLater,
    RingsAtOnce,
    AnswersAtOnce,
    RingsAndAnswersAtOnce,
    Refuses,
    Unreachable
  };

  explicit FarEndPoint(OpalManager& manager) : OpalEndPoint(manager, "far", 0) {}

  // Unreachable fails before a connection exists; the other courses get one, with tokens far/1,
  // far/2 and so on. It is added to the endpoint before the call is told of it.
  BOOL MakeConnection(OpalCall& call, const PString& party, void*) override {
    if (course == Unreachable)
      return FALSE;
    auto* connection = new FarConnection(call, *this, psprintf("far/%d", ++count));
    connection->SetRemotePartyName(party);
    AddConnection(connection);
    OnNewConnection(call, *connection);
    // Connection 0 is the calling party. For a call from "far:alice" that is this one, which must
    // start the set-up itself; for a call dialled here the sound card holds that place, and
    // returning TRUE is enough.
    if (call.GetConnection(0, PSafeReference) == connection)
      return connection->SetUpConnection();
    return TRUE;
  }
  // RingsLater defers the answer, so no ringing is reported until AnsweringCall is used. The
  // default covers both courses that ring at once; Unreachable does not get this far, having no
  // connection.
  OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection&, const PString&) override {
    switch (course) {
      case AnswersAtOnce: return OpalConnection::AnswerCallNow;
      case Refuses: return OpalConnection::AnswerCallDenied;
      case RingsLater: return OpalConnection::AnswerCallDeferred;
      default: return OpalConnection::AnswerCallPending;
    }
  }
  void OnAlerting(OpalConnection& connection) override {
    // The base class reports the ringing first, so that the window sees 5 before the 6 that
    // SetConnected brings.
    OpalEndPoint::OnAlerting(connection);
    if (course == RingsAndAnswersAtOnce)
      connection.SetConnected();
  }

  std::atomic<Course> course{RingsLater};

private:
  std::atomic<int> count{0};
};

class CallsTest : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Initialize();
    far = new FarEndPoint(Engine());
    PStringArray routes;
    routes.AppendString("pc:.* = far:<da>");
    routes.AppendString("far:.* = pc:<da>");
    ASSERT_TRUE(Engine().SetRouteTable(routes));
    window_.Flush();
    window_.Clear();
  }
  void TearDown() override {
    // TRUE waits until the calls are gone, so that none is still running when the engine is taken
    // down.
    Engine().ClearAllCalls(OpalConnection::EndedByLocalUser, TRUE);
    EngineFixture::TearDown();
  }

  // The call states the window has seen, once there are `count` of them.
  std::vector<int> States(size_t count = 0) {
    // The count is only a minimum to wait for. The engine is then let finish and the window
    // flushed, so a surplus state shows up in the result and fails an exact comparison.
    if (count > 0)
      window_.WaitForCount("GuiCallStateMessage ", count);
    EXPECT_TRUE(WaitForEngine(Engine()));
    window_.Flush();
    std::vector<int> out;
    for (const std::string& e : window_.Events("GuiCallStateMessage ")) {
      // The sizeof counts the terminating null, 20 in all, which is the index just after the
      // space. The state is the second field: in "GuiCallStateMessage x 5 ..." the next space is
      // at 21, so the number is read from 22. An empty first field works too, its closing space
      // then being at 20.
      size_t from = e.find(' ', sizeof("GuiCallStateMessage")) + 1;
      out.push_back(std::stoi(e.substr(from, e.find(' ', from) - from)));
    }
    return out;
  }
  // In these tests 2 dials, 4 hangs up, 0 answers and 1 rejects. It returns once the engine has
  // dealt with the message, so its direct effects can be checked at once; what the far end does on
  // other threads may come later.
  void Command(int type, const PString& text = PString()) {
    Post(new CallMsg(type, text));
    ASSERT_TRUE(WaitForEngine(Engine()));
  }
  // The far end's connection of the current call.
  PSafePtr<FarConnection> FarSide(const PString& token) {
    // The far end may be either party, depending on who called, so both places are tried and the
    // type decides. The result is null when the call has gone or has no far side yet; callers must
    // check it.
    PSafePtr<OpalCall> call = Engine().FindCallWithLock(token, PSafeReference);
    for (PINDEX i = 0; !call.IsNULL() && i < 2; ++i) {
      PSafePtr<OpalConnection> c = call->GetConnection(i, PSafeReference);
      if (!c.IsNULL() && dynamic_cast<FarConnection*>(&*c) != nullptr)
        return PSafePtr<FarConnection>(static_cast<FarConnection*>(&*c), PSafeReference);
    }
    return PSafePtr<FarConnection>();
  }
  // The far end of the current call rings.
  PSafePtr<FarConnection> Ring() {
    // Gives the answer that RingsLater deferred, which moves an outgoing call from state 4 to 5.
    PSafePtr<FarConnection> farSide = FarSide(Engine().GetCurrentCallToken());
    EXPECT_FALSE(farSide.IsNULL());
    if (!farSide.IsNULL())
      farSide->AnsweringCall(OpalConnection::AnswerCallPending);
    return farSide;
  }
  // A call from the far end to us; its token.
  PString Incoming(const PString& caller = "far:alice") {
    // Returns as soon as the set-up has begun; the window's state 1 may follow later, so tests
    // wait for it with States(1).
    PString token;
    EXPECT_TRUE(Engine().SetUpCall(caller, "pc:*", token));
    return token;
  }

  FarEndPoint* far = nullptr;  // the engine's
};

// ---------------------------------------------------------------------------------------------
// Outgoing calls

TEST_F(CallsTest, OutgoingCallRingsIsAnsweredAndCleared) {
  TraceCapture trace(5);
  Command(2, "123@example.net");
  EXPECT_EQ(States(), std::vector<int>({4}));
  EXPECT_EQ(Engine().GetTonePlayer().GetMode(), CRingTonePlayer::ModeNone)
      << "callstart.wav is not beside the test";
  EXPECT_TRUE(trace.Contains("CRingTonePlayer\tPlayFile: 'callstart.wav'")) << trace.Text();
  const PString token = Engine().GetCurrentCallToken();
  ASSERT_FALSE(token.IsEmpty());
  // The far end was asked for the dialled address.
  PSafePtr<FarConnection> farSide = FarSide(token);
  ASSERT_FALSE(farSide.IsNULL());
  EXPECT_EQ(farSide->GetRemotePartyName(), "far:123@example.net");
  Ring();
  EXPECT_EQ(States(2), std::vector<int>({4, 5}));
  EXPECT_EQ(Engine().GetRingBackPlayer().GetMode(), CRingTonePlayer::ModeTones);

  farSide->SetConnected();
  EXPECT_EQ(States(3), std::vector<int>({4, 5, 6}));
  EXPECT_EQ(Engine().GetRingBackPlayer().GetMode(), CRingTonePlayer::ModeNone);

  // Hanging up gives two states: 7 when the clearing starts and 8 when the call has ended.
  Command(4);
  EXPECT_EQ(States(5), std::vector<int>({4, 5, 6, 7, 8}));
  EXPECT_TRUE(trace.Contains("CRingTonePlayer\tPlayFile: 'calldrop.wav'"));
  EXPECT_TRUE(Engine().GetCurrentCallToken().IsEmpty());
}

TEST_F(CallsTest, SetUpFailuresReportDisconnectedThenIdle) {
  struct Row {
    const char* number;
    FarEndPoint::Course course;
    std::vector<int> states;
    const char* event;  // the window event besides the states
  } rows[] = {
      {"123@example.net", FarEndPoint::Unreachable, {8, 0}, "GuiErrorMessage 484"},
      {"123@example.net", FarEndPoint::Refuses, {8, 0}, "GuiErrorMessage 484"},
      {"123", FarEndPoint::RingsLater, {8, 0}, "GuiRegistrationStateMessage 0 1 701"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    // Called for its waiting alone: events of the row before must have arrived before Clear drops
    // them, or they would be counted in this row.
    States();
    window_.Clear();
    far->course = row.course;
    Command(2, row.number);
    // The failed call's own clear report comes later and says nothing more.
    EXPECT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
    EXPECT_EQ(States(), row.states);
    EXPECT_EQ(window_.Count(row.event), 1u);
    EXPECT_EQ(Engine().GetCallState(), MyOpalManager::CallIdle);
  }
}

TEST_F(CallsTest, FastFarEndIsNotOverwrittenByOutgoing) {
  // The far end reacts while the call is still being set up, so its state arrives before the
  // dialling one. State 4 must then be left out, not sent late: a call already answered would
  // otherwise look as if it were still dialling.
  struct Row {
    FarEndPoint::Course course;
    std::vector<int> states;
  } rows[] = {
      {FarEndPoint::RingsAtOnce, {5}},
      {FarEndPoint::RingsAndAnswersAtOnce, {5, 6}},
      {FarEndPoint::AnswersAtOnce, {6}},
  };
  for (const Row& row : rows) {
    States();
    window_.Clear();
    far->course = row.course;
    Command(2, "123@example.net");
    EXPECT_TRUE(WaitUntil([&] { return States().size() >= row.states.size(); }));
    EXPECT_EQ(States(), row.states) << int(row.course);
    Engine().ClearAllCalls(OpalConnection::EndedByLocalUser, TRUE);
    // Clearing leaves the engine in the disconnected state; the next row has to dial from idle.
    Engine().SetCallState(MyOpalManager::CallIdle, PString());
  }
}

// ---------------------------------------------------------------------------------------------
// Incoming calls

TEST_F(CallsTest, IncomingCallRingsAndIsAnswered) {
  TraceCapture trace(5);
  const PString token = Incoming();
  EXPECT_EQ(States(1), std::vector<int>({1}));
  EXPECT_EQ(Engine().GetCurrentCallToken(), token);
  EXPECT_TRUE(trace.Contains("CRingTonePlayer\tPlayFile: 'ringin.wav'")) << trace.Text();
  // An empty token means the current call. Answering shows as 2, and 6 follows once the call is
  // connected.
  Command(0, "");
  EXPECT_EQ(States(3), std::vector<int>({1, 2, 6}));
}

TEST_F(CallsTest, RejectedIncomingCallEnds) {
  const PString token = Incoming();
  EXPECT_EQ(States(1), std::vector<int>({1}));
  Command(1, token);
  // A rejected call goes from 1 straight to 8, without the 7 that hanging up a connected call
  // gives.
  EXPECT_EQ(States(2), std::vector<int>({1, 8}));
  EXPECT_TRUE(WaitUntil([&] { return !Engine().HasCall(token); }));
}

TEST_F(CallsTest, AutoAnswerOnlyForCallsFromTheServerInUse) {
  SetInt("Main", "AutoAnswer", 1);
  TraceCapture trace(2);
  Incoming();
  // The far end here is no registrar or proxy of ours: the call rings.
  EXPECT_EQ(States(1), std::vector<int>({1}));
  EXPECT_TRUE(trace.Contains("Not answered automatically")) << trace.Text();
}

TEST_F(CallsTest, SameCallReportedTwiceChangesNothing) {
  const PString token = Incoming();
  EXPECT_EQ(States(1), std::vector<int>({1}));
  PSafePtr<OpalCall> call = Engine().FindCallWithLock(token, PSafeReference);
  ASSERT_FALSE(call.IsNULL());
  // The far end called, so it is connection 0 and the sound card is connection 1; the static_cast
  // below relies on that.
  PSafePtr<OpalConnection> soundCard = call->GetConnection(1, PSafeReference);
  ASSERT_FALSE(soundCard.IsNULL());
  PAssertCapture assertions;
  Engine().OnIncomingCall(static_cast<OpalPCSSConnection&>(*soundCard));
  EXPECT_EQ(States(), std::vector<int>({1}));
  ASSERT_EQ(assertions.Count(), 1u);
  EXPECT_NE(assertions.Last().find("Multiple INVITE received"), std::string::npos);
}

TEST_F(CallsTest, SecondCallerWhileConnectedIsRefusedUnseen) {
  const PString first = Incoming();
  Command(0, "");
  EXPECT_EQ(States(3), std::vector<int>({1, 2, 6}));
  const PString second = Incoming("far:bob");
  // The refused call must be gone before the states are read, or a missing event would prove
  // nothing.
  EXPECT_TRUE(WaitUntil([&] { return !Engine().HasCall(second); }));
  EXPECT_EQ(States(), std::vector<int>({1, 2, 6}));
  EXPECT_EQ(Engine().GetCurrentCallToken(), first);
  EXPECT_EQ(Engine().GetCallState(), MyOpalManager::CallConnected);
}

// ---------------------------------------------------------------------------------------------
// Clearing

TEST_F(CallsTest, ClearWithoutACallGoesBackToIdle) {
  Command(4);
  EXPECT_EQ(States(), std::vector<int>({0}));
}

TEST_F(CallsTest, DisconnectTimerThenLateClearReportIsHeardOnce) {
  Command(2, "123@example.net");
  const PString token = Engine().GetCurrentCallToken();
  PSafePtr<FarConnection> farSide = Ring();
  ASSERT_FALSE(farSide.IsNULL());
  farSide->SetConnected();
  EXPECT_EQ(States(3), std::vector<int>({4, 5, 6}));
  farSide->Hold(true);
  // The clock is replaced before hanging up, so that the disconnect timer is started on it and
  // runs out only when told to.
  talvox::test::ManualClock clock;
  Command(4);
  EXPECT_EQ(States(4), std::vector<int>({4, 5, 6, 7}));
  // Two seconds pass for the timers while the far end's release is still held: the 8 that follows
  // comes from the timer, not from the call's end. The real end, once let go, must not add a
  // second 8.
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 2)));
  EXPECT_EQ(States(5), std::vector<int>({4, 5, 6, 7, 8}));
  farSide->Hold(false);
  EXPECT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
  EXPECT_EQ(States(), std::vector<int>({4, 5, 6, 7, 8}));
}

// ---------------------------------------------------------------------------------------------
// Tones

TEST_F(CallsTest, FarEndAudioStopsTheRingBack) {
  Command(2, "123@example.net");
  Ring();
  EXPECT_EQ(States(2), std::vector<int>({4, 5}));
  ASSERT_EQ(Engine().GetRingBackPlayer().GetMode(), CRingTonePlayer::ModeTones);
  PSafePtr<FarConnection> farSide = FarSide(Engine().GetCurrentCallToken());
  ASSERT_FALSE(farSide.IsNULL());
  // Reports the audio by hand, as no sound flows in the test; the ring-back has to stop although
  // the call is not yet connected.
  Engine().OnAudioSignalDetected(*farSide);
  EXPECT_EQ(Engine().GetRingBackPlayer().GetMode(), CRingTonePlayer::ModeNone);
}

TEST_F(CallsTest, LocalKeysWithoutCallAudioPlayOnTheTonePlayer) {
  TraceCapture trace(5);
  Engine().PlayLocalDTMF("159#");
  EXPECT_EQ(Engine().GetTonePlayer().GetMode(), CRingTonePlayer::ModeTones);
  // The trace shows one asterisk for each key, four for "159#", since keys can be a PIN. The loop
  // looks for an opening quote followed by a real key.
  EXPECT_TRUE(trace.Contains("Playing locally DTMF '****'")) << trace.Text();
  for (const char* digits : {"'1", "'5", "'9", "'#"})
    EXPECT_FALSE(trace.Contains(digits)) << digits;
}

// The window presses keys and asks for the state while calls come and go on other threads.
TEST_F(CallsTest, LocalKeysFromTheWindowThreadDuringStateChanges) {
  std::atomic<bool> stop{false};
  std::thread windowThread([&] {
    while (!stop) {
      Engine().PlayLocalDTMF("1");
      Engine().IsIdle("");
      Engine().CanHangupCall("");
      Engine().GetCallDuration();
    }
  });
  for (int i = 0; i < 10; ++i) {
    Command(2, "123@example.net");
    PSafePtr<FarConnection> farSide = FarSide(Engine().GetCurrentCallToken());
    // The far side can be missing here, and the round is still of use: it then hangs up a call
    // that was never answered.
    if (!farSide.IsNULL())
      farSide->SetConnected();
    // Let go before the wait, so that no reference to an ended connection is carried into the next
    // round.
    farSide = nullptr;
    Command(4);
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
  }
  stop = true;
  windowThread.join();
  EXPECT_EQ(Engine().GetCallState(), MyOpalManager::CallDisconnected);
}

// ---------------------------------------------------------------------------------------------
// Connected time

TEST_F(CallsTest, CallDurationCountsConnectedTimeOnly) {
  talvox::test::ManualClock clock;
  Command(2, "123@example.net");
  PSafePtr<FarConnection> farSide = Ring();
  ASSERT_FALSE(farSide.IsNULL());
  clock.Advance(3000);  // ringing does not count
  farSide->SetConnected();
  EXPECT_EQ(States(3), std::vector<int>({4, 5, 6}));
  clock.Advance(5000);
  EXPECT_EQ(Engine().GetCallDuration().GetMilliSeconds(), 5000);
  Command(4);
  EXPECT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
  // Time after the end must not count: the duration stays at the 5000 ms between connecting and
  // clearing, out of 9000 ms on the clock.
  clock.Advance(1000);
  EXPECT_EQ(Engine().GetCallDuration().GetMilliSeconds(), 5000);

  // A call that never connects lasts 0, also after one that did.
  Engine().SetCallState(MyOpalManager::CallIdle, PString());
  far->course = FarEndPoint::Refuses;
  Command(2, "123@example.net");
  EXPECT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
  EXPECT_EQ(Engine().GetCallDuration().GetMilliSeconds(), 0);
}

// ---------------------------------------------------------------------------------------------
// Sound-card connection tokens

TEST_F(CallsTest, SoundCardTokensCountFromOnePerEndPoint) {
  PSafePtr<MyPCSSEndPoint> pcss = Engine().GetPCSSEndPoint();
  ASSERT_FALSE(pcss.IsNULL());
  std::vector<PString> a, b;
  std::thread other([&] {
    for (int i = 0; i < 500; ++i)
      b.push_back(pcss->GetNextConnectionToken());
  });
  for (int i = 0; i < 500; ++i)
    a.push_back(pcss->GetNextConnectionToken());
  // Only after the join may b be read, as the other thread fills it without a lock.
  other.join();
  std::vector<std::string> all;
  for (const PString& t : a)
    all.push_back(t.str());
  for (const PString& t : b)
    all.push_back(t.str());
  std::sort(all.begin(), all.end());
  // Sorting puts equal tokens side by side, and unique returns the end only if it found no such
  // pair. It does not change the vector's size, so the count of 1000 below covers what both
  // threads were given.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "a token was handed out twice";
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(a.front().Left(5), "PCSS/");

  // A new start makes a new endpoint, which counts from 1 again.
  Initialize();
  // The pointer still refers to the endpoint from before the restart, so the new one has to be
  // fetched.
  pcss = Engine().GetPCSSEndPoint();
  ASSERT_FALSE(pcss.IsNULL());
  EXPECT_EQ(pcss->GetNextConnectionToken(), "PCSS/1");
}

}  // namespace
