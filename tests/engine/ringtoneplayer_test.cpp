// The ring tone player on a fake speaker and the test clock: what the speaker heard, sample by
// sample, for files, the ring-back tone and key tones; the file formats it refuses; no sound
// without a channel; its device released between sounds; and its thread ending promptly or
// sleeping when there is nothing to play.
#include "engine/ringtoneplayer.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ptlib/fakesound.h"
#include "sound/support/sound_support.h"
#include "support/blocked_thread.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::ManualClock;
using talvox::test::Ramp;
using talvox::test::ReadWav;
using talvox::test::TempDir;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;
using talvox::test::WriteWav;

// Generated samples as the player plays them: at half level, truncated towards zero.
std::vector<int16_t> Half(const PTones& tones) {
  std::vector<int16_t> out;
  for (PINDEX i = 0; i < tones.GetSize(); ++i)
    out.push_back(int16_t(tones[i] / 2));
  return out;
}

std::vector<int16_t> Keys(const char* keys) {
  PDTMFEncoder e("", 100);
  for (const char* k = keys; *k != '\0'; ++k) {
    e.AddTone(*k, 120);
    e.AddSilence(60);
  }
  return Half(e);
}

// The index of the first sample that is not 0 (heard.size() when there is none).
size_t FirstSound(const std::vector<int16_t>& heard) {
  size_t i = 0;
  while (i < heard.size() && heard[i] == 0)
    ++i;
  return i;
}

// The power of one frequency in a block (Goertzel), normalised by the block's length.
double Power(const std::vector<int16_t>& s, size_t from, size_t n, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / 8000);
  double a = 0, b = 0;
  for (size_t i = 0; i < n; ++i) {
    const double c = s[from + i] + k * a - b;
    b = a;
    a = c;
  }
  return (a * a + b * b - k * a * b) / double(n * n);
}

// While shut, holds every opening and closing of the channels that pass it, as a device that
// takes its time does.
class DeviceGate {
public:
  void Shut() {
    std::lock_guard<std::mutex> guard(mutex);
    shut = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      shut = false;
    }
    changed.notify_all();
  }
  // True once a caller waits at the gate.
  bool Holding() {
    std::lock_guard<std::mutex> guard(mutex);
    return waiting > 0;
  }
  void Pass() {
    std::unique_lock<std::mutex> guard(mutex);
    ++waiting;
    changed.wait(guard, [this] { return !shut; });
    --waiting;
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  bool shut = false;
  int waiting = 0;
};

class GatedChannel : public PSoundChannelFake {
public:
  explicit GatedChannel(DeviceGate& gate) : gate(gate) {}
  BOOL Open(const PString& device, Directions dir, unsigned numChannels, unsigned sampleRate,
            unsigned bitsPerSample) override {
    gate.Pass();
    return PSoundChannelFake::Open(device, dir, numChannels, sampleRate, bitsPerSample);
  }
  BOOL Close() override {
    gate.Pass();
    return PSoundChannelFake::Close();
  }

private:
  DeviceGate& gate;
};

class RingTonePlayerTest : public ::testing::Test {
protected:
  RingTonePlayerTest() { Make(); }
  ~RingTonePlayerTest() override {
    gate.Open();
    player.reset();
  }

  // The player, its channels made as fake channels so the test sees when they wait.
  void Make(const PString& ringBack = "440+480:2-4") {
    player.reset();
    player = std::make_unique<CRingTonePlayer>(
        [this]() -> PSoundChannel* {
          auto* c = new GatedChannel(gate);
          channel = c;
          return c;
        },
        ringBack);
  }
  void OpenSpeaker() { ASSERT_TRUE(player->Open(("wav,path=" + speaker).c_str())); }

  // Moves the clock on in steps of 10 ms; after each one the player has written what it could
  // and waits for the device again, or has nothing to play.
  void Play(PInt64 ms) {
    Settle();
    for (PInt64 t = 0; t < ms; t += 10) {
      clock.Advance(10);
      Settle();
    }
  }
  void Settle() {
    PFakeSoundCatchUp();
    PSoundChannelFake* c = channel.load();
    ASSERT_TRUE(WaitUntil([&] {
      // A released channel's watchdog is gone, whatever notification it had not taken.
      if (player->IsWaiting())
        return c == nullptr || !player->HoldsDevice() ||
               c->GetWatchdogWakeCount() == c->GetNotificationCount();
      return c != nullptr && c->GetWaitingUntil() > PClock::TickMilliseconds() &&
             c->GetWatchdogWakeCount() == c->GetNotificationCount();
    })) << "the player did not settle";
  }
  // What the speaker heard; the player goes first, which closes the device's file.
  std::vector<int16_t> Heard() {
    player.reset();
    return ReadWav(speaker);
  }

  ManualClock clock;
  DeviceGate gate;
  TempDir dir{"ringtone"};
  const std::string speaker = dir.File("speaker.wav");
  std::atomic<PSoundChannelFake*> channel{nullptr};
  std::unique_ptr<CRingTonePlayer> player;
};

// ---------------------------------------------------------------------------------------------
// Generated tones

TEST_F(RingTonePlayerTest, RingBackIsTwoSecondsOnFourOffAtHalfLevelAndLoopsWithoutAGap) {
  OpenSpeaker();
  player->PlayRingBackTone(TRUE);
  Play(14500);  // two cycles, the tone of a third and the device's lead
  const std::vector<int16_t> heard = Heard();

  PTones generated;
  ASSERT_TRUE(generated.Generate("440+480:2-4"));
  const std::vector<int16_t> cycle = Half(generated);
  ASSERT_EQ(cycle.size(), 48000u);
  // The tone starts at phase 0: its first sample is 0.
  const size_t start = FirstSound(heard) - 1;
  ASSERT_GE(heard.size(), start + 2 * cycle.size() + 16000);
  for (size_t i = 0; i < 2 * cycle.size() + 16000; ++i)
    ASSERT_EQ(heard[start + i], cycle[i % cycle.size()]) << "sample " << i;

  // An independent look at the first cycle: 440 and 480 Hz in the 16000 samples on, at most
  // half of the generator's peak, nothing in the 32000 off.
  int peak = 0;
  for (size_t i = 0; i < 16000; ++i)
    peak = std::max(peak, std::abs(int(heard[start + i])));
  EXPECT_GT(peak, 7000);
  EXPECT_LE(peak, 8000);
  for (size_t frame = 0; frame < 100; ++frame) {
    const size_t at = start + frame * 160;
    const double p440 = Power(heard, at, 160, 440), p480 = Power(heard, at, 160, 480);
    const double p1000 = Power(heard, at, 160, 1000);
    ASSERT_GT(p440, 50 * p1000) << "frame " << frame;
    ASSERT_GT(p480, 50 * p1000) << "frame " << frame;
  }
  for (size_t i = 16000; i < 48000; ++i)
    ASSERT_EQ(heard[start + i], 0) << "sample " << i;
}

TEST_F(RingTonePlayerTest, KeysQueueBehindEachOther) {
  OpenSpeaker();
  player->PlayDTMF("123");
  Play(200);  // the second key sounds
  player->PlayDTMF('4');
  Play(1000);
  EXPECT_EQ(player->GetMode(), CRingTonePlayer::ModeNone);
  const std::vector<int16_t> heard = Heard();

  const std::vector<int16_t> expected = Keys("1234");
  ASSERT_EQ(expected.size(), 4u * (960 + 480));
  const size_t start = FirstSound(heard) - 1;
  ASSERT_GE(heard.size(), start + expected.size());
  EXPECT_EQ(std::vector<int16_t>(heard.begin() + start, heard.begin() + start + expected.size()),
            expected);
  for (size_t i = start + expected.size(); i < heard.size(); ++i)
    ASSERT_EQ(heard[i], 0) << "sound after the keys at " << i;
}

TEST_F(RingTonePlayerTest, KeyStopsTheRingBack) {
  OpenSpeaker();
  player->PlayRingBackTone(TRUE);
  Play(1000);
  player->PlayDTMF('5');
  Play(2000);
  const std::vector<int16_t> heard = Heard();

  PTones generated;
  generated.Generate("440+480:2-4");
  const std::vector<int16_t> ring = Half(generated);
  const size_t start = FirstSound(heard) - 1;
  // The ring-back up to where the key begins, then the key alone, then nothing.
  size_t i = 0;
  while (start + i < heard.size() && heard[start + i] == ring[i])
    ++i;
  ASSERT_GT(i, 8000u);   // at least the second of ring-back played before the key
  ASSERT_LT(i, 16000u);  // and it was cut off within the tone
  const std::vector<int16_t> key = Keys("5");
  // The key's first sample is 0, which the ring may have there too.
  size_t keyAt = start + i;
  if (heard[keyAt] != 0)
    --keyAt;
  ASSERT_GE(heard.size(), keyAt + key.size());
  EXPECT_EQ(std::vector<int16_t>(heard.begin() + keyAt, heard.begin() + keyAt + key.size()), key);
  for (size_t j = keyAt + key.size(); j < heard.size(); ++j)
    ASSERT_EQ(heard[j], 0) << "ring-back after the key at " << j;
}

TEST_F(RingTonePlayerTest, SilentWithoutAChannelAndStartsAtOpen) {
  player->PlayRingBackTone(TRUE);
  EXPECT_EQ(player->GetMode(), CRingTonePlayer::ModeTones);
  ASSERT_TRUE(WaitUntil([&] { return player->IsWaiting(); }));
  clock.Advance(500);
  OpenSpeaker();
  Play(500);
  const std::vector<int16_t> heard = Heard();
  PTones generated;
  generated.Generate("440+480:2-4");
  const std::vector<int16_t> ring = Half(generated);
  // From its first sample on.
  const size_t start = FirstSound(heard) - 1;
  ASSERT_GT(heard.size(), start + 1600);
  EXPECT_EQ(std::vector<int16_t>(heard.begin() + start, heard.begin() + start + 1600),
            std::vector<int16_t>(ring.begin(), ring.begin() + 1600));
}

TEST_F(RingTonePlayerTest, NothingToLoopOverLeavesTheThreadAsleep) {
  for (const char* description : {"", "not a tone"}) {
    SCOPED_TRACE(description);
    Make(description);
    OpenSpeaker();
    player->PlayRingBackTone(TRUE);
    EXPECT_EQ(player->GetMode(), CRingTonePlayer::ModeNone);
    // The thread goes back to sleep instead of wrapping round nothing under the lock.
    EXPECT_TRUE(WaitUntil([&] { return player->IsWaiting(); }));
    const auto before = std::chrono::steady_clock::now();
    player->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
  }
}

// ---------------------------------------------------------------------------------------------
// Files

TEST_F(RingTonePlayerTest, LoopingFilePlaysAgainWithoutAGap) {
  const std::string ring = dir.File("ring.wav");
  ASSERT_TRUE(WriteWav(ring, Ramp(1000, 1)));
  OpenSpeaker();
  ASSERT_TRUE(player->PlayFile(ring.c_str(), TRUE));
  Play(800);
  const std::vector<int16_t> heard = Heard();
  const size_t start = FirstSound(heard);
  ASSERT_GE(heard.size(), start + 4000);
  for (size_t i = 0; i < 4000; ++i)
    ASSERT_EQ(heard[start + i], int16_t(1 + i % 1000)) << "sample " << i;
}

TEST_F(RingTonePlayerTest, FileOncePlaysToItsEndAndStops) {
  const std::string tone = dir.File("tone.wav");
  ASSERT_TRUE(WriteWav(tone, Ramp(3000, 1)));
  OpenSpeaker();
  ASSERT_TRUE(player->PlayFile(tone.c_str(), FALSE));
  Play(1000);
  const std::vector<int16_t> heard = Heard();
  const size_t start = FirstSound(heard);
  ASSERT_GE(heard.size(), start + 3000);
  EXPECT_EQ(std::vector<int16_t>(heard.begin() + start, heard.begin() + start + 3000),
            Ramp(3000, 1));
  for (size_t i = start + 3000; i < heard.size(); ++i)
    ASSERT_EQ(heard[i], 0) << "sound after the end at " << i;
}

struct FormatRow {
  const char* name;
  unsigned rate;
  unsigned channels;
  bool accepted;
  const char* trace;
};

class RingTonePlayerFormats : public RingTonePlayerTest,
                              public ::testing::WithParamInterface<FormatRow> {};

TEST_P(RingTonePlayerFormats, OnlyMono8kHz16BitIsPlayed) {
  const FormatRow row = GetParam();
  const std::string path = dir.File(row.name);
  ASSERT_TRUE(WriteWav(path, Ramp(800, 1), row.rate, row.channels));
  OpenSpeaker();
  TraceCapture trace(1);
  EXPECT_EQ(player->PlayFile(path.c_str(), TRUE), row.accepted ? TRUE : FALSE);
  EXPECT_EQ(player->GetMode(),
            row.accepted ? CRingTonePlayer::ModeFile : CRingTonePlayer::ModeNone);
  if (!row.accepted) {
    EXPECT_TRUE(trace.Contains("Unsupported format of file \"" + path + "\": " + row.trace +
                               ". Supported is 8000 Hz, 16 bit, mono."))
        << trace.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RingTonePlayerFormats,
    ::testing::Values(FormatRow{"mono8k.wav", 8000, 1, true, ""},
                      FormatRow{"stereo8k.wav", 8000, 2, false, "8000 Hz, 16 bit, stereo"},
                      FormatRow{"mono44k.wav", 44100, 1, false, "44100 Hz, 16 bit, mono"}));

TEST_F(RingTonePlayerTest, FileThatDoesNotOpenStopsThePlayer) {
  const std::string cut = dir.File("cut.wav");
  ASSERT_TRUE(WriteWav(cut, Ramp(8000, 1)));
  ASSERT_EQ(truncate(cut.c_str(), 1000), 0);  // the data chunk claims more than there is
  const std::string missing = dir.File("missing.wav");
  OpenSpeaker();
  for (const std::string& path : {missing, cut}) {
    SCOPED_TRACE(path);
    player->PlayRingBackTone(TRUE);
    TraceCapture trace(1);
    EXPECT_FALSE(player->PlayFile(path.c_str(), TRUE));
    EXPECT_EQ(player->GetMode(), CRingTonePlayer::ModeNone);
    EXPECT_TRUE(trace.Contains("Could not open file\"" + path + "\" for playing: "))
        << trace.Text();
  }
}

// A looping file that can no longer be read (here its descriptor now names a folder, which
// read() refuses with EISDIR) stops the player with a trace; it is not rewound again and again.
TEST_F(RingTonePlayerTest, LoopingFileWhoseReadFailsStops) {
  const std::string ring = dir.File("ring.wav");
  ASSERT_TRUE(WriteWav(ring, Ramp(8000, 1)));
  OpenSpeaker();
  ASSERT_TRUE(player->PlayFile(ring.c_str(), TRUE));
  Play(100);
  ASSERT_EQ(player->GetMode(), CRingTonePlayer::ModeFile);

  int fileFd = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == ring)
      fileFd = std::stoi(entry.path().filename().string());
  }
  ASSERT_GE(fileFd, 0) << "the player's file is not open";
  const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  TraceCapture trace(1);
  ASSERT_EQ(::dup2(folder, fileFd), fileFd);
  ::close(folder);
  // Longer than the whole file: however much the player had read ahead, it reads again by then.
  Play(1200);
  EXPECT_EQ(player->GetMode(), CRingTonePlayer::ModeNone);
  EXPECT_TRUE(trace.Contains("CRingTonePlayer\tCannot read \"" + ring + "\": ")) << trace.Text();
  EXPECT_TRUE(WaitUntil([&] { return player->IsWaiting(); })) << "the thread goes to sleep";
}

// A looping file with no samples to play, from the start or because the file was cut short on
// disk after it was opened, stops the player with a trace: rewound to nothing again and again,
// its real-time thread would hold a processor for ever.
TEST_F(RingTonePlayerTest, LoopingFileWithNothingToPlayStops) {
  const struct {
    const char* name;
    size_t samples;
    bool cutAfterOpening;
  } rows[] = {{"empty.wav", 0, false}, {"cut.wav", 8000, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Make();
    const std::string path = dir.File(row.name);
    ASSERT_TRUE(WriteWav(path, Ramp(row.samples, 1)));
    TraceCapture trace(2);
    // Before the device opens, so that nothing is read yet.
    ASSERT_TRUE(player->PlayFile(path.c_str(), TRUE));
    if (row.cutAfterOpening)
      std::filesystem::resize_file(path, std::filesystem::file_size(path) - 2 * row.samples);
    OpenSpeaker();
    EXPECT_TRUE(WaitUntil([&] { return player->GetMode() == CRingTonePlayer::ModeNone; }));
    EXPECT_TRUE(trace.Contains("CRingTonePlayer\tNothing to play in \"" + path + "\""))
        << trace.Text();
    EXPECT_TRUE(WaitUntil([&] { return player->IsWaiting(); })) << "the thread goes to sleep";
  }
}

// ---------------------------------------------------------------------------------------------
// Devices and the thread

TEST_F(RingTonePlayerTest, DeviceThatDoesNotOpenIsTraced) {
  TraceCapture trace(1);
  EXPECT_FALSE(player->Open("no such kind"));
  EXPECT_TRUE(trace.Contains("Could not open sound channel \"no such kind\" for playing: "))
      << trace.Text();
  // Still usable: the next device opens.
  OpenSpeaker();
}

// Between sounds the player holds no device (nor the channel's watchdog): it lets the last sound
// play out, closes the channel, and opens it again for the next sound, which is heard whole. A
// file played once counts as ended at its end, as a key does once it has sounded.
TEST_F(RingTonePlayerTest, ReleasesTheDeviceBetweenSoundsAndPlaysTheNextWhole) {
  const std::string clip = dir.File("clip.wav");
  const std::vector<int16_t> ramp = Ramp(800, 1);
  ASSERT_TRUE(WriteWav(clip, ramp));
  OpenSpeaker();
  ASSERT_TRUE(WaitUntil([&] { return !player->HoldsDevice(); })) << "held with nothing to play";
  PSoundChannelFake* c = channel.load();
  EXPECT_FALSE(c->IsOpen());

  struct Sound {
    std::function<void()> play;
    std::vector<int16_t> heard;
    size_t silentHead;  // samples of 0 it starts with
  };
  const Sound sounds[] = {{[&] { player->PlayFile(clip.c_str(), FALSE); }, ramp, 0},
                          {[&] { player->PlayDTMF('2'); }, Keys("2"), 1},
                          {[&] { player->PlayDTMF('3'); }, Keys("3"), 1}};
  for (const Sound& sound : sounds) {
    SCOPED_TRACE(sound.heard.size());
    sound.play();
    Play(100);
    EXPECT_TRUE(player->HoldsDevice());
    // The sound, then the channel is held until what was written has played out.
    Play(CRingTonePlayer::ReleaseAfterMs);
    ASSERT_EQ(player->GetMode(), CRingTonePlayer::ModeNone);
    Play(200);
    EXPECT_TRUE(WaitUntil([&] { return !player->HoldsDevice(); })) << "not released";
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(channel.load(), c) << "the same channel opens again";
  }
  // Each sound whole, each after the silence of the time the device was let go.
  const std::vector<int16_t> heard = Heard();
  size_t from = 0;
  for (const Sound& sound : sounds) {
    SCOPED_TRACE(sound.heard.size());
    const size_t start =
        from + FirstSound({heard.begin() + long(from), heard.end()}) - sound.silentHead;
    ASSERT_GE(heard.size(), start + sound.heard.size());
    EXPECT_EQ(std::vector<int16_t>(heard.begin() + long(start),
                                   heard.begin() + long(start + sound.heard.size())),
              sound.heard);
    from = start + sound.heard.size();
  }
}

// The engine changes sounds from its call-state changes: an operation returns at once while the
// player's thread opens its released device again or lets it go, however long the device takes,
// and the sounds set meanwhile are heard whole once it is there.
TEST_F(RingTonePlayerTest, OperationsDoNotWaitForTheDevice) {
  OpenSpeaker();
  ASSERT_TRUE(WaitUntil([&] { return !player->HoldsDevice(); })) << "held with nothing to play";
  // A key and a look at the mode from another thread, which must be back at once; the caller
  // keeps the operation until the gate opens, so one that waits for the device can finish.
  auto promptly = [&](char key) {
    std::future<void> op = std::async(std::launch::async, [&, key] {
      player->PlayDTMF(key);
      player->GetMode();
    });
    EXPECT_TRUE(op.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        << "an operation waited for the device";
    return op;
  };

  // Opening: the first key opens the device again, the second comes while it opens.
  gate.Shut();
  player->PlayDTMF('1');
  ASSERT_TRUE(WaitUntil([&] { return gate.Holding(); })) << "the device is not opened";
  std::future<void> second = promptly('2');
  gate.Open();
  second.get();
  Play(800);
  ASSERT_EQ(player->GetMode(), CRingTonePlayer::ModeNone);

  // Letting go: a key comes while the played-out device closes, and opens it again.
  gate.Shut();
  clock.Advance(CRingTonePlayer::ReleaseAfterMs);
  ASSERT_TRUE(WaitUntil([&] { return gate.Holding(); })) << "the device is not let go";
  std::future<void> third = promptly('3');
  gate.Open();
  third.get();
  Play(800);

  const std::vector<int16_t> heard = Heard();
  size_t from = 0;
  for (const char* keys : {"12", "3"}) {
    SCOPED_TRACE(keys);
    const std::vector<int16_t> expected = Keys(keys);
    const size_t start = from + FirstSound({heard.begin() + long(from), heard.end()}) - 1;
    ASSERT_GE(heard.size(), start + expected.size());
    EXPECT_EQ(std::vector<int16_t>(heard.begin() + long(start),
                                   heard.begin() + long(start + expected.size())),
              expected);
    from = start + expected.size();
  }
}

TEST_F(RingTonePlayerTest, DestroyedDuringABlockedWriteEndsPromptly) {
  OpenSpeaker();
  player->PlayRingBackTone(TRUE);
  // The clock stands still: the write waits for the device for ever.
  ASSERT_TRUE(WaitUntil([&] {
    PSoundChannelFake* c = channel.load();
    return c != nullptr && c->GetWaitingUntil() > PClock::TickMilliseconds();
  }));
  const auto before = std::chrono::steady_clock::now();
  player.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));
}

TEST_F(RingTonePlayerTest, ReopeningDuringABlockedWriteMovesToTheNewDevice) {
  OpenSpeaker();
  player->PlayRingBackTone(TRUE);
  Play(100);
  const std::string second = dir.File("second.wav");
  ASSERT_TRUE(player->Open(("wav,path=" + second).c_str()));
  Play(500);
  player.reset();
  const std::vector<int16_t> heard = ReadWav(second);
  PTones generated;
  generated.Generate("440+480:2-4");
  // The tone goes on on the new device; what the old one had queued is not played again there.
  const size_t start = FirstSound(heard);
  ASSERT_LT(start + 800, heard.size());
  EXPECT_NE(heard[start], 0);
}

// A speaker whose writes take no time, as no device of ours does: the thread runs at real-time
// priority, so it waits on the clock between buffers instead of going round again at once. The
// clock stands still: the first buffer puts it 200 ms ahead, the lead, the second past it, and
// then each buffer's time of the clock (200 ms) lets one more through.
class InstantSpeaker : public PSoundChannel {
  PCLASSINFO(InstantSpeaker, PSoundChannel);

public:
  explicit InstantSpeaker(std::atomic<unsigned>& writes) : writes(writes) {}
  BOOL Open(const PString&, Directions, unsigned, unsigned, unsigned) override {
    open = true;
    return TRUE;
  }
  BOOL IsOpen() const override { return open.load(); }
  BOOL Close() override {
    open = false;
    return TRUE;
  }
  BOOL SetBuffers(PINDEX, PINDEX) override { return TRUE; }
  BOOL Write(const void*, PINDEX len) override {
    if (!open.load())
      return FALSE;
    lastWriteCount = len;
    ++writes;
    return TRUE;
  }

private:
  std::atomic<bool> open{false};
  std::atomic<unsigned>& writes;
};

TEST(RingTonePlayerPace, ASpeakerThatTakesNoTimeGetsABufferPerBufferTime) {
  ManualClock clock;
  std::atomic<unsigned> writes{0};
  CRingTonePlayer player([&]() -> PSoundChannel* { return new InstantSpeaker(writes); });
  ASSERT_TRUE(player.Open("instant"));
  player.PlayRingBackTone(TRUE);
  std::vector<pid_t> threads;
  ASSERT_TRUE(WaitUntil([&] {
    threads = talvox::test::ThreadsNamed("RingTonePlayer");
    return threads.size() == 1;
  }));
  auto paused = [&] { return talvox::test::WaitUntilBlockedIn(threads.front(), {SYS_futex}); };
  ASSERT_TRUE(WaitUntil([&] { return writes.load() >= 2; }));
  ASSERT_TRUE(paused());
  EXPECT_EQ(writes.load(), 2u);
  for (unsigned n = 2; n < 5; ++n) {
    clock.Advance(CRingTonePlayer::BufferBytes / 16 - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the wait looks every few ms
    EXPECT_EQ(writes.load(), n) << "a buffer came before its time";
    clock.Advance(1);
    EXPECT_TRUE(WaitUntil([&] { return writes.load() == n + 1; })) << writes.load();
    ASSERT_TRUE(paused());
  }
}

}  // namespace
