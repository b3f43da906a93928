// The engine's calls end to end: a headless engine in the test process (the recording window,
// settings of its own, fake sound devices in real time: a WAV microphone playing our 700 Hz tone
// and a WAV speaker) registered at the kamailio fixture as alice, and baresip 1.0.0 registered
// there as bob, playing his 1300 Hz tone and recording what he receives.
//
// A recording passes when the peer's tone is in at least 95 % of its 20 ms frames between
// connect and hang-up (a margin for the path's delay left out at both ends) and the recorder's
// own tone in none.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/tone_check.h"
#include "ptlib/wavfile.h"
#include "ptlibex/dtmf.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using interop::CountTones;
using interop::Print;
using interop::ReadSamples;
using interop::Share;
using interop::ToneCount;
using interop::WriteTone;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;

constexpr double kOurTone = 700, kBobsTone = 1300, kRingTone = 425;
// The share of frames a local sound (ring file, ring-back) must fill while it plays. Its player
// keeps a lead of 40 ms over the device until a late write makes it longer: a busy machine that
// holds it back once costs a gap of a few frames, which says nothing of when the sound plays,
// what these tests look at. 0.9 lets 140 ms of a 1.4 s window go.
constexpr double kLocalSoundShare = 0.9;
class EngineBaresip : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engine_ = std::make_unique<enginetest::KeyRecordingManager>(&window_.Bridge());
    std::string error;
    interop::KamailioRegistrar::Options options;
    options.inviteReplyHeaders = "X-Balance: 7.25\\r\\nX-Credit: 600\\r\\nX-Rate: 0.02\\r\\n";
    ASSERT_TRUE(kamailio.Start(options, error)) << error;

    ASSERT_TRUE(WriteTone(dir_.File("bob.wav"), kBobsTone, 60));
    ASSERT_TRUE(WriteTone(dir_.File("mic.wav"), kOurTone, 10));
    interop::BaresipPeer::Options bobOptions;
    bobOptions.registrarPort = kamailio.GetPort();
    bobOptions.source = dir_.File("bob.wav");
    bobOptions.codecs = {BobsCodecModule()};
    bobOptions.autoAnswer = BobAnswersAtOnce();
    ASSERT_TRUE(bob.Start(bobOptions, error)) << error;

    SetAccount("127.0.0.1:" + PString(kamailio.GetPort()), "alice", "secret");
    SetText("Audio", "SoundPlayDevice", ("Fake:wav,path=" + dir_.File("speaker.wav")).c_str());
    SetText("Audio", "SoundRecordDevice", ("Fake:wav,loop,path=" + dir_.File("mic.wav")).c_str());
    SetInt("Codecs", "UseLowBandwidthCodec", 0);
    SetText("Codecs", "CodecsOrderHighBandwidth", OurCodec());
    SetText("Main", "BalanceSipHeader", "X-Balance");
    SetText("Main", "CreditTimeSipHeader", "X-Credit");
    SetText("Main", "RateSipHeader", "X-Rate");
    SetInt("Audio", "EchoCancelation", 0);
    ASSERT_TRUE(WriteTone(dir_.File("ring.wav"), kRingTone, 2));
    SetText("Audio", "CallRingTone", dir_.File("ring.wav").c_str());
    speakerOpened = PClock::TickMilliseconds();
    Initialize();
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetRegistrationState() == 3; }, 15000ms));
    ASSERT_TRUE(WaitUntil([&] { return kamailio.IsBound("bob"); }, 15000ms)) << bob.Log();
  }
  // The codec of the call: ours by format name, bob's by module.
  virtual const char* OurCodec() const { return "G.711-uLaw-64k"; }
  virtual const char* BobsCodecModule() const { return "g711"; }
  virtual bool BobAnswersAtOnce() const { return true; }

  void TearDown() override {
    engine_.reset();
    bob.Stop();
    kamailio.Stop();
    EngineFixture::TearDown();
  }
  std::string KeysReceived() {
    return static_cast<enginetest::KeyRecordingManager&>(Engine()).Keys();
  }
  // Bob calls us through kamailio; true once it rings here.
  bool BobCallsUs() {
    bob.Command("dial", "sip:alice@127.0.0.1:" + std::to_string(kamailio.GetPort()));
    return WaitForState(1);
  }

  interop::KamailioRegistrar kamailio;
  interop::BaresipPeer bob;
  PInt64 speakerOpened = 0;
};

struct CodecRow {
  const char* ours;
  const char* bobs;
};

class EngineBaresipCodecs : public EngineBaresip, public ::testing::WithParamInterface<CodecRow> {
protected:
  const char* OurCodec() const override { return GetParam().ours; }
  const char* BobsCodecModule() const override { return GetParam().bobs; }
};

INSTANTIATE_TEST_SUITE_P(Codecs, EngineBaresipCodecs,
                         ::testing::Values(CodecRow{"G.711-uLaw-64k", "g711"},
                                           CodecRow{"G.711-ALaw-64k", "g711"},
                                           CodecRow{"GSM-06.10", "gsm"}));

TEST_P(EngineBaresipCodecs, WeCallBob) {
  Command(2, "bob");
  ASSERT_TRUE(WaitForState(6)) << ::testing::PrintToString(States()) << bob.Log();
  const PInt64 connected = PClock::TickMilliseconds();
  // The call runs for a while with audio both ways.
  std::this_thread::sleep_for(3s);
  const PInt64 hungUp = PClock::TickMilliseconds();
  Command(4);
  ASSERT_TRUE(WaitForState(8));
  const PTimeInterval duration = Engine().GetCallDuration();
  EXPECT_NEAR(double(duration.GetMilliSeconds()), double(hungUp - connected), 300);

  // 4, maybe 5, 6, 7, 8; never 4 after a later state. A callee that rings at once may have its
  // 180 handled before the call has been placed: the engine then goes straight to ringing.
  std::vector<int> states = States();
  ASSERT_GE(states.size(), 3u);
  EXPECT_TRUE(states.front() == 4 || states.front() == 5) << ::testing::PrintToString(states);
  EXPECT_EQ(std::vector<int>(states.end() - 3, states.end()), std::vector<int>({6, 7, 8}));
  for (size_t i = 1; i < states.size(); ++i)
    EXPECT_NE(states[i], 4);
  // The billing figures of the answer came before the connected state.
  std::vector<std::string> events = window_.Events("Gui");
  size_t balanceAt = events.size(), connectedAt = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "GuiBalanceMessage 7.25 " && balanceAt == events.size())
      balanceAt = i;
    if (events[i].find("GuiCallStateMessage") == 0 &&
        events[i].find(" 6 bob ") != std::string::npos)
      connectedAt = i;
  }
  EXPECT_LT(balanceAt, connectedAt) << ::testing::PrintToString(events);
  // A repeated 200 (an ACK late on a loaded machine) reports them again.
  EXPECT_GE(window_.Count("GuiCreditTimeMessage 600 1"), 1u);
  EXPECT_GE(window_.Count("GuiRateMessage 0.02 1"), 1u);

  engine_.reset();  // closes our speaker's file
  bob.Stop();       // and bob's recordings
  const std::vector<int16_t> heard = ReadSamples(dir_.File("speaker.wav"));
  const PInt64 from = connected - speakerOpened + 500, to = hungUp - speakerOpened - 300;
  ToneCount ours = CountTones(heard, kBobsTone, kOurTone, from, to);
  Print("our speaker", ours);
  ASSERT_GT(ours.frames, 100u);
  EXPECT_GE(ours.peer * 100, ours.frames * 95) << ours.peer << " of " << ours.frames;
  EXPECT_EQ(ours.own, 0u);

  std::vector<std::string> recordings = bob.Recordings();
  ASSERT_FALSE(recordings.empty()) << bob.Log();
  const std::vector<int16_t> bobHeard = ReadSamples(recordings.back());
  const PInt64 bobLength = PInt64(bobHeard.size() / 8);
  ToneCount his = CountTones(bobHeard, kOurTone, kBobsTone, 500, bobLength - 300);
  Print("bob's recording", his);
  // His recording starts with the first packet he decodes: at least 2 s of the 3 s call.
  ASSERT_GE(his.frames, 75u);
  EXPECT_GE(his.peer * 100, his.frames * 95) << his.peer << " of " << his.frames;
  EXPECT_EQ(his.own, 0u);
}

TEST_F(EngineBaresip, BobCallsUsAndWeAnswer) {
  const std::string reply =
      bob.Command("dial", "sip:alice@127.0.0.1:" + std::to_string(kamailio.GetPort()));
  ASSERT_TRUE(WaitForState(1)) << reply << bob.Log();
  const PInt64 ringing = PClock::TickMilliseconds();
  EXPECT_NE(window_.Events("GuiCallStateMessage").back().find(" 1 bob "), std::string::npos)
      << window_.Events("GuiCallStateMessage").back();
  // The user lets it ring for a moment.
  std::this_thread::sleep_for(1500ms);
  const PInt64 answering = PClock::TickMilliseconds();
  Command(0);
  ASSERT_TRUE(WaitForState(6));
  const PInt64 connected = PClock::TickMilliseconds();
  std::this_thread::sleep_for(3s);
  const PInt64 hungUp = PClock::TickMilliseconds();
  bob.Command("hangup");
  ASSERT_TRUE(WaitForState(8));
  EXPECT_EQ(States(), std::vector<int>({1, 2, 6, 8}));

  engine_.reset();
  bob.Stop();
  const std::vector<int16_t> heard = ReadSamples(dir_.File("speaker.wav"));
  // Our ring file played while the call rang, and not once it was answered.
  EXPECT_GE(Share(heard, kRingTone, ringing - speakerOpened + 400, answering - speakerOpened - 100),
            kLocalSoundShare);
  EXPECT_LE(Share(heard, kRingTone, connected - speakerOpened + 500, hungUp - speakerOpened), 0.0);
  ToneCount ours = CountTones(heard, kBobsTone, kOurTone, connected - speakerOpened + 500,
                              hungUp - speakerOpened - 300);
  Print("our speaker", ours);
  ASSERT_GT(ours.frames, 100u);
  EXPECT_GE(ours.peer * 100, ours.frames * 95) << ours.peer << " of " << ours.frames;
  EXPECT_EQ(ours.own, 0u);
  std::vector<std::string> recordings = bob.Recordings();
  ASSERT_FALSE(recordings.empty());
  const std::vector<int16_t> bobHeard = ReadSamples(recordings.back());
  ToneCount his = CountTones(bobHeard, kOurTone, kBobsTone, 500, PInt64(bobHeard.size() / 8) - 300);
  ASSERT_GE(his.frames, 75u);
  EXPECT_GE(his.peer * 100, his.frames * 95) << his.peer << " of " << his.frames;
}

}  // namespace

namespace {

// Bob rings and waits for his user.
class EngineBaresipRinging : public EngineBaresip {
protected:
  bool BobAnswersAtOnce() const override { return false; }
};

TEST_F(EngineBaresipRinging, CalleeNeverAnswersRingBackUntilWeGiveUp) {
  Command(2, "bob");
  ASSERT_TRUE(WaitForState(5)) << ::testing::PrintToString(States()) << bob.Log();
  const PInt64 ringing = PClock::TickMilliseconds();
  // The user gives up after 8 s of ring-back.
  std::this_thread::sleep_for(8s);
  const PInt64 cancelled = PClock::TickMilliseconds();
  Command(4);
  ASSERT_TRUE(WaitForState(8, 2000ms)) << ::testing::PrintToString(States());
  EXPECT_EQ(StatesFromRinging(), std::vector<int>({5, 7, 8})) << ::testing::PrintToString(States());
  EXPECT_TRUE(WaitUntil([&] { return kamailio.ReadLog().find("REQ CANCEL") != std::string::npos; }))
      << "bob is told the call is off";

  engine_.reset();
  const std::vector<int16_t> heard = ReadSamples(dir_.File("speaker.wav"));
  const PInt64 start = ringing - speakerOpened;
  // 440 and 480 Hz for 2 s, 4 s of silence, then again; a margin for the device's lead.
  for (double hz : {440.0, 480.0}) {
    EXPECT_GE(Share(heard, hz, start + 400, start + 1800), kLocalSoundShare) << hz;
    EXPECT_LE(Share(heard, hz, start + 2600, start + 5800), 0.0) << hz;
    EXPECT_GE(Share(heard, hz, start + 6400, start + 7800), kLocalSoundShare) << hz;
  }
  int peak = 0;
  for (size_t i = size_t(start + 400) * 8; i < size_t(start + 1800) * 8; ++i)
    peak = std::max(peak, std::abs(int(heard[i])));
  EXPECT_GT(peak, 7000);
  EXPECT_LE(peak, 8000) << "the ring-back plays at half level";
  // Nothing after the call is over.
  EXPECT_LE(Share(heard, 440, cancelled - speakerOpened + 1000, PInt64(heard.size() / 8)), 0.0);
}

}  // namespace

namespace {

TEST_F(EngineBaresipRinging, BobRefusesOurCall) {
  Command(2, "bob");
  ASSERT_TRUE(WaitForState(5)) << ::testing::PrintToString(States()) << bob.Log();
  bob.Command("hangup");
  ASSERT_TRUE(WaitForState(8)) << bob.Log();
  // The disconnected state carries the end reason (remote busy, 17), bob's status and its text.
  const std::string last = window_.Events("GuiCallStateMessage").back();
  EXPECT_NE(last.find(" 8  17 486 Rejected"), std::string::npos) << last;
}

// A call relayed by the registrar in use is answered at once; kamailio relays bob's INVITE.
class EngineBaresipAutoAnswer : public EngineBaresip {
protected:
  void SetUp() override {
    SetInt("Main", "AutoAnswer", 1);
    EngineBaresip::SetUp();
  }
};

TEST_F(EngineBaresipAutoAnswer, CallThroughTheRegistrarIsAnsweredWithoutRinging) {
  bob.Command("dial", "sip:alice@127.0.0.1:" + std::to_string(kamailio.GetPort()));
  ASSERT_TRUE(WaitForState(6)) << ::testing::PrintToString(States()) << bob.Log();
  std::vector<int> states = States();
  EXPECT_EQ(std::count(states.begin(), states.end(), 1), 0) << ::testing::PrintToString(states);
  bob.Command("hangup");
  ASSERT_TRUE(WaitForState(8));
}

}  // namespace

namespace {

// Keys sent by RFC 2833 ("DTMFInputType" 3) and by INFO application/dtmf-relay (2) reach bob in
// order; none reaches our trace.
TEST_F(EngineBaresip, DigitsReachBobInOrderAndNeverTheTrace) {
  struct Row {
    int mode;
    const char* before;  // what bob's log writes before each key received
    const char* after;   // and after it
  } rows[] = {
      {3, "received event: '", "' (end=1)"},
      {2, "call: received DTMF: '", "'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    SetInt("SIP", "DTMFInputType", row.mode);
    Initialize();  // the mode is taken at start-up
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetRegistrationState() == 3; }, 15000ms));
    window_.Clear();
    const size_t logStart = bob.Log().size();
    Command(2, "bob");
    ASSERT_TRUE(WaitForState(6)) << bob.Log();
    talvox::test::TraceCapture trace(5);
    for (char digit : std::string("159#"))
      Post(new SendDTMFMsg(digit));
    ASSERT_TRUE(WaitForEngine(Engine()));
    auto keys = [&] {
      std::string found;
      const std::string log = bob.Log().substr(logStart);
      const size_t n = strlen(row.before);
      for (size_t at = log.find(row.before); at != std::string::npos;
           at = log.find(row.before, at + 1)) {
        if (log.compare(at + n + 1, strlen(row.after), row.after) == 0)
          found += log[at + n];
      }
      return found;
    };
    EXPECT_TRUE(WaitUntil([&] { return keys().size() >= 4; })) << bob.Log();
    EXPECT_EQ(keys(), "159#");
    Command(4);
    ASSERT_TRUE(WaitForState(8));
    trace.Stop();
    for (const char* digit : {"'1'", "'5'", "'9'", "'#'", "(1)", "(5)", "(9)", "(#)"})
      EXPECT_EQ(trace.Text().find(digit), std::string::npos) << digit;
  }
}

}  // namespace

namespace {

// Bob's keys, sent by RFC 2833 events ("sndcode"), reach us in order.
TEST_F(EngineBaresip, BobsKeysArriveInOrder) {
  ASSERT_TRUE(BobCallsUs()) << bob.Log();
  Command(0);
  ASSERT_TRUE(WaitForState(6));
  for (const char* key : {"1", "5", "9", "#"}) {
    bob.Command("sndcode", key);
    // One key at a time: each is a tone of its own on the wire.
    ASSERT_TRUE(WaitUntil([&] { return KeysReceived().find(key) != std::string::npos; }))
        << KeysReceived() << bob.Log();
  }
  EXPECT_EQ(KeysReceived(), "159#");
  bob.Command("hangup");
  ASSERT_TRUE(WaitForState(8));
}

// We refuse bob's call: he is told so, and our window goes from ringing to disconnected.
TEST_F(EngineBaresip, WeRejectBobsCall) {
  ASSERT_TRUE(BobCallsUs()) << bob.Log();
  Command(1);
  ASSERT_TRUE(WaitForState(8));
  EXPECT_EQ(States(), std::vector<int>({1, 8}));
  EXPECT_TRUE(WaitUntil([&] { return bob.LogContains("480 Temporarily Unavailable"); }))
      << bob.Log();
}

// Bob gives up while we ring (his CANCEL): 1, then 8, and our ring file stops.
TEST_F(EngineBaresip, BobHangsUpWhileWeRing) {
  ASSERT_TRUE(BobCallsUs()) << bob.Log();
  const PInt64 ringing = PClock::TickMilliseconds();
  std::this_thread::sleep_for(1500ms);  // it rings for a moment
  const PInt64 cancelled = PClock::TickMilliseconds();
  bob.Command("hangup");
  ASSERT_TRUE(WaitForState(8, 5000ms)) << ::testing::PrintToString(States()) << bob.Log();
  EXPECT_EQ(States(), std::vector<int>({1, 8}));
  std::this_thread::sleep_for(1500ms);  // time for a ring that would go on
  const PInt64 end = PClock::TickMilliseconds();

  engine_.reset();
  const std::vector<int16_t> heard = ReadSamples(dir_.File("speaker.wav"));
  EXPECT_GE(Share(heard, kRingTone, ringing - speakerOpened + 400, cancelled - speakerOpened),
            kLocalSoundShare);
  EXPECT_LE(Share(heard, kRingTone, cancelled - speakerOpened + 700, end - speakerOpened), 0.0);
}

}  // namespace
