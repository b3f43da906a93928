#include "system/support/codec_call.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "interop/support/tone_check.h"
#include "support/wait.h"

namespace systest {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

std::unique_ptr<talvox::test::TempDir> CodecCallTest::dir;
std::unique_ptr<interop::KamailioRegistrar> CodecCallTest::registrar;
std::unique_ptr<interop::BaresipPeer> CodecCallTest::bob;
std::string CodecCallTest::startError;

std::string PrintToString(const CodecCall& row) {
  return std::string(row.rtpName) + (row.weCall ? "_WeCallBob" : "_BobCallsUs");
}

void PrintTo(const CodecCall& row, std::ostream* out) {
  *out << PrintToString(row);
}

Heard Listen(const std::string& wav, double tone, double ownTone) {
  const std::vector<int16_t> s = interop::ReadSamples(wav);
  std::vector<bool> carries, own;
  Heard heard;
  for (size_t at = 0; at + interop::kToneFrame <= s.size(); at += interop::kToneFrame) {
    carries.push_back(interop::Carries(s, at, tone));
    own.push_back(interop::Carries(s, at, ownTone));
  }
  size_t first = carries.size(), last = 0;
  for (size_t i = 0; i < carries.size(); ++i) {
    if (!carries[i])
      continue;
    first = std::min(first, i);
    last = i;
  }
  if (first == carries.size())
    return heard;
  heard.span = last - first + 1;
  // Our own tone is looked for while the call carries the peer's: before that, the start of
  // the decoder and the tones of the call's set-up may pass through any frequency for a frame.
  for (size_t i = first; i <= last; ++i) {
    heard.with += carries[i] ? 1 : 0;
    heard.own += own[i] ? 1 : 0;
  }
  std::printf("%s: tone in %zu of %zu frames from its first to its last, own tone in %zu\n",
              wav.c_str(), heard.with, heard.span, heard.own);
  return heard;
}

namespace {

size_t Occurrences(const std::string& in, const std::string& text) {
  return TalvoxInstance::Occurrences(in, text);
}

// bob's recording of the call in progress, once sndfile has opened it.
std::string NewestRecording(const interop::BaresipPeer& peer, size_t before) {
  const std::vector<std::string> recordings = peer.Recordings();
  return recordings.size() > before ? recordings.back() : std::string();
}

long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

void CodecCallTest::SetUpTestSuite() {
  dir = std::make_unique<talvox::test::TempDir>("codeccalls");
  registrar = std::make_unique<interop::KamailioRegistrar>();
  bob = std::make_unique<interop::BaresipPeer>();
  startError.clear();
  if (!registrar->Start({}, startError))
    return;
  if (!interop::WriteTone(dir->File("bob.wav"), kBobsTone, 60)) {
    startError = "cannot write bob's tone";
    return;
  }
  interop::BaresipPeer::Options options;
  options.registrarPort = registrar->GetPort();
  options.source = dir->File("bob.wav");
  options.codecs = {"g711", "gsm"};
  if (!bob->Start(options, startError))
    return;
  if (!WaitUntil([] { return registrar->IsBound("bob"); }, 15s))
    startError = "bob did not register: " + bob->Log();
}

void CodecCallTest::TearDownTestSuite() {
  bob.reset();
  registrar.reset();
  dir.reset();
}

void CodecCallTest::SetUp() {
  ASSERT_EQ(startError, "");
  const CodecCall& row = GetParam();
  talvox = std::make_unique<TalvoxInstance>(PrintToString(row));
  ASSERT_TRUE(interop::WriteTone(talvox->File("mic.wav"), kOurTone, 10));
  ASSERT_TRUE(talvox->SetAccount(registrar->HostPort(), "alice", "secret"));
  talvox->SetSoundFiles(talvox->File("mic.wav"), talvox->File("speaker.wav"));
  // Only the row's codec: the mask takes every format out but those of the order in use.
  talvox->SetBoolean("Codecs", "UseLowBandwidthCodec", false);
  talvox->SetString("Codecs", "CodecsOrderHighBandwidth", row.format);
  talvox->SetString("Codecs", "CodecsDisabled", "*");
  talvox->SetBoolean("Main", "AutoAnswer", true);
  talvox->SetBoolean("Audio", "EchoCancelation", false);
  std::string error;
  ASSERT_TRUE(talvox->Start(error)) << error;
  ASSERT_TRUE(talvox->WaitOnline()) << talvox->Trace() << talvox->Log();
}

void CodecCallTest::RunCall() {
  const CodecCall& row = GetParam();
  const std::string bobBefore = bob->Log();
  auto bobSaw = [&](const std::string& text) {
    return Occurrences(bob->Log().substr(bobBefore.size()), text);
  };
  const size_t recordingsBefore = bob->Recordings().size();

  if (row.weCall) {
    ASSERT_EQ(talvox->Send("CALL bob"), "0");
  } else {
    ASSERT_NE(bob->Command("dial", "sip:alice@127.0.0.1:" + std::to_string(registrar->GetPort())),
              "");
  }
  ASSERT_TRUE(WaitUntil([&] { return bobSaw("Call established") == 1; }, 15s))
      << talvox->Trace() << bob->Log();
  if (!row.weCall) {
    // The trace is written by a thread of its own: the line may follow the call's answer.
    EXPECT_TRUE(talvox->WaitTraced("Answering automatically incoming call #", 5s))
        << talvox->Trace();
  }

  // Held until bob has recorded 3 s of it (8000 Hz, 16 bits, after the 44-byte head).
  std::string recording;
  ASSERT_TRUE(WaitUntil(
      [&] {
        recording = NewestRecording(*bob, recordingsBefore);
        return !recording.empty() && FileSize(recording) >= 44 + 3 * 16000;
      },
      20s))
      << bob->Log();

  ASSERT_EQ(talvox->Send("HANGUP 0"), "0");
  ASSERT_TRUE(WaitUntil([&] { return bobSaw("session closed") == 1; }, 15s))
      << talvox->Trace() << bob->Log();
  ASSERT_TRUE(talvox->WaitTraced("Cleared call with")) << talvox->Trace();
  // Idle again once the drop tone has played: its player lets the device go, and no sound
  // channel is left playing (each has a watchdog thread while it plays) to wake the program for
  // nothing.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string trace = talvox->Trace();
        const size_t drop = trace.find("calldrop.wav");
        return drop != std::string::npos && trace.find("\tReleased \"", drop) != std::string::npos;
      },
      10s))
      << talvox->Trace();
  EXPECT_EQ(talvox->Threads("DSoundWatchDog"), 0u);
  EXPECT_EQ(talvox->Close(), 0) << talvox->Log();

  // The codec of the call on both sides.
  const std::string bobLog = bob->Log().substr(bobBefore.size());
  for (const char* way : {"decoder", "encoder"})
    EXPECT_NE(bobLog.find("Set audio " + std::string(way) + ": " + row.rtpName + " 8000Hz"),
              std::string::npos)
        << bobLog;

  // Our speaker: bob's tone, without gaps, for at least 2 s, and never our own.
  const Heard ours = Listen(talvox->File("speaker.wav"), kBobsTone, kOurTone);
  EXPECT_GE(ours.with, 100u);
  EXPECT_GE(ours.with * 100, ours.span * 95) << ours.with << " of " << ours.span;
  EXPECT_EQ(ours.own, 0u);
  // bob's recording: ours, the same way.
  const Heard his = Listen(recording, kOurTone, kBobsTone);
  EXPECT_GE(his.with, 100u);
  EXPECT_GE(his.with * 100, his.span * 95) << his.with << " of " << his.span;
  EXPECT_EQ(his.own, 0u);
}

}  // namespace systest
