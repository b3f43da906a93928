// The sound channel over the fake devices on a manual clock: pacing and ring positions, a
// starved player, a late reader, lost devices, the failure rows the fault options reach,
// reopening, mixing players, and the buffer values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mixer.h"
#include "ptlib/fakesound.h"
#include "sound/support/sound_support.h"
#include "support/blocked_thread.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::Bytes;
using talvox::test::ManualClock;
using talvox::test::Pump;
using talvox::test::Ramp;
using talvox::test::ReadWav;
using talvox::test::Samples;
using talvox::test::Settle;
using talvox::test::Step;
using talvox::test::TempDir;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;
using talvox::test::WriteWav;

constexpr size_t kForever = SIZE_MAX;
// The writer's lead bound over the play cursor until the device starves: 20 ms units of 320 bytes.
constexpr unsigned kFirstBound = PSoundChannelDirectSound::FirstLeadUnits * 320;

// Blocks of a ramp that goes on from block to block, starting at `first`.
std::function<std::vector<uint8_t>(size_t)> RampBlocks(size_t block, int16_t first = 0) {
  return
      [block, first](size_t n) { return Bytes(Ramp(block / 2, int16_t(first + n * block / 2))); };
}

// Blocks of one value.
std::function<std::vector<uint8_t>(size_t)> ConstantBlocks(size_t block, int16_t value) {
  return [block, value](size_t) { return Bytes(std::vector<int16_t>(block / 2, value)); };
}

class FakeChannelTest : public ::testing::Test {
protected:
  ManualClock clock;
  TempDir dir{"sound"};
};

// ---------------------------------------------------------------------------------------------
// Pacing: on the test clock one second moves exactly one second of sound each way, whatever
// the caller's block, and the rings wrap without losing or repeating a byte.

struct PaceRow {
  size_t block;
  PInt64 ms;        // a time both paces divide
  size_t expected;  // bytes moved by then
};

class FakePacing : public FakeChannelTest, public ::testing::WithParamInterface<PaceRow> {};

TEST_P(FakePacing, MovesExactlyTheClockTimeEachWay) {
  const PaceRow row = GetParam();
  const std::string mic = dir.File("mic.wav"), speaker = dir.File("speaker.wav");
  ASSERT_TRUE(WriteWav(mic, Ramp(16000)));
  PSoundChannelFake recorder, player;
  ASSERT_TRUE(recorder.Open("wav,path=" + mic, PSoundChannel::Recorder));
  ASSERT_TRUE(player.Open("wav,path=" + speaker, PSoundChannel::Player));
  size_t writtenBytes = 0;
  {
    Pump reader(recorder, PSoundChannel::Recorder, row.block, kForever);
    Pump writer(player, PSoundChannel::Player, row.block, kForever, RampBlocks(row.block));
    Step(clock, row.ms, {{&recorder, &reader}, {&player, &writer}});
    EXPECT_EQ(reader.Moved(), row.expected);
    writtenBytes = writer.Moved();
    recorder.Close();
    player.Close();
    reader.Join();
    writer.Join();
    // The recorder gave the file in order, 10 laps of its 100 ms ring.
    EXPECT_EQ(Samples(reader.Received().data(), row.expected), Ramp(row.expected / 2));
  }
  // The speaker heard the cleared ring up to the device's write cursor (its 10 ms block), then
  // what was written, in order; the rest of what was written waits in the ring, within the
  // writer's lead bound.
  std::vector<int16_t> heard = ReadWav(speaker);
  ASSERT_EQ(heard.size(), size_t(row.ms * 8));
  const size_t lead = 10 * 8;
  EXPECT_EQ(std::vector<int16_t>(heard.begin(), heard.begin() + lead),
            std::vector<int16_t>(lead, 0));
  EXPECT_EQ(std::vector<int16_t>(heard.begin() + lead, heard.end()), Ramp(heard.size() - lead));
  const size_t queued = writtenBytes - 2 * (heard.size() - lead);
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, kFirstBound);
}

INSTANTIATE_TEST_SUITE_P(Blocks, FakePacing,
                         ::testing::Values(PaceRow{320, 1000, 16000},  // one unit per call
                                           PaceRow{480, 960, 15360},   // 320 + 160 per call
                                           PaceRow{160, 1000, 16000}));

TEST_F(FakeChannelTest, UnevenCaptureStepsLoseAndRepeatNothing) {
  const std::string mic = dir.File("mic.wav");
  ASSERT_TRUE(WriteWav(mic, Ramp(16000)));
  PSoundChannelFake recorder;
  ASSERT_TRUE(recorder.Open("wav,fault=short,path=" + mic, PSoundChannel::Recorder));
  Pump reader(recorder, PSoundChannel::Recorder, 320, kForever);
  // 40 rounds of 3, 4, 5, 6 and 7 ms; the reader sleeps for the cursor's distance, so it may
  // find the last unit up to one device step after it is whole.
  Step(clock, 1010, {{&recorder, &reader}});
  EXPECT_EQ(reader.Moved(), 16000u);
  recorder.Close();
  reader.Join();
  EXPECT_EQ(Samples(reader.Received().data(), 16000), Ramp(8000));
}

// A reader or writer sleeps as long as the cursor in its way needs to move; on a device that
// moves in uneven steps or stops for a while, every block still arrives, once and in order.
struct FaultPaceRow {
  const char* options;
  PSoundChannel::Directions dir;
  PInt64 ms;  // enough for one second of sound through the fault
};

class FakeFaultPacing : public FakeChannelTest,
                        public ::testing::WithParamInterface<FaultPaceRow> {};

TEST_P(FakeFaultPacing, EveryBlockArrivesOnceInOrder) {
  const FaultPaceRow row = GetParam();
  const std::string file = dir.File("device.wav");
  const bool player = row.dir == PSoundChannel::Player;
  if (!player) {
    ASSERT_TRUE(WriteWav(file, Ramp(8000, 1)));
  }
  PSoundChannelFake channel;
  ASSERT_TRUE(channel.Open(std::string("wav,") + row.options + ",path=" + file, row.dir));
  std::vector<int16_t> moved;
  {
    Pump pump(channel, row.dir, 320, 16000, player ? RampBlocks(320, 1) : nullptr);
    Step(clock, row.ms, {{&channel, &pump}});
    EXPECT_TRUE(pump.Done());
    channel.Close();
    pump.Join();
    if (!player)
      moved = Samples(pump.Received().data(), pump.Received().size());
  }
  if (player) {
    for (int16_t v : ReadWav(file))
      if (v != 0)  // the ring's lead and the stall are silence
        moved.push_back(v);
  }
  EXPECT_EQ(moved, Ramp(8000, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FakeFaultPacing,
    ::testing::Values(FaultPaceRow{"fault=short", PSoundChannel::Player, 1300},
                      FaultPaceRow{"fault=stall@200+300", PSoundChannel::Player, 1600},
                      FaultPaceRow{"fault=stall@200+300", PSoundChannel::Recorder, 1400}));

TEST_F(FakeChannelTest, ReadOf480ReturnsAfterTwoUnits) {
  PSoundChannelFake recorder;
  ASSERT_TRUE(recorder.Open("null", PSoundChannel::Recorder));
  Pump reader(recorder, PSoundChannel::Recorder, 480, kForever);
  Step(clock, 20, {{&recorder, &reader}});
  EXPECT_EQ(reader.Moved(), 0u);  // the first unit is there, the 160 bytes after it are not
  Step(clock, 10, {{&recorder, &reader}});
  EXPECT_EQ(reader.Moved(), 480u);
  recorder.Close();
}

// ---------------------------------------------------------------------------------------------
// A starved player: the watchdog fills the ring with silence ahead of the write position, so a
// writer that stops leaves silence, never its old blocks played again; the next write starts
// the count again.

// The non-zero stretches of `heard` must be exactly `bursts`, in order, with only zeros between.
void ExpectOnlyBursts(const std::vector<int16_t>& heard,
                      const std::vector<std::vector<int16_t>>& bursts) {
  size_t at = 0;
  for (const auto& burst : bursts) {
    while (at < heard.size() && heard[at] == 0)
      ++at;
    ASSERT_LE(at + burst.size(), heard.size()) << "a burst is missing";
    EXPECT_EQ(std::vector<int16_t>(heard.begin() + at, heard.begin() + at + burst.size()), burst)
        << "burst at sample " << at;
    at += burst.size();
  }
  for (; at < heard.size(); ++at)
    ASSERT_EQ(heard[at], 0) << "sound replayed at sample " << at;
}

TEST_F(FakeChannelTest, StarvedPlayerPlaysSilenceNotItsOldBlocks) {
  const std::string speaker = dir.File("speaker.wav");
  const std::vector<int16_t> first = Ramp(1600, 1), second = Ramp(1600, 20000);
  {
    PSoundChannelFake player;
    ASSERT_TRUE(player.Open("wav,path=" + speaker, PSoundChannel::Player));
    {
      Pump writer(player, PSoundChannel::Player, 320, 3200, RampBlocks(320, 1));
      Step(clock, 200, {{&player, &writer}});
      ASSERT_TRUE(writer.Done());
      Step(clock, 600, {{&player}});  // long enough for the ring to go round several times
    }
    {
      Pump writer(player, PSoundChannel::Player, 320, 3200, RampBlocks(320, 20000));
      Step(clock, 200, {{&player, &writer}});
      ASSERT_TRUE(writer.Done());
      Step(clock, 600, {{&player}});
    }
    EXPECT_EQ(player.GetLeadBound(), kFirstBound) << "a writer that stopped is not a late one";
    player.Close();
  }
  ExpectOnlyBursts(ReadWav(speaker), {first, second});
}

// The writer stays within its lead bound whatever steps the device takes, and what it writes is
// heard whole and in order: silence only before the first unit and while the device stood still.
struct BoundRow {
  const char* faults;
  size_t stillMs;  // how long the device stands still
};

class BoundedWriter : public FakeChannelTest, public ::testing::WithParamInterface<BoundRow> {};

TEST_P(BoundedWriter, PlaysGapFreeWithinItsBound) {
  const BoundRow row = GetParam();
  const std::string speaker = dir.File("speaker.wav");
  size_t written = 0;
  unsigned bound = 0;
  {
    PSoundChannelFake player;
    ASSERT_TRUE(
        player.Open(std::string("wav,") + row.faults + "path=" + speaker, PSoundChannel::Player));
    Pump writer(player, PSoundChannel::Player, 320, kForever, RampBlocks(320, 1));
    Step(clock, 1000, {{&player, &writer}});
    EXPECT_FALSE(writer.Failed());
    written = writer.Moved();
    bound = player.GetLeadBound();
    player.Close();
  }
  EXPECT_EQ(bound, kFirstBound) << "the device never starved, so the bound stays";
  const std::vector<int16_t> heard = ReadWav(speaker);
  std::vector<int16_t> sound;
  size_t first = heard.size(), zerosAfter = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (heard[i] != 0) {
      first = std::min(first, i);
      sound.push_back(heard[i]);
    } else if (first < i) {
      ++zerosAfter;
    }
  }
  EXPECT_EQ(first, 10u * 8) << "the first unit goes at the device's write cursor";
  EXPECT_EQ(sound, Ramp(sound.size(), 1));
  EXPECT_LE(zerosAfter, row.stillMs * 8);
  EXPECT_LE(written - 2 * sound.size(), bound);
}

INSTANTIATE_TEST_SUITE_P(Faults, BoundedWriter,
                         ::testing::Values(BoundRow{"", 0}, BoundRow{"fault=short,", 0},
                                           BoundRow{"fault=stall@300+100,", 100}));

// A caller that fetches each unit as it writes it (the speaker patch reading the jitter buffer)
// hears it within the lead bound less the unit itself: a Write returns once the ring has room
// for the next unit, so the next one is not fetched early only to wait for its room.
TEST_F(FakeChannelTest, AUnitFetchedAfterAWriteIsHeardWithinTheBound) {
  const std::string speaker = dir.File("speaker.wav");
  std::mutex mutex;
  std::vector<PInt64> fetched;  // clock time each unit was made, unit k holding the value k + 1
  const PInt64 opened = PClock::TickMilliseconds();
  {
    PSoundChannelFake player;
    ASSERT_TRUE(player.Open("wav,path=" + speaker, PSoundChannel::Player));
    Pump writer(player, PSoundChannel::Player, 320, 50 * 320, [&](size_t) {
      std::lock_guard<std::mutex> lock(mutex);
      fetched.push_back(PClock::TickMilliseconds());
      return Bytes(std::vector<int16_t>(160, int16_t(fetched.size())));
    });
    Step(clock, 1200, {{&player, &writer}});
    ASSERT_TRUE(writer.Done());
    player.Close();
  }
  const std::vector<int16_t> heard = ReadWav(speaker);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(fetched.size(), 50u);
  for (size_t k = 0; k < fetched.size(); ++k) {
    SCOPED_TRACE(k);
    const auto first = std::find(heard.begin(), heard.end(), int16_t(k + 1));
    ASSERT_NE(first, heard.end());
    const PInt64 plays = opened + PInt64(first - heard.begin()) / 8;
    EXPECT_LE(plays - fetched[k], PInt64(kFirstBound / 16 - 20));
  }
}

// A writer that comes back later than its lead: the ring played silence meanwhile, never a ring
// old, and the writer goes on at the device's write cursor. Its bound grows by one unit when it
// had kept the ring at its bound before; one that had not yet got there (a stream starting) and
// one that had stopped (above) leave it alone.
TEST_F(FakeChannelTest, LateWriterGetsSilenceAndALongerLeadOnceItHadOne) {
  const struct {
    size_t firstBytes;  // before the writer falls 100 ms behind
    unsigned bound;
  } rows[] = {{3200, kFirstBound + 320}, {320, kFirstBound}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.firstBytes);
    const std::string speaker = dir.File("speaker-" + std::to_string(row.firstBytes) + ".wav");
    PSoundChannelFake player;
    ASSERT_TRUE(player.Open("wav,path=" + speaker, PSoundChannel::Player));
    {
      Pump writer(player, PSoundChannel::Player, 320, row.firstBytes, RampBlocks(320, 1));
      Step(clock, 200, {{&player, &writer}});
      ASSERT_TRUE(writer.Done());
    }
    Step(clock, 100, {{&player}});
    const auto second = int16_t(1 + row.firstBytes / 2);
    {
      Pump writer(player, PSoundChannel::Player, 320, 3200, RampBlocks(320, second));
      Step(clock, 300, {{&player, &writer}});
      ASSERT_TRUE(writer.Done());
      EXPECT_EQ(player.GetLeadBound(), row.bound);
    }
    player.Close();
    ExpectOnlyBursts(ReadWav(speaker), {Ramp(row.firstBytes / 2, 1), Ramp(1600, second)});
  }
}

// ---------------------------------------------------------------------------------------------
// A reader that falls behind by more than the ring goes on where the ring is now.

TEST_F(FakeChannelTest, LateReaderGoesOn) {
  PSoundChannelFake recorder;
  ASSERT_TRUE(recorder.Open("null", PSoundChannel::Recorder));
  {
    Pump reader(recorder, PSoundChannel::Recorder, 320, 320);
    Step(clock, 20, {{&recorder, &reader}});
    reader.Join();
    ASSERT_EQ(reader.Moved(), 320u);
  }
  Step(clock, 250, {{&recorder}});  // nobody reads
  {
    Pump reader(recorder, PSoundChannel::Recorder, 320, kForever);
    Step(clock, 200, {{&recorder, &reader}});
    EXPECT_FALSE(reader.Failed());
    // The unit due next was overwritten long ago and is taken at once; from then on one
    // unit per 20 ms again.
    EXPECT_GE(reader.Moved(), 320u * 10);
    const size_t moved = reader.Moved();
    Step(clock, 100, {{&recorder, &reader}});
    EXPECT_EQ(reader.Moved(), moved + 320u * 5);
    recorder.Close();
  }
}

// ---------------------------------------------------------------------------------------------
// Lost devices.

TEST_F(FakeChannelTest, LostPlayerGoesOnAtPaceAndComesBackSilent) {
  const std::string speaker = dir.File("speaker.wav");
  {
    PSoundChannelFake player;
    // Lost from 300 ms to 500 ms after opening.
    ASSERT_TRUE(player.Open("wav,fault=lost@300+200,path=" + speaker, PSoundChannel::Player));
    Pump writer(player, PSoundChannel::Player, 320, kForever, RampBlocks(320, 1));
    Step(clock, 1000, {{&player, &writer}});
    // Reported written at the pace it would have played, lost or not (the loss and the
    // restore are seen one device step late, which may cost a unit each).
    EXPECT_FALSE(writer.Failed());
    EXPECT_LE(writer.Moved(), 16000u + player.GetLeadBound());
    EXPECT_GE(writer.Moved(), 16000u - 2 * 320);
    player.Close();
  }
  std::vector<int16_t> heard = ReadWav(speaker);
  ASSERT_EQ(heard.size(), 8000u);
  // Played until the loss; silence while lost; after the restore the cleared ring, then only
  // blocks written after the restore: the ramp never steps back.
  EXPECT_NE(heard[280 * 8], 0);
  for (size_t i = 300 * 8; i < 500 * 8; ++i)
    ASSERT_EQ(heard[i], 0) << "sound while lost at sample " << i;
  int16_t last = 0;
  size_t resumed = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (heard[i] == 0)
      continue;
    ASSERT_NE(heard[i], 0x7F7F) << "the restored ring played unsilenced at sample " << i;
    ASSERT_GT(heard[i], last) << "an old block played again at sample " << i;
    last = heard[i];
    if (i >= 500 * 8 && resumed == 0)
      resumed = i;
  }
  EXPECT_GT(resumed, 0u) << "never played again after the restore";
}

TEST_F(FakeChannelTest, LostRecorderFailsItsRead) {
  TraceCapture trace(1);
  PSoundChannelFake recorder;
  ASSERT_TRUE(recorder.Open("null,fault=lost@100", PSoundChannel::Recorder));
  Pump reader(recorder, PSoundChannel::Recorder, 320, kForever);
  Step(clock, 100, {{&recorder, &reader}});
  reader.Join();
  EXPECT_TRUE(reader.Failed());
  EXPECT_EQ(reader.Moved(), 320u * 4);
  EXPECT_TRUE(trace.Contains(" Read failed: GetCurrentPosition() Error: 0x7"));
  EXPECT_EQ(recorder.GetErrorCode(PChannel::LastReadError), PChannel::NotOpen);
  EXPECT_EQ(recorder.GetErrorText(PChannel::LastReadError),
            soundring::ErrorText(soundring::Disconnected));
  EXPECT_TRUE(recorder.IsOpen());  // failures leave the channel open
  EXPECT_TRUE(recorder.Close());
}

// ---------------------------------------------------------------------------------------------
// Failures the fault options reach: each traced with its text, recorded with the back end's
// number plus 0x40000000, and the channel stays open.

struct FaultRow {
  const char* name;
  PSoundChannel::Directions openAs;
  PSoundChannel::Directions callAs;  // Read for Recorder, Write for Player
  const char* trace;
  PChannel::Errors code;
  int number;  // 0x40000000 + back end's number, or a system error number
  PChannel::ErrorGroup group;
};

class FakeFaults : public FakeChannelTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FakeFaults, FailTheCallWithTheirTrace) {
  const FaultRow row = GetParam();
  TraceCapture trace(1);
  PSoundChannelFake channel;
  ASSERT_TRUE(channel.Open(row.name, row.openAs));
  std::vector<uint8_t> block(320, 1);
  BOOL ok;
  {
    // The call may need the clock to move before it reaches the fault.
    std::atomic<int> result{-1};
    std::thread call([&] {
      result = row.callAs == PSoundChannel::Recorder ? channel.Read(block.data(), 320)
                                                     : channel.Write(block.data(), 320);
    });
    for (int i = 0; i < 20 && result < 0; ++i) {
      ASSERT_TRUE(WaitUntil(
          [&] { return result >= 0 || channel.GetWaitingUntil() > PClock::TickMilliseconds(); }));
      if (result < 0)
        clock.Advance(10);
    }
    call.join();
    ok = result;
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(trace.Contains(row.trace)) << trace.Text();
  EXPECT_EQ(channel.GetErrorCode(row.group), row.code);
  EXPECT_EQ(channel.GetErrorNumber(row.group), row.number);
  EXPECT_TRUE(channel.IsOpen());
  if (row.number & 0x40000000) {
    EXPECT_EQ(channel.GetErrorText(row.group), soundring::ErrorText(row.number & ~0x40000000));
  }
  EXPECT_TRUE(channel.Close());
}

constexpr int kFault = 0x40000000 | soundring::DeviceFault;
const auto R = PSoundChannel::Recorder;
const auto P = PSoundChannel::Player;

INSTANTIATE_TEST_SUITE_P(
    Rows, FakeFaults,
    ::testing::Values(
        FaultRow{"null,fault=notify", P, P, " Failed to SetNotificationPositions. Error: 0x6",
                 PChannel::NotFound, kFault, PChannel::LastWriteError},
        FaultRow{"null,fault=lock@1", P, P, " Buffer Lock() Error: 0x6", PChannel::NotFound, kFault,
                 PChannel::LastWriteError},
        FaultRow{"null,fault=lock@2", P, P, " Write failed: Buffer Lock() Error: 0x6",
                 PChannel::NotOpen, kFault, PChannel::LastWriteError},
        FaultRow{"null,fault=cursor@0", P, P, " Write failed: GetCurrentPosition() Error: 0x6",
                 PChannel::NotOpen, kFault, PChannel::LastWriteError},
        FaultRow{"null", R, P, " Write failed: Playback buffer is NULL", PChannel::NotOpen, EBADF,
                 PChannel::LastWriteError},
        FaultRow{"null,fault=cursor@0", R, R, " Read failed: GetCurrentPosition() Error: 0x6",
                 PChannel::NotOpen, kFault, PChannel::LastReadError},
        FaultRow{"null,fault=lock@1", R, R, " Read failed: Buffer Lock() Error: 0x6",
                 PChannel::NotOpen, kFault, PChannel::LastReadError},
        FaultRow{"null", P, R, " Read failed: Capture buffer is NULL", PChannel::NotOpen, EBADF,
                 PChannel::LastReadError}));

TEST_F(FakeChannelTest, RefusedNotificationsFailEveryFirstWriteUntilTheyAreTaken) {
  TraceCapture trace(1);
  PSoundChannelFake player;
  ASSERT_TRUE(player.Open("null,fault=notify", PSoundChannel::Player));
  std::vector<uint8_t> block(320);
  EXPECT_FALSE(player.Write(block.data(), 320));
  EXPECT_FALSE(player.Write(block.data(), 320));
  // Each write tried again (no ring played unguarded) and no watchdog was started.
  EXPECT_EQ(trace.Count(" Failed to SetNotificationPositions. Error: 0x6"), 2u);
  EXPECT_EQ(player.GetNotificationCount(), 0u);
  EXPECT_TRUE(player.Close());
  EXPECT_FALSE(trace.Contains("didn't terminate"));
}

// Opening failures: the device or its ring cannot be made; the text says why.
struct OpenRow {
  const char* what;
  PSoundChannel::Directions dir;
  unsigned rate;
  const char* trace;
  const char* text;  // part of the error text
};

class FakeOpenFailures : public FakeChannelTest, public ::testing::WithParamInterface<OpenRow> {};

TEST_P(FakeOpenFailures, FailTheOpenWithTheReason) {
  const OpenRow row = GetParam();
  ASSERT_TRUE(WriteWav(dir.File("mic.wav"), Ramp(800)));
  ASSERT_TRUE(WriteWav(dir.File("stereo.wav"), Ramp(800), 8000, 2));
  std::string name = row.what;
  for (const char* file : {"mic.wav", "stereo.wav", "missing.wav", "nodir/out.wav", "out.wav"}) {
    size_t at = name.find(file);
    if (at != std::string::npos) {
      name.replace(at, std::string(file).size(), dir.File(file));
      break;
    }
  }
  TraceCapture trace(1);
  PSoundChannelFake channel;
  EXPECT_FALSE(channel.Open(name, row.dir, 1, row.rate));
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_EQ(channel.GetErrorCode(), PChannel::NotFound);
  EXPECT_TRUE(trace.Contains(row.trace)) << trace.Text();
  EXPECT_NE(channel.GetErrorText().Find(row.text), P_MAX_INDEX) << channel.GetErrorText();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FakeOpenFailures,
    ::testing::Values(
        OpenRow{"wav,path=missing.wav", PSoundChannel::Recorder, 8000,
                " Could not create Capture device. Error: 0x2", "missing.wav"},
        OpenRow{"wav,path=stereo.wav", PSoundChannel::Recorder, 8000,
                " Could not create Capture device. Error: 0x2", "8000 Hz, 16 bit, mono needed"},
        OpenRow{"wav,path=mic.wav", PSoundChannel::Recorder, 16000,
                " Could create capture buffer buffer. Error: 0x3", "Sample format not supported"},
        OpenRow{"wav,path=nodir/out.wav", PSoundChannel::Player, 8000,
                " Could not create playback device. Error: 0x2", "nodir/out.wav"},
        OpenRow{"wav,path=out.wav", PSoundChannel::Player, 16000,
                " Could not create secondary buffer. Error: 0x3", "Sample format not supported"}));

// ---------------------------------------------------------------------------------------------
// Names, reopening, closing.

TEST_F(FakeChannelTest, MalformedNamesFailWithWhatIsWrong) {
  struct Row {
    const char* name;
    const char* says;
  } rows[] = {
      {"", "no kind"},
      {"Null", "unknown kind \"Null\""},
      {"null,", "empty option"},
      {"null,bogus", "unknown option \"bogus\""},
      {"null,fault=lock@0", "unknown option \"fault=lock@0\""},
      {"null,fault=lost@x", "unknown option"},
      {"null,fault=stall@5", "unknown option"},
      {"null,fault=short@3", "unknown option"},
      {"null,fault=cursor@99999999999", "unknown option"},
      {"wav", "wav needs path="},
      {"wav,path=", "wav needs path="},
      {"null,path=/tmp/x.wav", "path= is for wav only"},
  };
  for (const Row& row : rows) {
    PSoundChannelFake channel;
    EXPECT_FALSE(channel.Open(row.name, PSoundChannel::Player)) << row.name;
    EXPECT_EQ(channel.GetErrorCode(), PChannel::NotFound) << row.name;
    EXPECT_NE(channel.GetErrorText().Find(row.says), P_MAX_INDEX)
        << row.name << ": " << channel.GetErrorText();
  }
}

TEST_F(FakeChannelTest, WellFormedNamesParseEveryOption) {
  PFakeSoundName name;
  std::string why;
  ASSERT_TRUE(PFakeSoundName::Parse("wav,loop,fault=short,fault=notify,fault=lock@3,"
                                    "fault=lost@10+5,fault=stall@1+2,fault=cursor@7,"
                                    "path=/a:b,c/fault=x.wav",
                                    &name, &why))
      << why;
  EXPECT_EQ(name.kind, PFakeSoundName::Wav);
  EXPECT_TRUE(name.loop);
  EXPECT_TRUE(name.shortSteps);
  EXPECT_TRUE(name.notifyFault);
  EXPECT_EQ(name.lockFault, 3u);
  EXPECT_EQ(name.lostAt, 10);
  EXPECT_EQ(name.lostFor, 5);
  EXPECT_EQ(name.stallAt, 1);
  EXPECT_EQ(name.stallFor, 2);
  EXPECT_EQ(name.cursorAt, 7);
  EXPECT_EQ(name.path, "/a:b,c/fault=x.wav");
  ASSERT_TRUE(PFakeSoundName::Parse("null,fault=lost@250", &name, &why));
  EXPECT_EQ(name.lostFor, -1);  // for good
}

TEST_F(FakeChannelTest, SameParametersKeepTheRunningDeviceOthersReopen) {
  const std::string mic = dir.File("mic.wav");
  ASSERT_TRUE(WriteWav(mic, Ramp(8000)));
  const std::string name = "wav,path=" + mic;
  TraceCapture trace(4);
  PSoundChannelFake recorder;
  ASSERT_TRUE(recorder.Open(name, PSoundChannel::Recorder));
  auto readOne = [&] {
    Pump reader(recorder, PSoundChannel::Recorder, 320, 320);
    Step(clock, 20, {{&recorder, &reader}});
    reader.Join();
    return Samples(reader.Received().data(), reader.Received().size());
  };
  EXPECT_EQ(readOne(), Ramp(160));
  EXPECT_TRUE(recorder.Open(name, PSoundChannel::Recorder));
  EXPECT_TRUE(trace.Contains("with such parameters is opened already."));
  EXPECT_EQ(readOne(), Ramp(160, 160));  // the file goes on
  EXPECT_TRUE(recorder.Open(name, PSoundChannel::Recorder, 1, 8000, 16));
  EXPECT_EQ(readOne(), Ramp(160, 320));
  // A name differing in case is another (unknown) device, and the attempt closes the channel.
  EXPECT_FALSE(recorder.Open("WAV,path=" + mic, PSoundChannel::Recorder));
  EXPECT_FALSE(recorder.IsOpen());
  ASSERT_TRUE(recorder.Open(name, PSoundChannel::Recorder));
  EXPECT_EQ(readOne(), Ramp(160));  // opened anew: the file from its start
  recorder.Close();
}

TEST_F(FakeChannelTest, WavRecorderLoopsOrFallsSilent) {
  const std::string mic = dir.File("mic.wav");
  ASSERT_TRUE(WriteWav(mic, Ramp(400, 1)));  // 50 ms
  for (bool loop : {false, true}) {
    PSoundChannelFake recorder;
    ASSERT_TRUE(recorder.Open(std::string("wav,") + (loop ? "loop," : "") + "path=" + mic,
                              PSoundChannel::Recorder));
    Pump reader(recorder, PSoundChannel::Recorder, 320, 1600);
    Step(clock, 100, {{&recorder, &reader}});
    reader.Join();
    std::vector<int16_t> got = Samples(reader.Received().data(), reader.Received().size());
    std::vector<int16_t> expected = Ramp(400, 1);
    std::vector<int16_t> tail = loop ? Ramp(400, 1) : std::vector<int16_t>(400, 0);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, expected) << (loop ? "loop" : "once");
    recorder.Close();
  }
}

TEST_F(FakeChannelTest, CloseWhenClosedFails) {
  PSoundChannelFake channel;
  EXPECT_FALSE(channel.Close());
  EXPECT_EQ(channel.GetErrorCode(), PChannel::NotOpen);
  ASSERT_TRUE(channel.Open("null", PSoundChannel::Player));
  EXPECT_TRUE(channel.Close());
  EXPECT_FALSE(channel.Close());
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastGeneralError), PChannel::NotOpen);
  std::vector<uint8_t> block(320);
  EXPECT_FALSE(channel.Write(block.data(), 320));
  EXPECT_EQ(channel.GetErrorCode(PChannel::LastWriteError), PChannel::NotOpen);
}

TEST_F(FakeChannelTest, NoCallSucceedsWithNoBytes) {
  PSoundChannelFake player, recorder;
  ASSERT_TRUE(player.Open("null", PSoundChannel::Player));
  ASSERT_TRUE(recorder.Open("null", PSoundChannel::Recorder));
  uint8_t byte = 0;
  EXPECT_FALSE(player.Write(&byte, 0));
  EXPECT_FALSE(recorder.Read(&byte, 0));
  EXPECT_FALSE(recorder.Read(nullptr, 320));
  EXPECT_EQ(recorder.GetErrorCode(PChannel::LastReadError), PChannel::BadParameter);
  EXPECT_FALSE(player.Open("null", PSoundChannel::Player, 1, 0, 16));
  EXPECT_EQ(player.GetErrorCode(), PChannel::BadParameter);
}

TEST_F(FakeChannelTest, SetBuffersStoresWhatItIsGiven) {
  struct Row {
    PINDEX size, count;
    BOOL result;
    bool asserts;
    PINDEX storedSize, storedCount;
  } rows[] = {
      {3200, 4, TRUE, false, 3200, 4}, {0, 3, TRUE, true, 0, 3},  // asserted, stored all the same
      {320, 0, TRUE, true, 320, 0},    {-1, 3, FALSE, true, 320, 3}, {320, -2, FALSE, true, 320, 3},
  };
  for (const Row& row : rows) {
    PSoundChannelFake channel;  // 320 and 3 to begin with
    PAssertCapture asserts;
    EXPECT_EQ(channel.SetBuffers(row.size, row.count), row.result) << row.size << "," << row.count;
    EXPECT_EQ(asserts.Count() > 0, row.asserts) << row.size << "," << row.count;
    PINDEX size = 0, count = 0;
    EXPECT_TRUE(channel.GetBuffers(size, count));
    EXPECT_EQ(size, row.storedSize);
    EXPECT_EQ(count, row.storedCount);
  }
}

// ---------------------------------------------------------------------------------------------
// Players on one name share their device: the file holds their sum.

TEST_F(FakeChannelTest, PlayersOnOneNameAreMixed) {
  const std::string speaker = dir.File("speaker.wav");
  const std::string name = "wav,path=" + speaker;
  {
    PSoundChannelFake a, b;
    ASSERT_TRUE(a.Open(name, PSoundChannel::Player));
    Pump writerA(a, PSoundChannel::Player, 320, kForever, ConstantBlocks(320, 1000));
    Step(clock, 100, {{&a, &writerA}});
    ASSERT_TRUE(b.Open(name, PSoundChannel::Player));
    Pump writerB(b, PSoundChannel::Player, 320, 320 * 5, ConstantBlocks(320, 32000));
    Step(clock, 400, {{&a, &writerA}, {&b, &writerB}});
    a.Close();
    b.Close();
  }
  std::vector<int16_t> heard = ReadWav(speaker);
  ASSERT_EQ(heard.size(), 500u * 8);
  auto at = [&](int ms) { return heard[size_t(ms) * 8]; };
  EXPECT_EQ(at(5), 0);        // a's cleared ring up to the device's write cursor
  EXPECT_EQ(at(15), 1000);    // a from 10 ms
  EXPECT_EQ(at(105), 1000);   // b's cleared ring adds nothing
  EXPECT_EQ(at(115), 32767);  // b from 100 + 10 ms: the sum, saturated
  EXPECT_EQ(at(205), 32767);  // b's 100 ms
  EXPECT_EQ(at(215), 1000);   // b starved: silence
  EXPECT_EQ(at(370), 1000);   // and its ring a lap on
  EXPECT_EQ(at(490), 1000);
}

// A player file is not started afresh when its device is opened again after the last player
// closed (as a program that lets its speaker go between sounds does): what was heard stays,
// the time no player ran is silence, and the next sound follows it.
TEST_F(FakeChannelTest, PlayerOpenedAgainGoesOnAtTheEndOfItsFile) {
  const std::string speaker = dir.File("speaker.wav");
  PSoundChannelFake player;
  for (int16_t value : {1000, 2000}) {
    ASSERT_TRUE(player.Open("wav,path=" + speaker, PSoundChannel::Player));
    {
      Pump writer(player, PSoundChannel::Player, 320, kForever, ConstantBlocks(320, value));
      Step(clock, 400, {{&player, &writer}});
    }
    player.Close();
    clock.Advance(100);
  }
  std::vector<int16_t> heard = ReadWav(speaker);
  ASSERT_EQ(heard.size(), 900u * 8);
  auto at = [&](int ms) { return heard[size_t(ms) * 8]; };
  EXPECT_EQ(at(5), 0);  // the cleared ring up to the device's write cursor
  EXPECT_EQ(at(15), 1000);
  EXPECT_EQ(at(390), 1000);
  EXPECT_EQ(at(450), 0);  // closed
  EXPECT_EQ(at(500 + 5), 0);
  EXPECT_EQ(at(500 + 15), 2000);
  EXPECT_EQ(at(500 + 390), 2000);
}

// ---------------------------------------------------------------------------------------------
// Nothing spins: on a stopped clock a blocked call waits once per 20 ms unit moved (its cursor
// stuck a whole unit from where it could go on), and the watchdog wakes once per notification.

TEST_F(FakeChannelTest, BlockedCallsAndTheWatchdogWakeOnlyForTheClock) {
  PSoundChannelFake recorder, player;
  // The devices stop moving from 100 ms on, so both calls stay blocked.
  ASSERT_TRUE(recorder.Open("null,fault=stall@100+100000", PSoundChannel::Recorder));
  ASSERT_TRUE(player.Open("null,fault=stall@100+100000", PSoundChannel::Player));
  Pump reader(recorder, PSoundChannel::Recorder, 320, kForever);
  Pump writer(player, PSoundChannel::Player, 320, kForever);
  Step(clock, 200, {{&recorder, &reader}, {&player, &writer}});
  EXPECT_EQ(player.GetNotificationCount(), 5u);  // one per 20 ms played
  EXPECT_EQ(player.GetWatchdogWakeCount(), 5u);

  const unsigned reads = recorder.GetWaitCount(), writes = player.GetWaitCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing may happen meanwhile
  EXPECT_EQ(recorder.GetWaitCount(), reads);
  EXPECT_EQ(player.GetWaitCount(), writes);
  EXPECT_EQ(player.GetWatchdogWakeCount(), 5u);

  Step(clock, 100, {{&recorder, &reader}, {&player, &writer}});
  EXPECT_EQ(recorder.GetWaitCount(), reads + 5);
  // The writer waits for the play cursor to free the 10 ms its next unit lacks within the lead
  // bound, and looks again each time that could have happened.
  EXPECT_EQ(player.GetWaitCount(), writes + 10);
  EXPECT_EQ(player.GetWatchdogWakeCount(), 5u);
  recorder.Close();
  player.Close();
}

// A wav player's file is what is heard: while a ring plays, the file grows at every 10 ms step
// of the clock, nobody asking the device, and not only at the notifications' 20 ms pace (the
// mouth-to-ear bench times a click by the moment it reaches the file).
TEST_F(FakeChannelTest, APlayingWavPlayersFileGrowsAtEveryStep) {
  const std::string speaker = dir.File("speaker.wav");
  PSoundChannelFake player;
  ASSERT_TRUE(player.Open("wav,path=" + speaker, PSoundChannel::Player));
  Pump writer(player, PSoundChannel::Player, 320, 320, ConstantBlocks(320, 0x1111));
  Step(clock, 20, {{&player, &writer}});
  ASSERT_TRUE(writer.Done());
  const auto start = std::filesystem::file_size(speaker);
  for (unsigned step = 1; step <= 6; ++step) {
    SCOPED_TRACE(step);
    clock.Advance(10);
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::file_size(speaker) >= start + 160 * step; },
                          std::chrono::seconds(2)));
  }
  player.Close();
}

}  // namespace

namespace {

// The fake devices' volume controls: half the range halves what the speaker file receives and
// what the recorder hands out (6 dB down), and the control belongs to the one device name.
TEST_F(FakeChannelTest, HalfTheVolumeIsSixDecibelsDownEachWay) {
  namespace mixer = talvox::platform::mixer;
  const std::string mic = dir.File("mic.wav"), speaker = dir.File("speaker.wav");
  ASSERT_TRUE(WriteWav(mic, std::vector<int16_t>(8000, 1000)));
  auto speakerVolume = mixer::Open("wav,path=" + speaker, mixer::Side::Speaker);
  auto micVolume = mixer::Open("Fake:wav,path=" + mic, mixer::Side::Microphone);
  ASSERT_NE(speakerVolume, nullptr);
  ASSERT_NE(micVolume, nullptr);
  ASSERT_TRUE(speakerVolume->Set(32767));
  ASSERT_TRUE(micVolume->Set(32767));
  PSoundChannelFake recorder, player;
  ASSERT_TRUE(recorder.Open("wav,path=" + mic, PSoundChannel::Recorder));
  ASSERT_TRUE(player.Open("wav,path=" + speaker, PSoundChannel::Player));
  {
    Pump reader(recorder, PSoundChannel::Recorder, 320, kForever);
    Pump writer(player, PSoundChannel::Player, 320, kForever, ConstantBlocks(320, -1000));
    Step(clock, 500, {{&recorder, &reader}, {&player, &writer}});
    recorder.Close();
    player.Close();
    reader.Join();
    writer.Join();
    const std::vector<int16_t> got = Samples(reader.Received().data(), reader.Moved());
    ASSERT_FALSE(got.empty());
    for (int16_t v : got)
      ASSERT_EQ(v, 499);
  }
  const std::vector<int16_t> heard = ReadWav(speaker);
  ASSERT_GT(heard.size(), 160u * 8);
  EXPECT_EQ(heard.back(), -499);  // 20 log10(499 / 1000) = -6.04 dB
  speakerVolume->Set(65535);
  micVolume->Set(65535);
}

// Two controls of one fake device, by two names: `watched` waits on a thread of its own (Wait),
// `other` sets the value. `result` is -1 while the wait lasts, then 1 for a change or 0. The
// thread is joined by Join, or when the watch goes (an assertion that failed while it waited):
// a wait that has not ended within the limit is interrupted, and a thread that still does not
// end is left to itself with what it uses, so that a failure is reported, never ends the
// binary.
using talvox::platform::mixer::Side;
struct VolumeWatch {
  VolumeWatch(const char* watchedName, const char* otherName, Side side)
      : watched(talvox::platform::mixer::Open(watchedName, side)),
        other(talvox::platform::mixer::Open(otherName, side)) {}
  ~VolumeWatch() { Join(std::chrono::milliseconds(0)); }
  VolumeWatch(const VolumeWatch&) = delete;
  VolumeWatch& operator=(const VolumeWatch&) = delete;

  void Wait(int timeoutMs) {
    Join();
    *result = -1;
    waiter = std::thread([control = watched, outcome = result, timeoutMs] {
      *outcome = control->WaitForChange(timeoutMs) ? 1 : 0;
    });
  }
  void Join(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    if (!waiter.joinable())
      return;
    if (!WaitUntil([this] { return result->load() != -1; }, limit))
      watched->Interrupt();
    if (WaitUntil([this] { return result->load() != -1; }))
      waiter.join();
    else
      waiter.detach();
  }

  std::shared_ptr<talvox::platform::mixer::Control> watched;
  std::unique_ptr<talvox::platform::mixer::Control> other;
  std::shared_ptr<std::atomic<int>> result = std::make_shared<std::atomic<int>>(-1);
  std::thread waiter;
};

// A watcher of a fake volume sleeps until the value is set through any control of the device
// (true at once), or until its time is up on the clock (false); a value set while nobody waited
// is still reported by the next wait.
TEST_F(FakeChannelTest, VolumeWatcherWakesForAChangeOrItsTime) {
  VolumeWatch watch("Fake:null,fault=short", "null,fault=short", Side::Speaker);
  ASSERT_NE(watch.watched, nullptr);
  ASSERT_NE(watch.other, nullptr);

  watch.Wait(1000);
  ASSERT_TRUE(watch.other->Set(1000));
  EXPECT_TRUE(WaitUntil([&] { return watch.result->load() == 1; }));
  watch.Join();

  watch.Wait(1000);
  // Moved on in steps until the wait is over, wherever in them the waiter began.
  EXPECT_TRUE(WaitUntil([&] {
    clock.Advance(100);
    return watch.result->load() == 0;
  }));
  watch.Join();

  ASSERT_TRUE(watch.other->Set(2000));
  EXPECT_TRUE(watch.watched->WaitForChange(0));
  watch.other->Set(65535);
}

// A watcher waiting without a limit outlasts any time on the clock, still wakes for a change,
// and ends at once when interrupted from another thread; every later wait ends at once too.
TEST_F(FakeChannelTest, VolumeWatcherWithoutALimitWakesForAChangeOrAnInterrupt) {
  VolumeWatch watch("null", "null", Side::Microphone);
  ASSERT_NE(watch.watched, nullptr);
  ASSERT_NE(watch.other, nullptr);

  watch.Wait(-1);
  clock.Advance(3600 * 1000);
  ASSERT_TRUE(watch.other->Set(1000));
  EXPECT_TRUE(WaitUntil([&] { return watch.result->load() == 1; }));
  watch.Join();

  watch.Wait(-1);
  clock.Advance(3600 * 1000);
  watch.watched->Interrupt();
  EXPECT_TRUE(WaitUntil([&] { return watch.result->load() == 0; }));
  watch.Join();
  ASSERT_TRUE(watch.other->Set(2000));
  EXPECT_FALSE(watch.watched->WaitForChange(-1));
  watch.other->Set(65535);
}

// A process that exits while a watcher waits without a limit ends (the volumes' condition
// variable, destroyed at exit under the waiter, held the exit for good).
TEST_F(FakeChannelTest, ExitWhileAVolumeWatcherWaitsEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::shared_ptr<talvox::platform::mixer::Control> watched(
            talvox::platform::mixer::Open("null", Side::Speaker));
        std::atomic<pid_t> watcher{0};
        std::thread([watched, &watcher] {
          watcher = talvox::test::CurrentThreadId();
          watched->WaitForChange(-1);
        }).detach();
        if (!talvox::test::WaitUntil([&] { return watcher != 0; }) ||
            !talvox::test::WaitUntilBlockedIn(watcher, {SYS_futex}))
          std::exit(2);  // never reached its wait
        alarm(10);       // a held exit ends by the signal instead
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
