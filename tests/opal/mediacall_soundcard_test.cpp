// The sound-card party of a call and the audio filters a connection owns: where each filter
// sits in the call's two patches, the telephone events a connection sends and reports, the
// connection's states, and filters that no patch calls once the connection is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "codec/support/pcmframe.h"
#include "opal/call.h"
#include "opal/manager.h"
#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "opal/pcss.h"
#include "opal/support/media_fixtures.h"
#include "opal/support/network_leg.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::NetworkLeg;
using talvox::test::TestMediaStream;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;
using testaudio::RunFilter;

constexpr auto kEventType = NetworkLeg::kEventType;
const char* const kNullDevice = "Fake:null";

// A patch whose chains can be read while it runs.
class ChainPatch : public OpalMediaPatch {
public:
  using OpalMediaPatch::OpalMediaPatch;
  struct Entry {
    PNotifier notifier;
    std::string stage;
  };
  // Takes the patch lock as the patch's own callers from outside do (patch.h): counted as a
  // waiter, which the patch thread lets in at its next release. A plain wait would hardly ever
  // get the lock from a thread that holds it all but a moment per frame, never from one running
  // at real-time priority.
  std::vector<Entry> Chain(bool played) {
    {
      std::lock_guard<std::mutex> lock(waitersMutex);
      ++patchLockWaiters;
    }
    patchMutex.Wait();
    {
      std::lock_guard<std::mutex> lock(waitersMutex);
      --patchLockWaiters;
    }
    waitersGone.notify_all();
    std::vector<Entry> entries;
    for (const auto& f : played ? playedFilters : filters)
      entries.push_back({f->notifier, f->stage.GetName().str()});
    patchMutex.Signal();
    return entries;
  }
};

class ChainManager : public OpalManager {
public:
  OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source) override {
    return new ChainPatch(source);
  }
  void OnAudioSignalDetected(OpalConnection& connection) override {
    std::lock_guard<std::mutex> lock(mutex);
    signalled.push_back(&connection);
  }
  std::mutex mutex;
  std::vector<OpalConnection*> signalled;
};

// The sound-card connection with its filters in view.
class SoundCardConnection : public OpalPCSSConnection {
public:
  using OpalPCSSConnection::OpalPCSSConnection;
  OpalSilenceDetector& Silence() { return *silenceDetector; }
  OpalEchoCanceler& Echo() { return *echoCanceler; }
  OpalTonesGenerator& Tones() { return *tonesGenerator; }
  OpalSignalDetector& Signal() { return *signalDetector; }
};

// A sound channel on a fake device that keeps the last volume it is set to (-1: none) and
// answers as told.
class VolumeChannel : public PSoundChannel {
  PCLASSINFO(VolumeChannel, PSoundChannel);

public:
  BOOL SetVolume(unsigned volume) override {
    last = int(volume);
    return accept.load();
  }
  std::atomic<int> last{-1};
  std::atomic<bool> accept{true};
};

class SoundCardEndPoint : public OpalPCSSEndPoint {
public:
  using OpalPCSSEndPoint::OpalPCSSEndPoint;
  void OnUserInputTone(OpalConnection&, char tone, int duration) override {
    std::lock_guard<std::mutex> lock(mutex);
    tones.push_back({tone, duration});
  }
  // With volumeChannels set, the devices are VolumeChannels on "Fake:null", kept in view (their
  // streams own them).
  PSoundChannel* CreateSoundChannel(const OpalPCSSConnection& connection,
                                    const OpalMediaFormat& format, BOOL isSource) override {
    if (!volumeChannels)
      return OpalPCSSEndPoint::CreateSoundChannel(connection, format, isSource);
    auto* channel = new VolumeChannel;
    if (!channel->Open(kNullDevice, isSource ? PSoundChannel::Recorder : PSoundChannel::Player, 1,
                       format.GetClockRate(), 16)) {
      delete channel;
      return nullptr;
    }
    (isSource ? recorder : player) = channel;
    return channel;
  }
  std::mutex mutex;
  std::vector<std::pair<char, int>> tones;
  bool volumeChannels = false;
  VolumeChannel* recorder = nullptr;
  VolumeChannel* player = nullptr;
};

class SoundCardCall : public ::testing::Test {
protected:
  SoundCardCall() : endpoint(new SoundCardEndPoint(manager)) {}
  void SetUp() override {
    call = manager.CreateCall();
    call->safeAutoDelete = TRUE;
    callRef = call;
  }
  void Make(const char* play = kNullDevice, const char* record = kNullDevice) {
    pc = new SoundCardConnection(*call, *endpoint, play, record);
    endpoint->AddConnection(pc);
    leg = new NetworkLeg(*call, *endpoint);
    endpoint->AddConnection(leg);
  }
  // The microphone patch (sound card to leg), then the speaker patch (leg to sound card).
  void OpenBothWays() {
    ASSERT_TRUE(call->OpenSourceMediaStreams(*leg, leg->GetMediaFormats(), 1));
    ASSERT_TRUE(call->OpenSourceMediaStreams(*pc, pc->GetMediaFormats(), 1));
  }
  ChainPatch& PatchOf(OpalConnection& connection) {
    PSafePtr<OpalMediaStream> source = connection.GetMediaStream(1, TRUE);
    return dynamic_cast<ChainPatch&>(*source->GetPatch());
  }
  void TearDown() override {
    if (pc != nullptr) {
      call->Clear();
      EXPECT_TRUE(WaitUntil([&] { return call->IsCleared(); }));
    }
    pc = nullptr;
    leg = nullptr;
  }

  ChainManager manager;
  SoundCardEndPoint* endpoint;  // the manager's
  OpalCall* call = nullptr;
  PSafePtr<OpalCall> callRef;
  SoundCardConnection* pc = nullptr;  // the call's
  NetworkLeg* leg = nullptr;
};

TEST_F(SoundCardCall, FiltersSitInTheirChainsInOrder) {
  manager.SetEchoCancelParams({OpalEchoCanceler::Cancelation, 40, 200});
  Make();
  OpenBothWays();

  const std::map<std::string, PNotifier> named = {
      {"silence", pc->Silence().GetReceiveHandler()},
      {"echo near", pc->Echo().GetReceiveHandler()},
      {"echo far", pc->Echo().GetSendHandler()},
      {"tones", pc->Tones().GetReceiveHandler()},
      {"signal", pc->Signal().GetReceiveHandler()},
      {"event send", leg->Events().GetTransmitHandler()},
      {"event receive", leg->Events().GetReceiveHandler()},
  };
  auto Names = [&](const std::vector<ChainPatch::Entry>& chain) {
    std::vector<std::string> names;
    for (const auto& e : chain) {
      std::string name = "?";
      for (const auto& [n, notifier] : named)
        if (notifier == e.notifier)
          name = n;
      names.push_back(name + " @" + e.stage);
    }
    return names;
  };
  using Names_ = std::vector<std::string>;
  // Filters of one stage run in the order added; the two stages never meet one frame together.
  EXPECT_EQ(Names(PatchOf(*pc).Chain(false)),
            (Names_{"silence @PCM-16", "echo near @PCM-16", "event send @G.711-uLaw-64k"}));
  EXPECT_EQ(Names(PatchOf(*pc).Chain(true)), Names_{});
  EXPECT_EQ(Names(PatchOf(*leg).Chain(false)),
            (Names_{"tones @PCM-16", "signal @PCM-16", "event receive @G.711-uLaw-64k"}));
  EXPECT_EQ(Names(PatchOf(*leg).Chain(true)), Names_{"echo far @PCM-16"});

  const OpalEchoCanceler::Params echo = pc->Echo().GetParameters();
  EXPECT_EQ(echo.mode, int(OpalEchoCanceler::Cancelation));
  EXPECT_EQ(echo.minBufferTime, 40);
  EXPECT_EQ(echo.maxBufferTime, 200);
  EXPECT_EQ(pc->Echo().GetSampleRate(), 8000);
}

// Loud far-end audio reaches the manager once, with the sound-card connection.
TEST_F(SoundCardCall, TheFarEndHeardIsReportedOnce) {
  Make();
  OpenBothWays();
  auto& in = dynamic_cast<TestMediaStream&>(*leg->GetMediaStream(1, TRUE));
  for (int i = 0; i < 5; ++i) {
    RTP_DataFrame frame(160);
    frame.SetPayloadType(RTP_DataFrame::PCMU);
    frame.SetTimestamp(DWORD(i * 160));
    std::fill_n(frame.GetPayloadPtr(), 160, BYTE(0x20));  // µ-law, far above the threshold
    in.Push(frame);
  }
  ASSERT_TRUE(WaitUntil([&] { return in.GetReads() > 6; }));
  std::lock_guard<std::mutex> lock(manager.mutex);
  EXPECT_EQ(manager.signalled, std::vector<OpalConnection*>{pc});
}

TEST_F(SoundCardCall, APatchOutsideTheAudioSessionGetsNoFilter) {
  Make();
  auto* video = new OpalNullMediaStream(GetOpalPCM16(), 2, TRUE);
  video->safeAutoDelete = TRUE;
  PSafePtr<OpalMediaStream> videoRef(video);
  auto* patch = new ChainPatch(*video);
  patch->safeAutoDelete = TRUE;
  PSafePtr<OpalMediaPatch> patchRef(patch);
  TraceCapture trace(3);
  pc->OnPatchMediaStream(TRUE, *patch);
  pc->OnPatchMediaStream(FALSE, *patch);
  EXPECT_TRUE(patch->Chain(false).empty());
  EXPECT_TRUE(patch->Chain(true).empty());
  EXPECT_EQ(trace.Count("OpalCon\tNew patch created"), 2u);
  patch->Close();
}

TEST_F(SoundCardCall, TokensFromDeviceNames) {
  const struct {
    const char *play, *record, *token;
  } rows[] = {
      {"Fake:null", "Fake:null", "Fake:null"},
      {"Fake:null", "PortAudio:Mic", "Fake:null\\PortAudio:Mic"},
  };
  for (const auto& row : rows) {
    TearDown();
    SetUp();
    Make(row.play, row.record);
    EXPECT_EQ(pc->GetToken(), PString(row.token));
  }
}

TEST_F(SoundCardCall, PhasesOfAnsweringAndConnecting) {
  Make();
  pc->AcceptIncoming();
  EXPECT_EQ(pc->GetPhase(), OpalConnection::UninitialisedPhase) << "not alerting: nothing";
  EXPECT_TRUE(pc->SetConnected());
  EXPECT_EQ(pc->GetPhase(), OpalConnection::ConnectedPhase) << "no streams: not established";
  OpenBothWays();
  EXPECT_TRUE(pc->SetConnected());
  EXPECT_EQ(pc->GetPhase(), OpalConnection::EstablishedPhase);

  // Answering connects the call (which then establishes both parties).
  TearDown();
  SetUp();
  Make();
  ASSERT_TRUE(pc->SetAlerting("Bob", FALSE));
  EXPECT_EQ(pc->GetPhase(), OpalConnection::AlertingPhase);
  EXPECT_EQ(pc->GetRemotePartyName(), PString("Bob"));
  pc->AcceptIncoming();
  EXPECT_GE(pc->GetPhase(), OpalConnection::ConnectedPhase);
  EXPECT_GE(leg->GetPhase(), OpalConnection::ConnectedPhase);
}

TEST_F(SoundCardCall, VolumeAndLevelNeedASoundCardStream) {
  Make();
  EXPECT_FALSE(pc->SetAudioVolume(TRUE, 50));
  EXPECT_EQ(pc->GetAudioSignalLevel(FALSE), 4294967295u);
  EXPECT_FALSE(leg->SetAudioVolume(TRUE, 50));
  EXPECT_EQ(leg->GetAudioSignalLevel(TRUE), 4294967295u);
  OpenBothWays();
  EXPECT_TRUE(WaitUntil([&] { return pc->GetAudioSignalLevel(TRUE) == 0; }))
      << "the silent microphone measured";
}

// The volume goes to the sound channel of that direction and its answer comes back; the
// network leg has no sound-card stream to take it.
TEST_F(SoundCardCall, VolumeGoesToTheSoundChannelOfThatDirection) {
  endpoint->volumeChannels = true;
  Make();
  OpenBothWays();
  ASSERT_NE(endpoint->recorder, nullptr);
  ASSERT_NE(endpoint->player, nullptr);
  EXPECT_TRUE(pc->SetAudioVolume(TRUE, 40));
  EXPECT_EQ(endpoint->recorder->last, 40);
  EXPECT_EQ(endpoint->player->last, -1);
  EXPECT_TRUE(pc->SetAudioVolume(FALSE, 70));
  EXPECT_EQ(endpoint->player->last, 70);
  EXPECT_EQ(endpoint->recorder->last, 40);
  endpoint->player->accept = false;
  EXPECT_FALSE(pc->SetAudioVolume(FALSE, 80)) << "the channel's refusal";
  EXPECT_EQ(endpoint->player->last, 80);
  EXPECT_FALSE(leg->SetAudioVolume(TRUE, 50));
  EXPECT_FALSE(leg->SetAudioVolume(FALSE, 50));
}

// The fake devices have no volume control: the refusal is theirs, traced.
TEST_F(SoundCardCall, TheFakeDevicesRefuseAVolume) {
  Make();
  OpenBothWays();
  TraceCapture trace(2);
  EXPECT_FALSE(pc->SetAudioVolume(TRUE, 40));
  EXPECT_FALSE(pc->SetAudioVolume(FALSE, 40));
  EXPECT_EQ(trace.Count(" SetVolume is not implemented."), 2u) << trace.Text();
}

TEST_F(SoundCardCall, ADeviceThatDoesNotOpenGivesNoStream) {
  TraceCapture trace(2);
  Make("Fake:wav", "Fake:wav");  // a wav device needs a path
  EXPECT_FALSE(call->OpenSourceMediaStreams(*leg, leg->GetMediaFormats(), 1));
  EXPECT_TRUE(pc->GetMediaStream(1, TRUE).IsNULL());
  EXPECT_TRUE(trace.Contains("PCSS\tCould not open sound channel \"Fake:wav\"")) << trace.Text();
}

// ---- telephone events through the connection

TEST_F(SoundCardCall, ReceivedEventsBecomeUserInputInMilliseconds) {
  Make();
  RTP_DataFrame frame(4);
  frame.SetPayloadType(kEventType);
  frame.SetTimestamp(1600);
  BYTE* p = frame.GetPayloadPtr();
  p[0] = 5;
  p[1] = 0x0A;
  p[2] = 0;
  p[3] = 0;
  EXPECT_FALSE(RunFilter(leg->Events().GetReceiveHandler(), frame));
  p[1] = 0x8A;
  p[2] = 800 >> 8;
  p[3] = 800 & 0xff;
  EXPECT_FALSE(RunFilter(leg->Events().GetReceiveHandler(), frame));
  std::lock_guard<std::mutex> lock(endpoint->mutex);
  EXPECT_EQ(endpoint->tones, (std::vector<std::pair<char, int>>{{'5', 100}}));
}

TEST_F(SoundCardCall, UserInputTonesGoOutAsEvents) {
  Make();
  EXPECT_FALSE(pc->SendUserInputTone('1', 0)) << "no payload type yet";
  EXPECT_TRUE(leg->SendUserInputTone('1', 0));
  EXPECT_FALSE(leg->SendUserInputTone('a', 0));
  EXPECT_TRUE(leg->SendUserInputString("23"));
}

// A quiet user's microphone blocks leave the silence detector empty; the event filter on the
// encoded stage still fills them, so queued keys reach the network as they would from a loud
// microphone: per key a start packet with the marker and duration 0, durations growing by 160
// from the silent blocks' timestamps, three end packets of equal duration, then the next key.
TEST_F(SoundCardCall, KeysAreSentWhileTheMicrophoneIsSilent) {
  OpalSilenceDetector::Params silence;
  silence.mode = OpalSilenceDetector::FixedSilenceDetection;
  silence.threshold = 40;
  manager.SetSilenceDetectParams(silence);
  Make();
  OpenBothWays();
  PSafePtr<OpalMediaStream> out = leg->GetMediaStream(1, FALSE);
  auto& sink = dynamic_cast<TestMediaStream&>(*out);
  for (char key : {'1', '2', '3'})
    ASSERT_TRUE(leg->SendUserInputTone(key, 60));

  auto EndPackets = [&] {
    size_t n = 0;
    for (const RTP_DataFrame& f : sink.Written())
      n += f.GetPayloadType() == kEventType && (f.GetPayloadPtr()[1] & 0x80) != 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return EndPackets() >= 9; }));

  struct Packet {
    bool marker;
    DWORD timestamp;
    BYTE code, flags;
    unsigned duration;
  };
  std::vector<std::vector<Packet>> keys;  // the event packets of each key, in order
  for (const RTP_DataFrame& f : sink.Written()) {
    if (f.GetPayloadType() != kEventType) {
      EXPECT_EQ(f.GetPayloadSize(), 0) << "silent blocks stay empty";
      continue;
    }
    ASSERT_EQ(f.GetPayloadSize(), 4);
    const BYTE* p = f.GetPayloadPtr();
    const Packet packet{bool(f.GetMarker()), f.GetTimestamp(), p[0], p[1],
                        unsigned(p[2] << 8 | p[3])};
    if (packet.marker || keys.empty())
      keys.emplace_back();
    keys.back().push_back(packet);
  }
  ASSERT_EQ(keys.size(), 3u);
  for (size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE("key " + std::to_string(k + 1));
    const std::vector<Packet>& packets = keys[k];
    ASSERT_GE(packets.size(), 4u);
    EXPECT_TRUE(packets.front().marker);
    const size_t ends = packets.size() - 3;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].code, BYTE(k + 1)) << i;
      EXPECT_EQ(packets[i].timestamp, packets.front().timestamp) << i;
      EXPECT_EQ(packets[i].flags, i < ends ? 0x0A : 0x8A) << i;
      EXPECT_EQ(packets[i].duration, unsigned(160 * std::min(i, ends))) << i;
    }
    if (k > 0) {
      const std::vector<Packet>& before = keys[k - 1];
      EXPECT_GE(packets.front().timestamp, before.front().timestamp + before.size() * 160)
          << "each key its own timestamp, after the frames of the one before";
    }
  }
}

// Releasing the call while both patch threads run: the filters go only after the streams have
// closed, so no filter is called once deleted (ASan and TSan builds watch this).
TEST_F(SoundCardCall, FiltersOutliveThePatchesThatCallThem) {
  OpalSilenceDetector::Params silence;
  silence.mode = OpalSilenceDetector::AdaptiveSilenceDetection;
  manager.SetSilenceDetectParams(silence);
  manager.SetEchoCancelParams({OpalEchoCanceler::Cancelation, 0, 0});
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    TearDown();
    SetUp();
    Make();
    OpenBothWays();
    auto& in = dynamic_cast<TestMediaStream&>(*leg->GetMediaStream(1, TRUE));
    for (int i = 0; i < 4; ++i) {
      RTP_DataFrame frame(160);
      frame.SetPayloadType(RTP_DataFrame::PCMU);
      frame.SetTimestamp(DWORD(i * 160));
      std::fill_n(frame.GetPayloadPtr(), 160, BYTE(0x80 + i));
      in.Push(frame);
    }
    leg->SendUserInputTone('1', 20);
    ASSERT_TRUE(WaitUntil([&] { return in.GetReads() > 2; }));
    pc->Release();
  }
}

// A released sound-card connection closes its streams and then, as it goes, removes them: each
// sound-card stream (and its channel) is closed once, and no close is reported as failed.
TEST_F(SoundCardCall, ReleaseClosesEachSoundCardStreamOnce) {
  Make();
  OpenBothWays();
  TraceCapture trace(3);
  call->Clear();
  ASSERT_TRUE(WaitUntil([&] { return call->IsCleared(); }));
  ASSERT_TRUE(
      WaitUntil([&] { return trace.Contains("PCSS\tDeleted PC sound system connection."); }));
  trace.Stop();
  pc = nullptr;  // gone with the call
  leg = nullptr;
  EXPECT_EQ(trace.Count("Media\tClosing raw media stream"), 2u) << trace.Text();
  EXPECT_EQ(trace.Count("Media\tClosed raw media stream (return = TRUE)"), 2u) << trace.Text();
  EXPECT_EQ(trace.Count("Failed to close raw media stream"), 0u) << trace.Text();
}

}  // namespace
