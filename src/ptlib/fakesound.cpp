#include "ptlib/fakesound.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/mixer.h"
#include "ptlib/clockwait.h"
#include "ptlib/factory.h"
#include "ptlib/ptrace.h"
#include "ptlib/wavfile.h"

// ---------------------------------------------------------------------------------------------
// Names

namespace {

constexpr PInt64 kLargestNumber = 1000000000;

bool ParseNumber(const std::string& text, PInt64* value) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  *value = std::stoll(text);
  return *value <= kLargestNumber;
}

// "<a>" or "<a>+<b>" after the "@" of a fault; b is -1 when absent.
bool ParseWindow(const std::string& text, PInt64* at, PInt64* length) {
  size_t plus = text.find('+');
  if (plus == std::string::npos) {
    *length = -1;
    return ParseNumber(text, at);
  }
  return ParseNumber(text.substr(0, plus), at) && ParseNumber(text.substr(plus + 1), length);
}

bool ParseFault(const std::string& fault, PFakeSoundName* name) {
  size_t at = fault.find('@');
  const std::string what = fault.substr(0, at);
  const std::string arg = at == std::string::npos ? std::string() : fault.substr(at + 1);
  const bool hasArg = at != std::string::npos;
  if (what == "short" && !hasArg)
    return name->shortSteps = true;
  if (what == "notify" && !hasArg)
    return name->notifyFault = true;
  PInt64 n;
  if (what == "lock" && hasArg && ParseNumber(arg, &n) && n > 0) {
    name->lockFault = unsigned(n);
    return true;
  }
  if (what == "cursor" && hasArg && ParseNumber(arg, &n)) {
    name->cursorAt = n;
    return true;
  }
  if (what == "lost" && hasArg)
    return ParseWindow(arg, &name->lostAt, &name->lostFor);
  if (what == "stall" && hasArg)
    return ParseWindow(arg, &name->stallAt, &name->stallFor) && name->stallFor >= 0;
  return false;
}

}  // namespace

bool PFakeSoundName::Parse(const std::string& device, PFakeSoundName* name, std::string* why) {
  *name = PFakeSoundName();
  auto fail = [&](const std::string& what) {
    *why = "Fake sound device \"" + device + "\": " + what;
    return false;
  };
  if (device.empty())
    return fail("no kind (null or wav)");
  size_t comma = device.find(',');
  const std::string kind = device.substr(0, comma);
  if (kind == "null")
    name->kind = Null;
  else if (kind == "wav")
    name->kind = Wav;
  else
    return fail("unknown kind \"" + kind + "\" (null or wav)");

  size_t pos = comma == std::string::npos ? device.size() : comma + 1;
  bool hasPath = false;
  while (pos < device.size()) {
    if (device.compare(pos, 5, "path=") == 0) {
      name->path = device.substr(pos + 5);
      hasPath = true;
      break;
    }
    comma = device.find(',', pos);
    const std::string option = device.substr(pos, comma - pos);
    if (option == "loop")
      name->loop = true;
    else if (option.compare(0, 6, "fault=") != 0 || !ParseFault(option.substr(6), name))
      return fail("unknown option \"" + option + "\"");
    pos = comma == std::string::npos ? device.size() : comma + 1;
  }
  if (comma != std::string::npos && pos == device.size() && !hasPath)
    return fail("empty option at the end");
  if (name->kind == Wav && (!hasPath || name->path.empty()))
    return fail("wav needs path=<file> at the end");
  if (name->kind == Null && hasPath)
    return fail("path= is for wav only");
  return true;
}

// ---------------------------------------------------------------------------------------------
// The devices

namespace {

class FakeRing;
class FakeClockDevice;

// Every running device, for PFakeSoundCatchUp.
struct Running {
  PCriticalSection mutex;
  std::vector<FakeClockDevice*> devices;
};

Running& RunningDevices() {
  static Running running;
  return running;
}

// The volume controls of the fake devices: one per device name and direction, 0 to 65535 (the
// full value at first), applied as a gain to what the device plays and records. A watcher sleeps
// until a value is set, its time is up or it is interrupted, as it would on a real mixer's events.
struct FakeVolumes {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::pair<std::string, bool>, unsigned> values;
};

// Never destroyed: a watcher thread may still wait on `changed` when the process exits, and
// destroying a condition variable that is waited on blocks the exit for good.
FakeVolumes& TheFakeVolumes() {
  static FakeVolumes* volumes = new FakeVolumes;
  return *volumes;
}

constexpr unsigned kFakeVolumeMax = 65535;

// With the volumes' mutex held.
unsigned FakeVolumeLocked(const FakeVolumes& volumes, const std::string& id, bool player) {
  auto it = volumes.values.find({id, player});
  return it == volumes.values.end() ? kFakeVolumeMax : it->second;
}

unsigned FakeVolume(const std::string& id, bool player) {
  FakeVolumes& volumes = TheFakeVolumes();
  std::lock_guard<std::mutex> lock(volumes.mutex);
  return FakeVolumeLocked(volumes, id, player);
}

void SetFakeVolume(const std::string& id, bool player, unsigned value) {
  FakeVolumes& volumes = TheFakeVolumes();
  {
    std::lock_guard<std::mutex> lock(volumes.mutex);
    volumes.values[{id, player}] = std::min(value, kFakeVolumeMax);
  }
  volumes.changed.notify_all();
}

int32_t ApplyFakeVolume(int32_t sample, unsigned volume) {
  return int32_t(int64_t(sample) * volume / kFakeVolumeMax);
}

class FakeMixerControl : public talvox::platform::mixer::Control {
public:
  FakeMixerControl(std::string deviceId, bool isPlayer)
      : id(std::move(deviceId)), player(isPlayer), last(FakeVolume(id, player)) {}
  unsigned Minimum() const override { return 0; }
  unsigned Maximum() const override { return kFakeVolumeMax; }
  bool Get(unsigned* value) override {
    *value = FakeVolume(id, player);
    return true;
  }
  bool Set(unsigned value) override {
    SetFakeVolume(id, player, value);
    return true;
  }
  bool WaitForChange(int timeoutMs) override {
    FakeVolumes& volumes = TheFakeVolumes();
    std::unique_lock<std::mutex> lock(volumes.mutex);
    unsigned now = last;
    const PTimeInterval timeout = timeoutMs < 0 ? PMaxTimeInterval : PTimeInterval(timeoutMs);
    ptlib_detail::ClockWait(volumes.changed, lock, timeout, [&] {
      now = FakeVolumeLocked(volumes, id, player);
      return interrupted || now != last;
    });
    if (interrupted)
      return false;
    const bool changed = now != last;
    last = now;
    return changed;
  }
  void Interrupt() override {
    FakeVolumes& volumes = TheFakeVolumes();
    {
      std::lock_guard<std::mutex> lock(volumes.mutex);
      interrupted = true;
    }
    volumes.changed.notify_all();
  }

private:
  const std::string id;
  const bool player;
  unsigned last;
  bool interrupted = false;  // guarded by the volumes' mutex
};

// One fake device: its clock, its rings, and its file. The clock runs from the device's making
// in steps of 10 ms (3 to 7 ms with fault=short); each step, each running ring gives or takes
// the step's bytes. Every query of a ring first brings the device up to the present, so what a
// caller sees depends on the clock only, and what a step plays or records is what the ring held
// when it was due. A recorder needs nothing more: it has no thread. A player's notifications
// must come when the play cursor passes them, whether anyone asks or not: its thread wakes at the
// end of the step in which the next one is due, unless a query has brought the device that far
// already, and sleeps while no ring will notify. A wav player's thread also wakes at every step
// while a ring plays: its file grows as the sound is heard, which is when a listener hears it.
class FakeClockDevice {
public:
  FakeClockDevice(const PFakeSoundName& name, soundring::Direction dir)
      : name(name), direction(dir), start(PClock::TickMilliseconds()) {}

  ~FakeClockDevice() { Shutdown(); }

  // Stops the clock after bringing the device up to the present, and closes its file.
  void Shutdown() {
    {
      Running& running = RunningDevices();
      PWaitAndSignal lock(running.mutex);
      running.devices.erase(std::remove(running.devices.begin(), running.devices.end(), this),
                            running.devices.end());
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (thread.joinable())
      thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    CatchUpLocked();
    if (file.IsOpen())
      file.Close();
  }

  // Opens the file of a wav device and starts the clock; false with the reason in `why`. A wav
  // player given `gapMs` (0 or more) goes on at the end of the file an earlier device of this
  // process wrote, after that much silence; one that cannot starts the file afresh.
  bool Start(const std::string& device, PInt64 gapMs, std::string* why) {
    id = device;
    if (name.kind == PFakeSoundName::Wav) {
      const bool ok = direction == soundring::Player
                          ? (gapMs >= 0 && ContinueFile(gapMs)) ||
                                file.Open(PString(name.path), PFile::WriteOnly)
                          : file.Open(PString(name.path), PFile::ReadOnly);
      if (!ok) {
        *why = "Fake sound device \"" + device + "\": " + file.GetErrorText().str();
        return false;
      }
      if (direction == soundring::Recorder &&
          (file.GetFormat() != PWAVFile::fmt_PCM || file.GetSampleRate() != 8000 ||
           file.GetChannels() != 1 || file.GetSampleSize() != 16)) {
        *why = "Fake sound device \"" + device + "\": " +
               psprintf("the file is %u Hz, %u bit, %u channels; 8000 Hz, 16 bit, mono needed",
                        file.GetSampleRate(), file.GetSampleSize(), file.GetChannels())
                   .str();
        file.Close();
        return false;
      }
    }
    if (direction == soundring::Player)
      thread = std::thread([this] { Run(); });
    Running& running = RunningDevices();
    PWaitAndSignal lock(running.mutex);
    running.devices.push_back(this);
    return true;
  }

  void CatchUp() {
    std::lock_guard<std::mutex> lock(mutex);
    CatchUpLocked();
  }

  const PFakeSoundName& Name() const { return name; }
  bool Accepts(const soundring::Format& format) const {
    if (name.kind == PFakeSoundName::Wav)
      return format == soundring::Format{1, 8000, 16};
    return format.bitsPerSample == 8 || format.bitsPerSample == 16;
  }

  std::mutex& Mutex() { return mutex; }
  // A ring started, came back or changed its notifications: the thread looks again when the
  // next notification is due (with the mutex held).
  void RingChangedLocked() {
    changed = true;
    wake.notify_all();
  }
  // Device time in ms, brought up to the present (with the mutex held).
  PInt64 NowLocked() {
    CatchUpLocked();
    return done;
  }
  void AttachLocked(FakeRing* ring) { rings.push_back(ring); }
  void DetachLocked(FakeRing* ring) {
    rings.erase(std::remove(rings.begin(), rings.end(), ring), rings.end());
  }

private:
  // Opens a wav player's file where it ended and writes `gapMs` of silence; false (the file
  // closed) when it is no longer a file of this device's format.
  bool ContinueFile(PInt64 gapMs) {
    if (!file.Open(PString(name.path), PFile::ReadWrite))
      return false;
    if (file.GetFormat() != PWAVFile::fmt_PCM || file.GetSampleRate() != 8000 ||
        file.GetChannels() != 1 || file.GetSampleSize() != 16 || !file.SetPosition(0, PFile::End)) {
      file.Close();
      return false;
    }
    const std::vector<uint8_t> silence(1600);  // 100 ms
    for (PInt64 left = gapMs * 16; left > 0; left -= PInt64(silence.size()))
      if (!file.Write(silence.data(), PINDEX(std::min<PInt64>(left, PInt64(silence.size()))))) {
        PTRACE(1, "FakeSound\tCannot write \"" << name.path << "\": " << file.GetErrorText());
        fileFailed = true;
        break;
      }
    return true;
  }

  unsigned StepMs(unsigned step) const {
    static const unsigned uneven[] = {3, 4, 5, 6, 7};
    return name.shortSteps ? uneven[step % 5] : 10;
  }
  unsigned NextStepMs() const { return StepMs(steps); }

  // A player's thread: brings the device up to the present whenever a notification falls due,
  // and a wav player at every step while it plays; with no ring that will notify it sleeps until
  // one starts. The steps made meanwhile by the catch-ups of queries need it for nothing; those
  // nobody asked for are made by the next catch-up, and change nothing but a wav player's file,
  // which gets their sound then.
  void Run() {
    // Named for itself: a new thread would carry the name of whichever thread opened the device
    // first (the ring-tone player, a media patch), and per-thread figures would count it there.
    pthread_setname_np(pthread_self(), "Fake speaker");
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      CatchUpLocked();
      changed = false;
      PInt64 due = NextNotificationLocked();
      // A wav player's file is what is heard: while a ring plays it grows step by step, as the
      // sound would leave a loudspeaker, not in the batches of the notifications' pace.
      if (WritesHeardSoundLocked()) {
        const PInt64 step = done + NextStepMs();
        due = due < 0 ? step : std::min(due, step);
      }
      if (due < 0)
        wake.wait(lock, [this] { return stop || changed; });
      else
        ptlib_detail::ClockWaitUntil(wake, lock, start + due, [this] { return stop || changed; });
    }
  }

  // Whether a step now writes a ring's sound into the player's file.
  bool WritesHeardSoundLocked() const;

  // The device time at the end of the step in which a ring's play cursor passes its next
  // notification: by then the device must have stepped. Rings that stand still (stalled, lost)
  // are looked at again a second on; -1 when no ring plays with notifications.
  PInt64 NextNotificationLocked();

  void CatchUpLocked();
  void StepLocked(unsigned ms);

  const PFakeSoundName name;
  std::string id;  // the device name, for its volume
  const soundring::Direction direction;
  const PInt64 start;
  std::mutex mutex;
  ptlib_detail::TimedCondition wake;
  bool stop = false;
  bool changed = false;  // a ring changed since the thread last looked
  PInt64 done = 0;       // device time processed
  unsigned steps = 0;
  std::vector<FakeRing*> rings;
  PWAVFile file;
  bool fileFailed = false;
  std::vector<uint8_t> block;
  std::vector<int32_t> mix;
  std::vector<std::pair<FakeRing*, unsigned>> notifying;  // a ring and its bytes to go
  std::thread thread;
};

class FakeRing : public soundring::MemoryRing {
public:
  FakeRing(std::shared_ptr<FakeClockDevice> clockDevice, soundring::Direction dir,
           const soundring::Format& format, unsigned bytes)
      : MemoryRing(dir, format, bytes, format.sampleRate / 100 * format.BlockAlign()),
        device(std::move(clockDevice)), faults(device->Name()) {
    std::lock_guard<std::mutex> lock(device->Mutex());
    born = device->NowLocked();
    device->AttachLocked(this);
  }

  ~FakeRing() override {
    std::lock_guard<std::mutex> lock(device->Mutex());
    device->NowLocked();  // what was due until now is played
    device->DetachLocked(this);
  }

  int Lock(unsigned offset, unsigned bytes, void** p1, unsigned* n1, void** p2,
           unsigned* n2) override {
    {
      std::lock_guard<std::mutex> lock(device->Mutex());
      if (lost)
        return soundring::BufferLost;
      if (++locks == faults.lockFault)
        return soundring::DeviceFault;
    }
    return MemoryRing::Lock(offset, bytes, p1, n1, p2, n2);
  }

  int Play() override {
    std::lock_guard<std::mutex> lock(device->Mutex());
    device->NowLocked();
    running = true;
    device->RingChangedLocked();
    return soundring::Ok;
  }

  int SetCurrentPosition(unsigned offset) override {
    std::lock_guard<std::mutex> lock(device->Mutex());
    device->NowLocked();
    const int r = MemoryRing::SetCurrentPosition(offset);
    device->RingChangedLocked();
    return r;
  }

  int Stop() override {
    std::lock_guard<std::mutex> lock(device->Mutex());
    device->NowLocked();
    running = false;
    return soundring::Ok;
  }

  int GetStatus(unsigned* status) override {
    std::lock_guard<std::mutex> lock(device->Mutex());
    device->NowLocked();
    *status = (running ? soundring::StatusPlaying : 0) | (lost ? soundring::StatusLost : 0);
    return soundring::Ok;
  }

  int Restore() override {
    std::lock_guard<std::mutex> lock(device->Mutex());
    const PInt64 t = device->NowLocked() - born;
    if (lost && (faults.lostFor < 0 || t < faults.lostAt + faults.lostFor))
      return soundring::BufferLost;
    if (lost) {
      Fill(0x7F);  // what a restored ring holds is undefined: here a loud constant
      device->RingChangedLocked();
    }
    lost = false;
    return soundring::Ok;
  }

  int GetCurrentPosition(unsigned* cursor, unsigned* other) override {
    {
      std::lock_guard<std::mutex> lock(device->Mutex());
      const PInt64 t = device->NowLocked() - born;
      if (faults.cursorAt >= 0 && t >= faults.cursorAt)
        return soundring::DeviceFault;
      if (GetDirection() == soundring::Recorder && InWindow(t, faults.lostAt, faults.lostFor))
        return soundring::Disconnected;
    }
    return MemoryRing::GetCurrentPosition(cursor, other);
  }

  int SetNotificationPositions(const std::vector<unsigned>& offsets,
                               soundring::NotifyFunction notify) override {
    if (faults.notifyFault)
      return soundring::DeviceFault;
    std::lock_guard<std::mutex> lock(device->Mutex());
    device->NowLocked();
    const int r = MemoryRing::SetNotificationPositions(offsets, std::move(notify));
    device->RingChangedLocked();
    return r;
  }

  // Whether a player's step that begins at device time `at` plays (takes bytes from the ring),
  // as StepPlayer would find, without doing it.
  bool PlaysAt(PInt64 at) const {
    const PInt64 t = at - born;
    const bool willBeLost = lost || (faults.lostAt >= 0 && t >= faults.lostAt && !lostOnce);
    return running && !willBeLost && !InWindow(t, faults.stallAt, faults.stallFor);
  }
  unsigned Bytes(unsigned ms) const {
    return GetFormat().sampleRate * ms / 1000 * GetFormat().BlockAlign();
  }

  // One step of the device (with its mutex held), `at` the device time at its start. A player
  // adds what it played to `mix` (16-bit samples) and says whether it played.
  bool StepPlayer(unsigned ms, PInt64 at, std::vector<uint8_t>& block) {
    const PInt64 t = at - born;
    if (!lost && faults.lostAt >= 0 && t >= faults.lostAt && !lostOnce) {
      lost = true;
      lostOnce = true;
    }
    if (!running || lost || InWindow(t, faults.stallAt, faults.stallFor))
      return false;
    block.resize(Bytes(ms));
    Consume(block.data(), unsigned(block.size()));
    return true;
  }

  // Takes `ms` of captured sound from `source` when it records.
  template <class Source>
  void StepRecorder(unsigned ms, PInt64 at, Source&& source, std::vector<uint8_t>& block) {
    if (!running || InWindow(at - born, faults.stallAt, faults.stallFor))
      return;
    block.resize(Bytes(ms));
    source(block);
    Produce(block.data(), unsigned(block.size()));
  }

  // With the device's mutex held.
  bool IsRunningLocked() const { return running; }

private:
  static bool InWindow(PInt64 t, PInt64 from, PInt64 length) {
    return from >= 0 && t >= from && (length < 0 || t < from + length);
  }

  const std::shared_ptr<FakeClockDevice> device;
  const PFakeSoundName faults;
  // Under the device's mutex.
  PInt64 born = 0;
  bool running = false;
  bool lost = false;
  bool lostOnce = false;
  unsigned locks = 0;
};

bool FakeClockDevice::WritesHeardSoundLocked() const {
  return file.IsOpen() && !fileFailed &&
         std::any_of(rings.begin(), rings.end(),
                     [](const FakeRing* ring) { return ring->IsRunningLocked(); });
}

PInt64 FakeClockDevice::NextNotificationLocked() {
  constexpr PInt64 kLookAheadMs = 1000;
  notifying.clear();
  for (FakeRing* ring : rings)
    if (ring->IsRunningLocked())
      if (const unsigned bytes = ring->BytesToNotification(); bytes > 0)
        notifying.emplace_back(ring, bytes);
  if (notifying.empty())
    return -1;
  PInt64 at = done;
  for (unsigned step = steps; at < done + kLookAheadMs; ++step) {
    const unsigned ms = StepMs(step);
    for (auto& [ring, bytes] : notifying) {
      if (!ring->PlaysAt(at))
        continue;
      const unsigned played = ring->Bytes(ms);
      if (played >= bytes)
        return at + ms;
      bytes -= played;
    }
    at += ms;
  }
  return at;
}

void FakeClockDevice::CatchUpLocked() {
  const PInt64 now = PClock::TickMilliseconds() - start;
  for (unsigned ms = NextStepMs(); done + ms <= now; ms = NextStepMs()) {
    StepLocked(ms);
    done += ms;
    ++steps;
  }
}

void FakeClockDevice::StepLocked(unsigned ms) {
  if (direction == soundring::Recorder) {
    for (FakeRing* ring : rings) {
      ring->StepRecorder(
          ms, done,
          [this](std::vector<uint8_t>& block) {
            std::fill(block.begin(), block.end(), 0);
            if (!file.IsOpen())
              return;
            size_t got = 0;
            while (got < block.size()) {
              if (file.Read(block.data() + got, PINDEX(block.size() - got)) &&
                  file.GetLastReadCount() > 0) {
                got += size_t(file.GetLastReadCount());
                continue;
              }
              if (!name.loop || file.GetLength() <= 0)
                break;
              file.SetPosition(0);
            }
            const unsigned volume = FakeVolume(id, false);
            if (volume != kFakeVolumeMax)
              for (size_t i = 0; i + 1 < block.size(); i += 2) {
                const int32_t v =
                    ApplyFakeVolume(int16_t(uint16_t(block[i] | (block[i + 1] << 8))), volume);
                block[i] = uint8_t(v & 0xFF);
                block[i + 1] = uint8_t((v >> 8) & 0xFF);
              }
          },
          block);
    }
    return;
  }
  // Players: the mix of every ring that plays, 16-bit samples, saturating.
  const size_t samples = size_t(8000) * ms / 1000;
  mix.assign(samples, 0);
  for (FakeRing* ring : rings) {
    if (!ring->StepPlayer(ms, done, block) || !file.IsOpen())
      continue;
    const size_t n = std::min(samples, block.size() / 2);
    for (size_t i = 0; i < n; ++i)
      mix[i] += int16_t(uint16_t(block[2 * i] | (block[2 * i + 1] << 8)));
  }
  if (!file.IsOpen() || fileFailed)
    return;
  std::vector<uint8_t> out(samples * 2);
  const unsigned volume = FakeVolume(id, true);
  for (size_t i = 0; i < samples; ++i) {
    const int32_t v = ApplyFakeVolume(std::clamp<int32_t>(mix[i], -32768, 32767), volume);
    out[2 * i] = uint8_t(v & 0xFF);
    out[2 * i + 1] = uint8_t((v >> 8) & 0xFF);
  }
  if (!file.Write(out.data(), PINDEX(out.size()))) {
    PTRACE(1, "FakeSound\tCannot write \"" << name.path << "\": " << file.GetErrorText());
    fileFailed = true;
  }
}

class FakeBackend;

class FakeDevice : public soundring::Device {
public:
  FakeDevice(FakeBackend& backend, const std::string& id, soundring::Direction dir,
             std::shared_ptr<FakeClockDevice> clock)
      : backend(backend), id(id), direction(dir), clock(std::move(clock)) {}
  ~FakeDevice() override;

  int CreateRing(const soundring::Format& format, unsigned bytes,
                 std::unique_ptr<soundring::Ring>* ring) override {
    if (!clock->Accepts(format) || bytes == 0)
      return soundring::BadFormat;
    *ring = std::make_unique<FakeRing>(clock, direction, format, bytes);
    return soundring::Ok;
  }

private:
  FakeBackend& backend;
  const std::string id;
  const soundring::Direction direction;
  std::shared_ptr<FakeClockDevice> clock;
};

class FakeBackend : public soundring::Backend {
public:
  void Enumerate(soundring::Direction, std::vector<soundring::DeviceInfo>* devices) override {
    devices->clear();
    const char* list = std::getenv("TALVOX_FAKE_SOUND_DEVICES");
    if (list == nullptr)
      return;
    for (PString line : PString(list).Lines()) {
      line = line.Trim();
      if (line.Left(5) == "Fake:")
        line = line.Mid(5);
      PFakeSoundName name;
      std::string why;
      if (line.IsEmpty())
        continue;
      if (!PFakeSoundName::Parse(line.str(), &name, &why)) {
        PTRACE(2, "FakeSound\tNot listed: " << why);
        continue;
      }
      devices->push_back({line.str(), line.str()});
    }
  }

  int Find(const std::string& description, soundring::Direction, std::string* id,
           std::string* why) override {
    PFakeSoundName name;
    if (!PFakeSoundName::Parse(description, &name, why))
      return soundring::NoDevice;
    *id = description;
    return soundring::Ok;
  }

  int CreateDevice(const std::string& id, soundring::Direction dir,
                   std::unique_ptr<soundring::Device>* device, std::string* why) override {
    PFakeSoundName name;
    if (!PFakeSoundName::Parse(id, &name, why))
      return soundring::NoDevice;
    std::shared_ptr<FakeClockDevice> clock;
    if (dir == soundring::Player) {
      // Players of one name share their device. It is made and shut down under the lock, so a
      // new device never opens the file of one still closing.
      PWaitAndSignal lock(playersMutex);
      Player& player = players[id];
      if (player.users == 0) {
        player.clock = std::make_shared<FakeClockDevice>(name, dir);
        if (!player.clock->Start(id, GapSinceClosedLocked(name), why)) {
          players.erase(id);
          return soundring::NoDevice;
        }
      }
      ++player.users;
      clock = player.clock;
    } else {
      clock = std::make_shared<FakeClockDevice>(name, dir);
      if (!clock->Start(id, -1, why))
        return soundring::NoDevice;
    }
    *device = std::make_unique<FakeDevice>(*this, id, dir, clock);
    return soundring::Ok;
  }

  void Release(const std::string& id, soundring::Direction dir,
               const std::shared_ptr<FakeClockDevice>& clock) {
    if (dir != soundring::Player) {
      clock->Shutdown();
      return;
    }
    PWaitAndSignal lock(playersMutex);
    auto it = players.find(id);
    if (it == players.end() || --it->second.users > 0)
      return;
    it->second.clock->Shutdown();
    const PFakeSoundName& name = it->second.clock->Name();
    if (name.kind == PFakeSoundName::Wav)
      closedFiles[name.path] = PClock::TickMilliseconds();
    players.erase(it);
  }

private:
  // How long ago the last player device on the name's file closed, -1 for a file this process
  // has not written (with the players' lock held).
  PInt64 GapSinceClosedLocked(const PFakeSoundName& name) {
    auto it = name.kind == PFakeSoundName::Wav ? closedFiles.find(name.path) : closedFiles.end();
    if (it == closedFiles.end())
      return -1;
    const PInt64 gap = std::max<PInt64>(PClock::TickMilliseconds() - it->second, 0);
    closedFiles.erase(it);
    return gap;
  }

  struct Player {
    std::shared_ptr<FakeClockDevice> clock;
    unsigned users = 0;
  };
  PCriticalSection playersMutex;
  std::map<std::string, Player> players;
  // The wav players' files whose last device closed, with the clock time it closed.
  std::map<std::string, PInt64> closedFiles;
};

FakeDevice::~FakeDevice() {
  backend.Release(id, direction, clock);
}

}  // namespace

void PFakeSoundCatchUp() {
  Running& running = RunningDevices();
  PWaitAndSignal lock(running.mutex);
  for (FakeClockDevice* device : running.devices)
    device->CatchUp();
}

soundring::Backend& PFakeSoundBackend() {
  static FakeBackend backend;
  return backend;
}

PSoundChannelFake::PSoundChannelFake() : PSoundChannelDirectSound(PFakeSoundBackend()) {}

PStringArray PSoundChannelFake::GetDeviceNames(Directions dir) {
  return EnumerateDevices(PFakeSoundBackend(), dir);
}

PString PSoundChannelFake::GetDefaultDeviceName(Directions) {
  return PString();
}

bool ptlib_detail::RegisterFakeSoundDriver() {
  static PSoundChannelPluginServiceDescriptor<PSoundChannelFake> descriptor;
  static PFactory<PSoundChannel>::Worker<PSoundChannelFake> worker("Fake");
  static const bool registered =
      PPluginManager::GetPluginManager().RegisterService("Fake", "PSoundChannel", &descriptor);
  // Their volume controls come before any real mixer's: a fake device's name is never a real
  // device's.
  static const bool mixerAdded = [] {
    talvox::platform::mixer::AddBackend(
        "Fake",
        [](const std::string& device, talvox::platform::mixer::Side side)
            -> std::unique_ptr<talvox::platform::mixer::Control> {
          std::string id = device.rfind("Fake:", 0) == 0 ? device.substr(5) : device;
          PFakeSoundName name;
          std::string why;
          if (!PFakeSoundName::Parse(id, &name, &why))
            return nullptr;
          return std::make_unique<FakeMixerControl>(id,
                                                    side == talvox::platform::mixer::Side::Speaker);
        });
    return true;
  }();
  (void)mixerAdded;
  return registered;
}
