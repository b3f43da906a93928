// The echo canceller's queue and framing over a scripted kit on the manual clock: which far
// audio each 10 ms near frame is paired with, what stays as recorded, set-up and its failures.
//
// The scripted kit returns near - far for every frame, so an output sample tells which far
// sample it was paired with; near blocks are all 7, so an untouched frame still reads 7. Far
// samples count up from 1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/echocancel.h"
#include "codec/support/pcmframe.h"
#include "platform/codeckit.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::ManualClock;
using talvox::test::TraceCapture;

constexpr uint32_t kMagic = 0xEC0FFEE;

struct Script {
  int initFailures = 0;    // Init fails this many times first
  int failingCancel = -1;  // this CancelEcho call (from 0) returns NoOperation
  std::atomic<int> inits{0}, releases{0}, cancels{0};
  int lastRate = 0;
  int lastTail = 0;
  int lastModes[6] = {};
};

Script* g_script = nullptr;

int FakeGetInfo(echokit::Handle, echokit::Info* info) {
  info->name = "scripted";
  info->defaults = {5, 8000, 16, 64, {0, 0, 0, 0, 0, 0}, 1};
  return codeckit::NoError;
}

int FakeNumAlloc(const echokit::Options*, int* banks) {
  *banks = 2;
  return codeckit::NoError;
}

int FakeMemAlloc(const echokit::Options*, echokit::MemBank* banks) {
  banks[0].bytes = 100;
  banks[1].bytes = 37;
  return codeckit::NoError;
}

int FakeInit(const echokit::Options* o, const echokit::MemBank* banks, echokit::Handle* handle) {
  for (int i = 0; i < 2; ++i)
    if (banks[i].mem == nullptr || reinterpret_cast<uintptr_t>(banks[i].mem) % 16 != 0)
      return codeckit::BadDataPointer;
  if (g_script->initFailures > 0) {
    --g_script->initFailures;
    return codeckit::NotInitialized;
  }
  ++g_script->inits;
  g_script->lastRate = o->sampleRate;
  g_script->lastTail = o->echoTailMs;
  std::memcpy(g_script->lastModes, o->modes, sizeof o->modes);
  std::memcpy(banks[0].mem, &kMagic, sizeof kMagic);
  *handle = banks[0].mem;
  return codeckit::NoError;
}

int FakeCancel(echokit::Handle handle, const short* near, const short* far, short* out) {
  uint32_t magic;
  std::memcpy(&magic, handle, sizeof magic);
  if (magic != kMagic)
    return codeckit::InvalidHandler;
  const int call = g_script->cancels++;
  if (call == g_script->failingCancel)
    return codeckit::NoOperation;
  for (int i = 0; i < g_script->lastRate / 100; ++i)
    out[i] = short(near[i] - far[i]);
  return codeckit::NoError;
}

// Reads the bank: a canceller that freed its banks first is a use after free (ASan).
int FakeRelease(echokit::Handle handle) {
  uint32_t magic;
  std::memcpy(&magic, handle, sizeof magic);
  ++g_script->releases;
  return magic == kMagic ? codeckit::NoError : codeckit::InvalidHandler;
}

const echokit::EchoFxns kScripted = {FakeGetInfo, FakeNumAlloc, FakeMemAlloc,
                                     FakeInit,    FakeCancel,   FakeRelease};

class PAecTest : public ::testing::Test {
protected:
  PAecTest() { g_script = &script; }
  ~PAecTest() override { g_script = nullptr; }

  // Plays `samples` far samples continuing the count.
  void Play(PAec& aec, int samples, int playDelayMs = 0) {
    std::vector<short> far(static_cast<size_t>(samples));
    for (short& s : far)
      s = short(nextFar++);
    aec.Playback(far.data(), samples * 2, playDelayMs);
  }

  static std::vector<short> Record(PAec& aec, int bytes) {
    std::vector<short> near(size_t(bytes / 2), 7);
    std::vector<BYTE> block(static_cast<size_t>(bytes));
    std::memcpy(block.data(), near.data(), block.size() & ~size_t(1));
    aec.Capture(block.data(), bytes);
    std::vector<short> out(size_t(bytes / 2));
    std::memcpy(out.data(), block.data(), out.size() * 2);
    return out;
  }

  // The far sample each output sample was paired with (0 for an untouched one).
  static std::vector<int> PairedFar(const std::vector<short>& out) {
    std::vector<int> far;
    for (short s : out)
      far.push_back(s == 7 ? 0 : 7 - s);
    return far;
  }

  static std::vector<int> Count(int from, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i)
      v.push_back(from + i);
    return v;
  }

  ManualClock clock;
  Script script;
  int nextFar = 1;
};

TEST_F(PAecTest, BufferWindow) {
  struct Row {
    int min, max;
    bool taken;
    PInt64 expectMin, expectMax;
  } rows[] = {
      {0, 0, true, 80, 160},    {100, 100, false, 40, 300}, {0, 50, false, 40, 300},
      {-5, 50, false, 40, 300}, {40, 300, true, 40, 300},   {60, 50, false, 40, 300},
  };
  PAec aec(&kScripted);
  aec.SetBufferTime(40, 300);
  for (const Row& row : rows) {
    PAssertCapture asserts;
    EXPECT_EQ(aec.SetBufferTime(row.min, row.max), row.taken ? TRUE : FALSE)
        << row.min << "," << row.max;
    EXPECT_EQ(asserts.Count(), row.taken ? 0u : 1u);
    if (!row.taken) {
      EXPECT_NE(asserts.Last().find("Incorrect min/max buffer size"), std::string::npos);
    }
    EXPECT_EQ(aec.GetMinBufferTime(), row.expectMin);
    EXPECT_EQ(aec.GetMaxBufferTime(), row.expectMax);
    if (row.taken)
      aec.SetBufferTime(40, 300);  // the next row starts from a known window
  }
}

TEST_F(PAecTest, RecordedBlocksAreProcessedInWholeFrames) {
  struct Row {
    int bytes;
    int frames;
  } rows[] = {{480, 3}, {400, 2}, {80, 0}, {160, 1}};
  for (const Row& row : rows) {
    PAec aec(&kScripted);
    nextFar = 1;
    Play(aec, 240);
    clock.Advance(100);
    std::vector<int> paired = PairedFar(Record(aec, row.bytes));
    std::vector<int> expected = Count(1, row.frames * 80);
    expected.resize(size_t(row.bytes / 2), 0);  // the bytes after the last whole frame
    EXPECT_EQ(paired, expected) << row.bytes << " bytes";
  }
}

TEST_F(PAecTest, FarAudioIsLinedUpByAge) {
  {
    SCOPED_TRACE("nothing played yet: untouched, though the kit is set up");
    PAec aec(&kScripted);
    EXPECT_EQ(PairedFar(Record(aec, 480)), std::vector<int>(240, 0));
    EXPECT_EQ(script.inits.load(), 1);
    EXPECT_EQ(script.cancels.load(), 0);
  }
  {
    SCOPED_TRACE("too young: the block untouched, the far frame kept for later");
    PAec aec(&kScripted);
    nextFar = 1;
    Play(aec, 240);
    clock.Advance(50);
    TraceCapture trace(6);
    EXPECT_EQ(PairedFar(Record(aec, 320)), std::vector<int>(160, 0));
    EXPECT_TRUE(trace.Contains("AEC\tBuffer Time too short: 50 ms  Min:80 Ignoring Packet!"));
    clock.Advance(30);
    EXPECT_EQ(PairedFar(Record(aec, 320)), Count(1, 160));
  }
  {
    // A player 30 ms ahead of what is heard: the echo can reach the microphone 30 ms after the
    // hand-over, so cancelling starts then; a delay above the minimum leaves the minimum.
    const struct {
      int playDelayMs;
      PInt64 startsAtMs;
    } rows[] = {{30, 30}, {80, 80}, {120, 80}};
    for (const auto& row : rows) {
      SCOPED_TRACE("heard " + std::to_string(row.playDelayMs) + " ms after its hand-over");
      PAec aec(&kScripted);
      nextFar = 1;
      Play(aec, 240, row.playDelayMs);
      clock.Advance(row.startsAtMs - 1);
      EXPECT_EQ(PairedFar(Record(aec, 160)), std::vector<int>(80, 0));
      clock.Advance(1);
      EXPECT_EQ(PairedFar(Record(aec, 160)), Count(1, 80));
    }
  }
  {
    SCOPED_TRACE("too old: dropped before use");
    PAec aec(&kScripted);
    nextFar = 1;
    Play(aec, 80);  // 1..80, 200 ms old when recording starts
    clock.Advance(100);
    Play(aec, 80);  // 81..160, 100 ms old
    clock.Advance(100);
    TraceCapture trace(6);
    EXPECT_EQ(PairedFar(Record(aec, 160)), Count(81, 80));
    EXPECT_TRUE(trace.Contains("AEC\tBuffer Time too large 200 ms  Max:160 Ignoring Packet!"));
  }
  {
    SCOPED_TRACE("a far block of 480 bytes feeds three near frames");
    PAec aec(&kScripted);
    nextFar = 1;
    Play(aec, 240);
    clock.Advance(90);
    EXPECT_EQ(PairedFar(Record(aec, 160)), Count(1, 80));
    EXPECT_EQ(PairedFar(Record(aec, 160)), Count(81, 80));
    EXPECT_EQ(PairedFar(Record(aec, 160)), Count(161, 80));
    // Nothing left: the next frame is untouched.
    EXPECT_EQ(PairedFar(Record(aec, 160)), std::vector<int>(80, 0));
  }
  {
    SCOPED_TRACE("far blocks of 240 bytes: 160 bytes, then 80 and 80 from the next block");
    PAec aec(&kScripted);
    nextFar = 1;
    Play(aec, 120);
    Play(aec, 120);
    clock.Advance(90);
    EXPECT_EQ(PairedFar(Record(aec, 320)), Count(1, 160));
    EXPECT_EQ(PairedFar(Record(aec, 160)), Count(161, 80));
  }
}

TEST_F(PAecTest, SampleRateAndSetUp) {
  PAec aec(&kScripted);
  {
    PAssertCapture asserts;
    EXPECT_FALSE(aec.SetSampleRate(32000));
    EXPECT_EQ(asserts.Count(), 1u);
    EXPECT_NE(asserts.Last().find("Unsupported sample rate for AEC"), std::string::npos);
    EXPECT_EQ(aec.GetSampleRate(), 8000);
  }
  TraceCapture trace(3);
  Record(aec, 160);
  EXPECT_EQ(aec.GetFrameBytes(), 160u);
  EXPECT_EQ(script.lastRate, 8000);
  EXPECT_EQ(script.lastTail, 200);
  EXPECT_EQ(std::vector<int>(script.lastModes, script.lastModes + 6),
            (std::vector<int>{1, 1, 0, 1, 0, 1}));
  EXPECT_TRUE(trace.Contains(
      "PAec\tAEC is initialized: sample rate = 8000 Hz, echo tail length = 200 ms."));

  EXPECT_TRUE(aec.SetSampleRate(16000));
  EXPECT_EQ(script.releases.load(), 1) << "the old set-up is released";
  EXPECT_EQ(aec.GetFrameBytes(), 0u);
  Play(aec, 320);
  clock.Advance(100);
  std::vector<int> paired = PairedFar(Record(aec, 320));
  EXPECT_EQ(script.inits.load(), 2);
  EXPECT_EQ(script.lastRate, 16000);
  EXPECT_EQ(aec.GetFrameBytes(), 320u);
  EXPECT_EQ(paired, Count(1, 160)) << "one frame of 320 bytes";
  EXPECT_TRUE(aec.SetSampleRate(16000)) << "the current rate";
  EXPECT_EQ(script.releases.load(), 1);
}

TEST_F(PAecTest, KitFailuresLeaveTheAudioAsRecorded) {
  {
    SCOPED_TRACE("a failed set-up is tried again on the next block");
    script.initFailures = 1;
    PAec aec(&kScripted);
    Play(aec, 240);
    clock.Advance(100);
    TraceCapture trace(1);
    EXPECT_EQ(PairedFar(Record(aec, 160)), std::vector<int>(80, 0));
    EXPECT_TRUE(trace.Contains("IPP AEC Initialize error: NotInitialized"));
    EXPECT_EQ(PairedFar(Record(aec, 160)), Count(1, 80));
  }
  EXPECT_EQ(script.releases.load(), 1) << "released before its banks were freed";
  {
    SCOPED_TRACE("a frame the kit fails on stays as recorded; the next is processed");
    script.failingCancel = 1;
    script.cancels = 0;
    PAec aec(&kScripted);
    nextFar = 1;
    Play(aec, 240);
    clock.Advance(100);
    TraceCapture trace(3);
    std::vector<int> expected = Count(1, 240);
    std::fill(expected.begin() + 80, expected.begin() + 160, 0);
    EXPECT_EQ(PairedFar(Record(aec, 480)), expected);
    EXPECT_TRUE(trace.Contains("PAec\tEcho canceller error: NoOperation"));
  }
  {
    SCOPED_TRACE("an engine name the kit does not know: never set up, audio untouched");
    PAec aec("no-such-engine");
    Play(aec, 240);
    clock.Advance(100);
    EXPECT_EQ(PairedFar(Record(aec, 480)), std::vector<int>(240, 0));
  }
}

TEST_F(PAecTest, FiltersDoNothingInModeZeroOrOnEmptyPayloads) {
  OpalEchoCanceler canceller(&kScripted);
  std::vector<int16_t> far(240, 100), near(240, 7);
  RTP_DataFrame played = testaudio::PcmFrame(far.data(), far.size());
  RTP_DataFrame recorded = testaudio::PcmFrame(near.data(), near.size());

  testaudio::RunFilter(canceller.GetSendHandler(), played);  // mode 0 after construction
  clock.Advance(100);
  testaudio::RunFilter(canceller.GetReceiveHandler(), recorded);
  EXPECT_EQ(testaudio::PcmOf(recorded), near);
  EXPECT_EQ(script.inits.load(), 0);

  OpalEchoCanceler::Params params;
  params.mode = OpalEchoCanceler::Cancelation;
  canceller.SetParameters(params);
  RTP_DataFrame empty(0);
  testaudio::RunFilter(canceller.GetReceiveHandler(), empty);
  testaudio::RunFilter(canceller.GetSendHandler(), empty);
  EXPECT_EQ(script.inits.load(), 0);

  // With cancellation on, the same frames are processed.
  testaudio::RunFilter(canceller.GetSendHandler(), played);
  clock.Advance(100);
  testaudio::RunFilter(canceller.GetReceiveHandler(), recorded);
  EXPECT_EQ(testaudio::PcmOf(recorded), std::vector<int16_t>(240, 7 - 100));

  // An invalid window keeps the old one; the mode is still taken.
  params.mode = OpalEchoCanceler::NoCancelation;
  params.minBufferTime = 90;
  params.maxBufferTime = 20;
  PAssertCapture asserts;
  canceller.SetParameters(params);
  EXPECT_EQ(asserts.Count(), 1u);
  EXPECT_EQ(canceller.GetMinBufferTime(), 80);
  EXPECT_EQ(canceller.GetParameters().mode, OpalEchoCanceler::NoCancelation);
}

// Both patch threads read the window while the media set-up changes it.
TEST(PAecThreads, BufferTimeChangesWhileBothEndsRun) {
  Script script;
  g_script = &script;
  {
    PAec aec(&kScripted);
    std::atomic<int> running{2};
    std::thread speaker([&] {
      std::vector<short> far(160, 3);
      for (int i = 0; i < 3000; ++i)
        aec.Playback(far.data(), 320);
      --running;
    });
    std::thread microphone([&] {
      std::vector<short> near(160, 7);
      for (int i = 0; i < 3000; ++i)
        aec.Capture(near.data(), 320);
      --running;
    });
    for (int i = 0; running > 0; ++i)
      aec.SetBufferTime(i % 2 == 0 ? 0 : 20, i % 2 == 0 ? 0 : 40);
    speaker.join();
    microphone.join();
  }
  g_script = nullptr;
}

}  // namespace
