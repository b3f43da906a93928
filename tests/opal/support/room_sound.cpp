/*
 * Simulates a loudspeaker and a microphone that share one room and one time line, counted in
 * samples from the moment the state is made. Each write or read works out when its block ends,
 * posts that time in its Device and waits there. Step lets the patch threads run until every open
 * device is waiting, then moves the manual clock to the earliest posted time, so the result does
 * not depend on thread speed. One mutex guards the room, the records and the devices, and one
 * condition variable carries the news both ways. The channels hold the state by shared pointer and
 * can outlive the RoomSound that made them.
 */
#include "opal/support/room_sound.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "ptlib/ptime.h"

namespace talvox::test {

namespace {

constexpr size_t kSamplesPerMs = 8;

// Rounds up, so that a block is not due before its last sample: 160 samples end at 20 ms, 161 at
// 21 ms.
int64_t EndMs(size_t samples) {
  return int64_t((samples + kSamplesPerMs - 1) / kSamplesPerMs);
}

}  // namespace

// What the RoomSound and its channels share. The mutex guards all of it but the constants startMs
// and leadMs.
struct RoomSound::State {
  State(testaudio::Room r, int64_t lead)
      : room(std::move(r)), startMs(PClock::TickMilliseconds()), leadMs(lead) {}

  struct Device {
    bool open = true;
    int64_t waitingFor = -1;  // ms from the start; -1 while not waiting
  };

  int64_t NowMs() const { return PClock::TickMilliseconds() - startMs; }

  // Under the lock: the loudspeaker plays silence up to `samples` when it has not got there.
  void PlayUpTo(size_t samples) {
    // Keeps the time line whole when no one has written: with 160 samples played and 200 asked
    // for, 40 zeros are played and counted as underrun.
    if (played.size() >= samples)
      return;
    const std::vector<int16_t> silence(samples - played.size(), 0);
    room.Play(silence.data(), silence.size());
    played.insert(played.end(), silence.begin(), silence.end());
    underrun += silence.size();
  }

  // Under the lock: the room's next samples, played audio made up where it is missing.
  std::vector<int16_t> RecordUpTo(size_t samples) {
    PlayUpTo(samples);
    // Callers must not ask for a point before the end of recorded, because the subtraction is
    // unsigned.
    std::vector<int16_t> got = room.Record(samples - recorded.size());
    recorded.insert(recorded.end(), got.begin(), got.end());
    return got;
  }

  // Waits, under the lock, until the clock reaches `dueMs` or the device closes; true when due.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, Device& device, int64_t dueMs) {
    // Posting the time and notifying is what lets Step find this device ready; without it Step
    // would run into its limit.
    device.waitingFor = dueMs;
    changed.notify_all();
    // Rechecks every millisecond of real time, since the clock can also be moved by something that
    // does not notify, such as a ClockDriver.
    while (device.open && NowMs() < dueMs)
      changed.wait_for(lock, std::chrono::milliseconds(1));
    device.waitingFor = -1;
    return device.open;
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  testaudio::Room room;
  const int64_t startMs;
  const int64_t leadMs;  // how far ahead of what is heard a write may return
  std::vector<std::shared_ptr<Device>> devices;
  // An index in either one is a time: sample n belongs to n / 8 ms after startMs.
  std::vector<int16_t> played, recorded;
  std::vector<Block> writes, reads;
  size_t underrun = 0;
};

namespace {

class RoomChannel : public PSoundChannel {
  PCLASSINFO(RoomChannel, PSoundChannel);

public:
  // Registers the device at once, so from here on Step holds the clock until this channel waits in
  // a read or write, or is closed.
  RoomChannel(std::shared_ptr<RoomSound::State> state, bool loudspeaker)
      : state_(std::move(state)), loudspeaker_(loudspeaker),
        device_(std::make_shared<RoomSound::State::Device>()) {
    activeDirection = loudspeaker ? Player : Recorder;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->devices.push_back(device_);
  }
  // The device's entry stays in the shared list; closing it is what makes Step pass over it.
  ~RoomChannel() override { Close(); }

  PString GetName() const override { return loudspeaker_ ? "room loudspeaker" : "room microphone"; }
  BOOL IsOpen() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return device_->open;
  }
  BOOL Close() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    device_->open = false;
    state_->changed.notify_all();
    return TRUE;
  }
  BOOL SetBuffers(PINDEX, PINDEX) override { return TRUE; }
  unsigned GetSampleRate() const override { return 8000; }
  unsigned GetChannels() const override { return 1; }
  unsigned GetSampleSize() const override { return 16; }

  BOOL Write(const void* buf, PINDEX len) override {
    lastWriteCount = 0;
    const size_t count = len > 0 ? size_t(len) / 2 : 0;
    if (loudspeaker_ == false || count == 0)
      return FALSE;
    RoomSound::State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!device_->open)
      return FALSE;
    // A late writer cannot play into the past. If the last block ended at 20 ms and this write
    // comes at 25, samples 160 to 199 become silence and the block starts at 200.
    s.PlayUpTo(size_t(s.NowMs()) * kSamplesPerMs);
    std::vector<int16_t> samples(count);
    std::memcpy(samples.data(), buf, count * 2);
    const size_t start = s.played.size();
    // Played before the wait, not after: a microphone read due in the meantime needs this audio
    // and would otherwise have silence put in its place.
    s.room.Play(samples.data(), count);
    s.played.insert(s.played.end(), samples.begin(), samples.end());
    // With a lead of 40 ms, a block ending at 60 ms is due at 20, and one ending at 40 returns
    // without waiting.
    if (!s.WaitUntil(lock, *device_, EndMs(s.played.size()) - s.leadMs))
      return FALSE;
    s.writes.push_back({start, count, s.NowMs()});
    lastWriteCount = PINDEX(count * 2);
    return TRUE;
  }

  // From now until the last write's first sample is heard.
  unsigned GetPlaybackDelay() override {
    RoomSound::State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!loudspeaker_ || s.writes.empty())
      return 0;
    // With a 40 ms lead, the block starting at sample 480 returns at 40 ms and is heard from 60,
    // giving 20. Once it has started the difference would go negative, hence the floor of 0 before
    // the unsigned cast.
    return unsigned(
        std::max<int64_t>(int64_t(s.writes.back().start / kSamplesPerMs) - s.NowMs(), 0));
  }

  BOOL Read(void* buf, PINDEX len) override {
    lastReadCount = 0;
    const size_t count = len > 0 ? size_t(len) / 2 : 0;
    if (loudspeaker_ || count == 0)
      return FALSE;
    RoomSound::State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!device_->open)
      return FALSE;
    if (!started_) {
      // The first read throws away what the room held before the microphone started: at 30 ms, 240
      // samples go by and the block starts at 240. The maximum keeps the request from falling
      // below what is already recorded. Later reads carry on from the last sample, so a late one
      // loses nothing.
      s.RecordUpTo(std::max(s.recorded.size(), size_t(s.NowMs()) * kSamplesPerMs));
      started_ = true;
    }
    const size_t start = s.recorded.size();
    if (!s.WaitUntil(lock, *device_, EndMs(start + count)))
      return FALSE;
    const std::vector<int16_t> got = s.RecordUpTo(start + count);
    std::memcpy(buf, got.data(), got.size() * 2);
    s.reads.push_back({start, count, s.NowMs()});
    lastReadCount = PINDEX(got.size() * 2);
    return TRUE;
  }

private:
  std::shared_ptr<RoomSound::State> state_;
  const bool loudspeaker_;
  std::shared_ptr<RoomSound::State::Device> device_;
  bool started_ = false;
};

}  // namespace

RoomSound::RoomSound(testaudio::Room room, int64_t loudspeakerLeadMs)
    : state_(std::make_shared<State>(std::move(room), loudspeakerLeadMs)) {}

RoomSound::~RoomSound() = default;

// The caller owns the channel. Each one made is a further device for Step to wait for.
PSoundChannel* RoomSound::NewLoudspeaker() {
  return new RoomChannel(state_, true);
}

PSoundChannel* RoomSound::NewMicrophone() {
  return new RoomChannel(state_, false);
}

// The limit is real time. False means that some open device did not come to wait within it, or
// that none was open; the clock has then not been moved.
bool RoomSound::Step(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  auto allWaiting = [&] {
    bool any = false;
    const int64_t now = s.NowMs();
    for (const auto& d : s.devices) {
      if (!d->open)
        continue;
      // Covers two cases: a device that is not waiting (-1), and one whose time has come but whose
      // thread has not yet woken to take its block.
      if (d->waitingFor <= now)
        return false;
      any = true;
    }
    return any;
  };
  if (!s.changed.wait_for(lock, limit, allWaiting))
    return false;
  int64_t next = INT64_MAX;
  for (const auto& d : s.devices)
    if (d->open)
      next = std::min(next, d->waitingFor);
  // Every posted time lies ahead of now, so the clock moves forward. With devices due at 20 and 40
  // ms it stops at 20, and the second goes on waiting.
  PClock::Advance(PTimeInterval(next - s.NowMs()));
  s.changed.notify_all();
  return true;
}

std::vector<RoomSound::Block> RoomSound::Writes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->writes;
}

std::vector<RoomSound::Block> RoomSound::Reads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reads;
}

std::vector<int16_t> RoomSound::Played() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->played;
}

std::vector<int16_t> RoomSound::Recorded() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->recorded;
}

// Includes silence made up for microphone reads, and can grow for as long as the clock runs
// without writes, so a caller wanting the figure for a call takes it before tearing the call down.
size_t RoomSound::UnderrunSamples() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->underrun;
}

}  // namespace talvox::test
