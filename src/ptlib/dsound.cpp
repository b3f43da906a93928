#include "ptlib/dsound.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>

#include "ptlib/clockwait.h"
#include "ptlib/factory.h"
#include "ptlib/ptrace.h"

namespace {

// Added to the back end's error numbers, so that they never read as system error numbers.
constexpr int kBackendErrorFlag = 0x40000000;

constexpr unsigned kCaptureRingMs = 100;
constexpr unsigned kPlaybackRingMs = 160;
constexpr unsigned kUnitMs = 20;
// A writer silent for longer than this had stopped; a starvation after it is not lateness.
constexpr unsigned kStoppedWriterMs = 2 * kPlaybackRingMs;
constexpr unsigned kNotifications = 8;
constexpr unsigned kWatchdogTimeoutMs = 2000;
constexpr unsigned kWatchdogCloseWaitMs = 3000;

void TracePortAudioMessage(const char* text) {
  PTRACE(4, "PortAudio\t" << text);
}

soundring::Backend& PortAudioBackend() {
  static const bool routed = (soundring::SetMessageHandler(TracePortAudioMessage), true);
  (void)routed;
  return soundring::PortAudio();
}

soundring::Direction RingDirection(PSoundChannel::Directions dir) {
  return dir == PSoundChannel::Recorder ? soundring::Recorder : soundring::Player;
}

// True when `point` lies in [start, start + length) taken cyclically over `size`.
bool InRegion(unsigned point, unsigned start, unsigned length, unsigned size) {
  return (point + size - start) % size < length;
}

// The bytes a cursor at `point` has yet to move before it is past `end` (cyclically).
unsigned BytesUntilPast(unsigned point, unsigned end, unsigned size) {
  return (end + size - point) % size + 1;
}

// How long a reader or writer sleeps for a cursor that has `bytes` to move: the time the device
// takes for them, at least 1 ms and never more than one unit. A device reports a cursor at most
// one of its blocks behind where it is, so one that keeps its pace has moved past by then; one
// that stalls is looked at again a unit later.
PInt64 CursorWaitMs(unsigned bytes, unsigned bytesPerSecond) {
  const PInt64 ms = (PInt64(bytes) * 1000 + bytesPerSecond - 1) / std::max(bytesPerSecond, 1u);
  return std::clamp<PInt64>(ms, 1, kUnitMs);
}

}  // namespace

// The watchdog's stop flag and the notifications of the device's audio thread. A notification
// has work for the watchdog only when the writer let it pass: when the writer's count and
// position are those of the notification before. The audio thread compares them itself, without
// a lock (its notifications come one at a time), and takes a notification the writer did not let
// pass there and then; only the others are counted for the watchdog and wake it. Should such a
// signal fall between the watchdog's look at the count and its wait, the next notification the
// writer lets pass (20 ms on) wakes it and it takes both; one the writer followed by moving waits
// for the watchdog's next look (at most 2 s), which finds the writer moved and does nothing.
// Shared by the channel, the ring's notify function and the watchdog, so none of them outlives
// what it waits on.
struct PSoundChannelDirectSound::Events {
  enum Result { Notified, TimedOut, Stopped };

  // What the notifications the writer let pass ask of the watchdog: how many in a row since the
  // writer last moved, and where it stands. `moves` tells one stretch from the next.
  struct Stale {
    unsigned moves = 0;
    unsigned count = 0;
    unsigned position = 0;
  };

  // On the audio thread: true when the notification is taken here (the writer moved since the
  // one before).
  bool Notify(unsigned chunks, unsigned position) {
    const uint64_t was = stale.load(std::memory_order_relaxed);
    if (chunks != lastChunks.load(std::memory_order_relaxed) ||
        position != lastPosition.load(std::memory_order_relaxed)) {
      lastChunks.store(chunks, std::memory_order_relaxed);
      lastPosition.store(position, std::memory_order_relaxed);
      stale.store(((was >> 32) + 1) << 32, std::memory_order_release);
      return true;
    }
    stale.store(was + 1, std::memory_order_release);
    pending.fetch_add(1, std::memory_order_release);
    cv.notify_one();
    return false;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    cv.notify_all();
  }

  bool IsStopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return stop;
  }

  // Waits for notifications the writer let pass, and takes them all (`taken`).
  Result Wait(const PTimeInterval& timeout, unsigned& taken) {
    std::unique_lock<std::mutex> lock(mutex);
    taken = 0;
    if (!ptlib_detail::ClockWait(cv, lock, timeout, [this] {
          return stop || pending.load(std::memory_order_acquire) > 0;
        }))
      return TimedOut;
    if (stop)
      return Stopped;
    taken = pending.exchange(0, std::memory_order_acq_rel);
    return Notified;
  }

  Stale GetStale() const {
    const uint64_t now = stale.load(std::memory_order_acquire);
    return Stale{unsigned(now >> 32), unsigned(now & 0xFFFFFFFFu),
                 lastPosition.load(std::memory_order_relaxed)};
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<unsigned> pending{0};
  bool stop = false;  // under the mutex
  // Written by the audio thread only: the writer's count and position at the last notification,
  // and the stretches the writer moved (high half) with the notifications let pass in the
  // present one (low half).
  std::atomic<unsigned> lastChunks{0};
  std::atomic<unsigned> lastPosition{0};
  std::atomic<uint64_t> stale{0};
};

PSoundChannelDirectSound::PSoundChannelDirectSound()
    : PSoundChannelDirectSound(PortAudioBackend()) {}

PSoundChannelDirectSound::PSoundChannelDirectSound(soundring::Backend& backend)
    : backend(backend) {}

PSoundChannelDirectSound::~PSoundChannelDirectSound() {
  if (IsOpen())
    Close();
  // Only a watchdog stuck in the back end is left here; nothing it uses may go before it.
  for (auto& stray : strayWatchdogs)
    delete stray.first;
}

// ---------------------------------------------------------------------------------------------
// Devices

PStringArray PSoundChannelDirectSound::EnumerateDevices(soundring::Backend& backend,
                                                        Directions dir) {
  std::vector<soundring::DeviceInfo> devices;
  backend.Enumerate(RingDirection(dir), &devices);
  PStringArray names;
  for (const auto& d : devices)
    names += PString(d.description);
  return names;
}

PStringArray PSoundChannelDirectSound::GetDeviceNames(Directions dir) {
  return EnumerateDevices(PortAudioBackend(), dir);
}

PString PSoundChannelDirectSound::GetDefaultDeviceName(Directions dir) {
  return PString(PortAudioBackend().DefaultDevice(RingDirection(dir)));
}

BOOL PSoundChannelDirectSound::FindDeviceGuid(const PString& name, Directions dir, PString& id) {
  std::string found, why;
  if (backend.Find(name.str(), RingDirection(dir), &found, &why) == soundring::Ok) {
    id = PString(found);
    return TRUE;
  }
  if (why.empty())
    why = "No sound device \"" + name.str() + "\" for " + (dir == Player ? "playing" : "recording");
  SetErrorText(NotFound, 0, PString(why), LastGeneralError);
  return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Open and close

bool PSoundChannelDirectSound::ValidFormat(const soundring::Format& format) {
  // A unit or a ring of no bytes would make every Read and Write loop for ever.
  if ((format.channels == 1 || format.channels == 2) &&
      (format.bitsPerSample == 8 || format.bitsPerSample == 16) && format.sampleRate >= 1000 &&
      format.sampleRate <= 192000)
    return true;
  SetErrorText(BadParameter, 0,
               psprintf("Unsupported sample format: %u channels, %u Hz, %u bits", format.channels,
                        format.sampleRate, format.bitsPerSample),
               LastGeneralError);
  return false;
}

BOOL PSoundChannelDirectSound::Open(const PString& device, Directions dir, unsigned numChannels,
                                    unsigned sampleRate, unsigned bitsPerSample) {
  const soundring::Format format{numChannels, sampleRate, bitsPerSample};
  {
    Guard lock(channelLock);
    if (IsOpen() && device == deviceName && dir == direction && format == waveFormat) {
      PTRACE(4, "dsound\tDevice '" << device << "' with such parameters is opened already.");
      return TRUE;
    }
  }
  if (IsOpen())
    Close();
  if (!ValidFormat(format))
    return FALSE;
  PString id;
  if (!FindDeviceGuid(device, dir, id))
    return FALSE;
  {
    Guard lock(channelLock);
    waveFormat = format;
    deviceName = device;
    direction = dir;
    activeDirection = dir;
  }
  return OpenDevice(id);
}

BOOL PSoundChannelDirectSound::OpenFailure(const char* text, int code, const std::string& why) {
  PTRACE(1, "dsound\t" << *this << text << std::hex << code << std::dec);
  if (why.empty())
    SetErrorValues(NotFound, kBackendErrorFlag | code, LastGeneralError);
  else
    SetErrorText(NotFound, kBackendErrorFlag | code, PString(why), LastGeneralError);
  // A half-made device is not kept: the device (a fake one's file, say) stays free.
  captureBuffer.reset();
  captureDevice.reset();
  playbackBuffer.reset();
  playbackDevice.reset();
  return FALSE;
}

BOOL PSoundChannelDirectSound::OpenDevice(const PString& id) {
  if (IsOpen())
    Close();
  Guard lock(channelLock);
  os_handle = -1;
  const unsigned bytesPerSecond = waveFormat.BytesPerSecond();
  std::string why;
  int r;
  if (direction == Recorder) {
    captureDevice.reset();
    r = backend.CreateDevice(id.str(), soundring::Recorder, &captureDevice, &why);
    if (r != soundring::Ok)
      return OpenFailure(" Could not create Capture device. Error: 0x", r, why);
    captureBufferSize = bytesPerSecond * kCaptureRingMs / 1000;
    readPosition = 0;
    readUnit = bytesPerSecond * kUnitMs / 1000;
    r = captureDevice->CreateRing(waveFormat, captureBufferSize, &captureBuffer);
    if (r != soundring::Ok)
      return OpenFailure(" Could create capture buffer buffer. Error: 0x", r, why);
    chunksRead = 0;
  } else {
    playbackDevice.reset();
    r = backend.CreateDevice(id.str(), soundring::Player, &playbackDevice, &why);
    if (r != soundring::Ok)
      return OpenFailure(" Could not create playback device. Error: 0x", r, why);
    playbackBufferSize = bytesPerSecond * kPlaybackRingMs / 1000;
    writePosition = 0;
    writeUnit = bytesPerSecond * kUnitMs / 1000;
    r = playbackDevice->CreateRing(waveFormat, playbackBufferSize, &playbackBuffer);
    if (r != soundring::Ok)
      return OpenFailure(" Could not create secondary buffer. Error: 0x", r, why);
    chunksWritten = 0;
    lost = false;
  }
  os_handle = 0;
  deviceId = id;
  PTRACE(3, "dsound\tOpened '" << deviceName << "' for "
                               << (direction == Player ? "play" : "record")
                               << "ing: " << waveFormat.sampleRate << "Hz "
                               << (waveFormat.channels == 1 ? "mono" : "stereo"));
  return IsOpen();
}

BOOL PSoundChannelDirectSound::Close() {
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF, LastGeneralError);
  Abort();
  Guard lock(channelLock);
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF, LastGeneralError);
  notifyReady = false;
  if (playbackBuffer && chunksWritten > 0)
    PTRACE(4, "dsound\t" << *this << " Played " << chunksWritten << " units "
                         << LeadMs(leadSum / std::max(chunksWritten.load(), 1u))
                         << " ms ahead of the play cursor on average, lead bound "
                         << LeadMs(leadBound) << " ms");
  if (captureBuffer)
    captureBuffer->Stop();
  captureBuffer.reset();
  captureDevice.reset();
  if (playbackBuffer)
    playbackBuffer->Stop();
  playbackBuffer.reset();
  playbackDevice.reset();
  // Waits of Read and Write end now and find the channel gone.
  ++closeCount;
  wake.notify_all();

  std::shared_ptr<Events> events = std::move(watchdogEvents);
  if (PThread* watchdog = watchdogThread) {
    watchdogThread = nullptr;
    // A flag, not a pulse: the watchdog sees it whenever it next looks, even when it was
    // busy with a silence unit at this moment.
    events->Stop();
    lock.unlock();
    PAssert(PThread::Current() != watchdog, PLogicError);
    BOOL ended = watchdog->WaitForTermination(PTimeInterval(kWatchdogCloseWaitMs));
    lock.lock();
    if (ended) {
      delete watchdog;
    } else {
      PTRACE(1, "dsound\t" << *this << " Background thread didn't terminate gracefully.");
      strayWatchdogs.emplace_back(watchdog, events);
    }
  }
  os_handle = -1;
  return TRUE;
}

BOOL PSoundChannelDirectSound::Abort() {
  return TRUE;
}

BOOL PSoundChannelDirectSound::SetFormat(unsigned numChannels, unsigned sampleRate,
                                         unsigned bitsPerSample) {
  Abort();
  const soundring::Format format{numChannels, sampleRate, bitsPerSample};
  if (!ValidFormat(format))
    return FALSE;
  PString id;
  {
    Guard lock(channelLock);
    waveFormat = format;
    id = deviceId;
  }
  return OpenDevice(id);
}

// ---------------------------------------------------------------------------------------------
// Reading

BOOL PSoundChannelDirectSound::Failure(const char* text, int code, Errors error, ErrorGroup group) {
  PTRACE(1, "dsound\t" << *this << text << std::hex << code << std::dec);
  return SetErrorValues(error, kBackendErrorFlag | code, group);
}

bool PSoundChannelDirectSound::WaitUnlocked(Guard& lock, PInt64 ms, unsigned generation) {
  const PInt64 deadline = PClock::TickMilliseconds() + ms;
  ++waitCount;
  waitingUntil = deadline;
  ptlib_detail::ClockWaitUntil(wake, lock, deadline, [&] { return closeCount != generation; });
  waitingUntil = 0;
  return closeCount == generation;
}

BOOL PSoundChannelDirectSound::Read(void* buf, PINDEX len) {
  lastReadCount = 0;
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  if (buf == nullptr || len <= 0)
    return SetErrorValues(BadParameter, EINVAL, LastReadError);

  Guard lock(channelLock);
  const unsigned generation = closeCount;
  if (chunksRead == 0 && captureBuffer)
    captureBuffer->Play();

  PINDEX done = 0;
  while (done < len) {
    if (!captureBuffer) {
      PTRACE(1, "dsound\t" << *this << " Read failed: Capture buffer is NULL");
      return SetErrorValues(NotOpen, EBADF, LastReadError);
    }
    const unsigned chunk = std::min(readUnit, unsigned(len - done));
    for (;;) {
      unsigned capture, readCursor;
      int r = captureBuffer->GetCurrentPosition(&capture, &readCursor);
      if (r != soundring::Ok)
        return Failure(" Read failed: GetCurrentPosition() Error: 0x", r, NotOpen, LastReadError);
      if (!InRegion(readCursor, readPosition, chunk, captureBufferSize))
        break;
      const unsigned left = BytesUntilPast(
          readCursor, (readPosition + chunk - 1) % captureBufferSize, captureBufferSize);
      if (!WaitUnlocked(lock, CursorWaitMs(left, waveFormat.BytesPerSecond()), generation))
        return SetErrorValues(Interrupted, EINTR, LastReadError);
    }
    void *p1, *p2;
    unsigned n1, n2;
    int r = captureBuffer->Lock(readPosition, chunk, &p1, &n1, &p2, &n2);
    if (r != soundring::Ok)
      return Failure(" Read failed: Buffer Lock() Error: 0x", r, NotOpen, LastReadError);
    char* out = static_cast<char*>(buf) + done;
    std::memcpy(out, p1, n1);
    if (n2 > 0)
      std::memcpy(out + n1, p2, n2);
    captureBuffer->Unlock(p1, n1, p2, n2);
    readPosition = (readPosition + n1 + n2) % captureBufferSize;
    done += PINDEX(n1 + n2);
    lastReadCount = done;
    ++chunksRead;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Writing

BOOL PSoundChannelDirectSound::FillSilence(soundring::Ring& ring, unsigned offset, unsigned bytes,
                                           int* code) {
  void *p1, *p2;
  unsigned n1, n2;
  *code = ring.Lock(offset, bytes, &p1, &n1, &p2, &n2);
  if (*code != soundring::Ok)
    return FALSE;
  std::memset(p1, waveFormat.SilenceByte(), n1);
  if (n2 > 0)
    std::memset(p2, waveFormat.SilenceByte(), n2);
  ring.Unlock(p1, n1, p2, n2);
  return TRUE;
}

// With the channel lock held, before the first chunk.
BOOL PSoundChannelDirectSound::FirstWrite() {
  const unsigned bytesPerSecond = waveFormat.BytesPerSecond();
  if (!notifyReady) {
    watchdogEvents = std::make_shared<Events>();
    std::vector<unsigned> offsets;
    for (unsigned i = 0; i < kNotifications; ++i)
      offsets.push_back((i + 1) * kUnitMs * bytesPerSecond / 1000 - waveFormat.BlockAlign());
    std::shared_ptr<Events> events = watchdogEvents;
    // Counted afresh for each opening: a watchdog that was closed down left its last
    // notification untaken.
    notifications = 0;
    watchdogWakes = 0;
    watchdogThreadWakes = 0;
    // The ring, and with it this function, goes before the channel.
    int r = playbackBuffer->SetNotificationPositions(offsets, [this, events](int) {
      ++notifications;
      if (events->Notify(chunksWritten.load(), writePosition.load()))
        ++watchdogWakes;
    });
    if (r != soundring::Ok) {
      // Without notifications no watchdog would guard the ring: this write fails, and the
      // next one tries again.
      watchdogEvents.reset();
      return Failure(" Failed to SetNotificationPositions. Error: 0x", r, NotFound, LastWriteError);
    }
    notifyReady = true;
  }
  int r;
  if (!FillSilence(*playbackBuffer, 0, playbackBufferSize, &r))
    return Failure(" Buffer Lock() Error: 0x", r, NotFound, LastWriteError);
  playbackBuffer->SetCurrentPosition(0);
  r = playbackBuffer->Play();
  if (r != soundring::Ok)
    return Failure(" Failed to Play buffer. Error: 0x", r, NotOpen, LastWriteError);
  unsigned play, write;
  r = playbackBuffer->GetCurrentPosition(&play, &write);
  if (r != soundring::Ok)
    return Failure(" Write failed: GetCurrentPosition() Error: 0x", r, NotOpen, LastWriteError);
  writePosition = write;
  playedFrom = play;
  leadBound = FirstLeadUnits * writeUnit;
  lastUnitBytes = 0;
  writtenSinceCatchUp = 0;
  leadSum = 0;
  lastChunkTick = PClock::TickMilliseconds();
  if (watchdogThread == nullptr)
    watchdogThread =
        PThread::Create(PCREATE_NOTIFIER(PlayWatchdogThread), 0, PThread::NoAutoDeleteThread,
                        PThread::HighPriority, "DSoundWatchDog:%x", 65536);
  return TRUE;
}

BOOL PSoundChannelDirectSound::Write(const void* buf, PINDEX len) {
  lastWriteCount = 0;
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  if (buf == nullptr || len <= 0)
    return SetErrorValues(BadParameter, EINVAL, LastWriteError);

  Guard lock(channelLock);
  const unsigned generation = closeCount;
  if (chunksWritten == 0 && playbackBuffer && !FirstWrite())
    return FALSE;

  const unsigned bytesPerSecond = waveFormat.BytesPerSecond();
  PINDEX done = 0;
  while (done < len) {
    if (!playbackBuffer) {
      PTRACE(1, "dsound\t" << *this << " Write failed: Playback buffer is NULL");
      return SetErrorValues(NotOpen, EBADF, LastWriteError);
    }
    unsigned status;
    int r = playbackBuffer->GetStatus(&status);
    if (r != soundring::Ok)
      return Failure(" Write failed: Buffer GetStatus() Error: 0x", r, NotOpen, LastWriteError);
    const unsigned chunk = std::min(writeUnit, unsigned(len - done));

    WriteStep step = WriteStep::Go;
    if (status & soundring::StatusLost)
      step = RestoreLostPlayer(lock, chunk, bytesPerSecond, generation, done);
    if (step == WriteStep::Go)
      step = WaitForRoom(lock, chunk, generation);
    if (step == WriteStep::Go)
      step = CopyChunk(lock, static_cast<const char*>(buf) + done, chunk, bytesPerSecond,
                       generation, done);
    if (step == WriteStep::Stop)
      return FALSE;
  }
  // The next unit's wait for room comes now rather than once the caller has fetched it: a caller
  // that fetches each unit just before writing it (the speaker patch reads the jitter buffer)
  // then hands over audio as fresh as the ring can take, a unit sooner. The wait fails as the
  // one before a unit would (a Close meanwhile: Interrupted); the bytes are in the ring and
  // counted written all the same.
  if (playbackBuffer && !lost && WaitForRoom(lock, writeUnit, generation) == WriteStep::Stop)
    return FALSE;
  return TRUE;
}

PSoundChannelDirectSound::WriteStep
PSoundChannelDirectSound::RestoreLostPlayer(Guard& lock, unsigned chunk, unsigned bytesPerSecond,
                                            unsigned generation, PINDEX& done) {
  int r = playbackBuffer->Restore();
  if (r == soundring::BufferLost) {
    // Dropped at the pace it would have played.
    if (!lost) {
      pacingDelay.Restart();
      lost = true;
    }
    PTimeInterval wait = pacingDelay.NextWait(int(chunk * 1000 / bytesPerSecond));
    if (!WaitUnlocked(lock, wait.GetMilliSeconds(), generation)) {
      SetErrorValues(Interrupted, EINTR, LastWriteError);
      return WriteStep::Stop;
    }
    done += PINDEX(chunk);
    lastWriteCount = done;
    return WriteStep::Again;
  }
  if (r != soundring::Ok) {
    Failure(" Write failed: Buffer Restore() Error: 0x", r, NotOpen, LastWriteError);
    return WriteStep::Stop;
  }
  lost = false;
  if (!FillSilence(*playbackBuffer, 0, playbackBufferSize, &r) && r != soundring::BufferLost) {
    Failure(" Write failed: Buffer Lock() Error: 0x", r, NotOpen, LastWriteError);
    return WriteStep::Stop;
  }
  return WriteStep::Go;
}

PSoundChannelDirectSound::WriteStep
PSoundChannelDirectSound::WaitForRoom(Guard& lock, unsigned chunk, unsigned generation) {
  // Room: the unit fits within the lead bound ahead of the play cursor.
  while (playbackBuffer) {
    unsigned status;
    int r = playbackBuffer->GetStatus(&status);
    if (r != soundring::Ok) {
      Failure(" Write failed: Buffer GetStatus() Error: 0x", r, NotOpen, LastWriteError);
      return WriteStep::Stop;
    }
    // Lost while waiting for room: back to the lost rule, never a wait for a cursor that no
    // longer moves.
    if (status & soundring::StatusLost)
      return WriteStep::Again;
    if (!(status & soundring::StatusPlaying)) {
      PTRACE(1, "dsound\t" << *this << " Write failed: Buffer Status is not PLAYING");
      return WriteStep::Stop;
    }
    unsigned play, write;
    r = playbackBuffer->GetCurrentPosition(&play, &write);
    if (r != soundring::Ok) {
      Failure(" Write failed: GetCurrentPosition() Error: 0x", r, NotOpen, LastWriteError);
      return WriteStep::Stop;
    }
    // Bytes queued ahead of the play cursor: fewer than the device holds, or more than the
    // bound allows, when the play cursor has reached the write position.
    const unsigned held = (write + playbackBufferSize - play) % playbackBufferSize;
    unsigned queued = (writePosition + playbackBufferSize - play) % playbackBufferSize;
    if (queued < held || queued > leadBound) {
      CatchUpStarved(write);
      queued = held;
    }
    // Within the bound the old rule holds too: neither cursor falls in the unit's region.
    const unsigned room = std::max<unsigned>(leadBound, held + chunk);
    if (queued + chunk <= room) {
      queuedAtRoom = queued;
      return WriteStep::Go;
    }
    // The play cursor has to move on by the excess before the unit fits.
    if (!WaitUnlocked(lock, CursorWaitMs(queued + chunk - room, waveFormat.BytesPerSecond()),
                      generation)) {
      SetErrorValues(Interrupted, EINTR, LastWriteError);
      return WriteStep::Stop;
    }
  }
  return WriteStep::Again;  // closed meanwhile: the next round finds no buffer
}

unsigned PSoundChannelDirectSound::LeadMs(unsigned bytes) const {
  return unsigned(uint64_t(bytes) * 1000 / std::max(waveFormat.BytesPerSecond(), 1u));
}

// With the channel lock held, while the writer adds nothing.
void PSoundChannelDirectSound::ClearPlayed() {
  unsigned play;
  if (playbackBuffer->GetCurrentPosition(&play, nullptr) != soundring::Ok)
    return;
  const unsigned played = (play + playbackBufferSize - playedFrom) % playbackBufferSize;
  int r;
  if (played > 0 && FillSilence(*playbackBuffer, playedFrom, played, &r))
    playedFrom = play;
}

void PSoundChannelDirectSound::CatchUpStarved(unsigned write) {
  // Only a writer that had written a bound's worth since it last caught up and then fell behind
  // was late: one still filling the ring (the start of a stream) or one that had stopped leaves
  // the bound alone.
  const bool late = writtenSinceCatchUp >= leadBound &&
                    PClock::TickMilliseconds() - lastChunkTick < kStoppedWriterMs;
  writtenSinceCatchUp = 0;
  if (late && leadBound + writeUnit < playbackBufferSize)
    leadBound += writeUnit;
  PTRACE(4, "dsound\t" << *this << " Play cursor reached the writer; going on at " << write
                       << (late ? ", lead bound now " : ", lead bound stays ") << leadBound);
  writePosition = write;
}

PSoundChannelDirectSound::WriteStep
PSoundChannelDirectSound::CopyChunk(Guard& lock, const char* in, unsigned chunk,
                                    unsigned bytesPerSecond, unsigned generation, PINDEX& done) {
  void *p1, *p2;
  unsigned n1, n2;
  const unsigned at = writePosition;
  int r = playbackBuffer->Lock(at, chunk, &p1, &n1, &p2, &n2);
  if (r == soundring::BufferLost) {
    done += PINDEX(chunk);
    lastWriteCount = done;
    if (!WaitUnlocked(lock, chunk * 1000 / bytesPerSecond, generation)) {
      SetErrorValues(Interrupted, EINTR, LastWriteError);
      return WriteStep::Stop;
    }
    return WriteStep::Again;
  }
  if (r != soundring::Ok) {
    Failure(" Write failed: Buffer Lock() Error: 0x", r, NotOpen, LastWriteError);
    return WriteStep::Stop;
  }
  std::memcpy(p1, in, n1);
  if (n2 > 0)
    std::memcpy(p2, in + n1, n2);
  playbackBuffer->Unlock(p1, n1, p2, n2);
  writePosition = (at + n1 + n2) % playbackBufferSize;
  lastUnitAt = at;
  lastUnitBytes = n1 + n2;
  done += PINDEX(n1 + n2);
  lastWriteCount = done;
  ++chunksWritten;
  leadSum += queuedAtRoom;
  writtenSinceCatchUp += n1 + n2;
  lastChunkTick = PClock::TickMilliseconds();
  // The rest of the ring ahead, up to the play cursor, is a ring old: silence in its place.
  unsigned play;
  if (playbackBuffer->GetCurrentPosition(&play, nullptr) == soundring::Ok) {
    const unsigned stale = (play + playbackBufferSize - writePosition) % playbackBufferSize;
    if (stale > 0)
      FillSilence(*playbackBuffer, writePosition, stale, &r);
    playedFrom = play;
  }
  return WriteStep::Go;
}

// ---------------------------------------------------------------------------------------------
// The watchdog

void PSoundChannelDirectSound::PlayWatchdogThread(PThread&, INT) {
  PTRACE(6,
         "dsound\t" << *this << " PlayWatchdog Thread started: 0x" << std::hex << this << std::dec);
  std::shared_ptr<Events> events;
  unsigned ringSize, unit;
  {
    Guard lock(channelLock);
    events = watchdogEvents;
    ringSize = playbackBufferSize;
    unit = writeUnit;
  }
  // The stretch of notifications let pass being served, its units of silence written, and the
  // notifications counted at the last look.
  unsigned moves = 0, silenced = 0, silence = 0, seen = notifications;
  while (events && !events->IsStopped()) {
    unsigned taken = 0;
    const Events::Result result = events->Wait(PTimeInterval(kWatchdogTimeoutMs), taken);
    if (result == Events::Stopped)
      break;
    ++watchdogThreadWakes;
    if (result == Events::TimedOut) {
      // Notifications taken where they came mean a device that plays; none at all, one that
      // stopped.
      if (notifications == seen)
        PTRACE(1, "dsound\tWaitForMultipleObjects() returned because of timeout expire. Seems the "
                  "sound card is closed: 0x"
                      << std::hex << this << std::dec);
    } else {
      // The play cursor passed unit boundaries with the writer standing still: what it played
      // is cleared and, from the third such notification on, one unit of silence per
      // notification goes ahead of the write position, up to one ring.
      const Events::Stale stale = events->GetStale();
      if (stale.moves != moves) {
        moves = stale.moves;
        silenced = 0;
        silence = 0;
      }
      Guard lock(channelLock);
      int r;
      if (writePosition == stale.position && playbackBuffer) {
        ClearPlayed();
        const unsigned due = stale.count >= 3 ? stale.count - 2 : 0;
        for (; silenced < due && silence < ringSize; ++silenced) {
          if (!FillSilence(*playbackBuffer, (stale.position + silence) % ringSize, unit, &r))
            break;
          silence += unit;
        }
      }
    }
    seen = notifications;
    watchdogWakes += taken;  // counted once the wake's work is done
  }
  PTRACE(6, "dsound\tPlayWatchdog Thread is initiated to close from outside: 0x" << std::hex << this
                                                                                 << std::dec);
  PTRACE(6, "dsound\tPlayWatchdog Thread stopped: 0x" << std::hex << this << std::dec);
}

// ---------------------------------------------------------------------------------------------
// The rest

void PSoundChannelDirectSound::PrintOn(std::ostream& strm) const {
  Guard lock(channelLock);
  strm << "'" << deviceName << "' (0x" << std::hex << static_cast<const void*>(this) << std::dec
       << ")";
}

PString PSoundChannelDirectSound::GetName() const {
  Guard lock(channelLock);
  return deviceName;
}

PString PSoundChannelDirectSound::GetErrorText(ErrorGroup group) const {
  PString stored = StoredErrorText(group);
  if (!stored.IsEmpty())
    return stored;
  const int number = GetErrorNumber(group);
  if (number & kBackendErrorFlag)
    return PString(backend.ErrorText(number & ~kBackendErrorFlag));
  // NOLINTNEXTLINE(bugprone-parent-virtual-call): PSoundChannel's asks the driver, i.e. back here
  return PChannel::GetErrorText(group);
}

unsigned PSoundChannelDirectSound::GetChannels() const {
  Guard lock(channelLock);
  return waveFormat.channels;
}

unsigned PSoundChannelDirectSound::GetSampleRate() const {
  Guard lock(channelLock);
  return waveFormat.sampleRate;
}

unsigned PSoundChannelDirectSound::GetSampleSize() const {
  Guard lock(channelLock);
  return waveFormat.bitsPerSample;
}

BOOL PSoundChannelDirectSound::SetBuffers(PINDEX size, PINDEX count) {
  PAssert(size > 0 && count > 0, PInvalidParameter);
  if (size < 0 || count < 0)
    return FALSE;
  Guard lock(channelLock);
  bufferSize = size;
  bufferCount = count;
  return TRUE;
}

unsigned PSoundChannelDirectSound::GetPlaybackDelay() {
  Guard lock(channelLock);
  unsigned play;
  if (!playbackBuffer || lastUnitBytes == 0 ||
      playbackBuffer->GetCurrentPosition(&play, nullptr) != soundring::Ok)
    return 0;
  const unsigned ahead = (lastUnitAt + playbackBufferSize - play) % playbackBufferSize;
  // Further ahead than the writer ever goes: the play cursor is past the unit's start.
  if (ahead + lastUnitBytes > std::max<unsigned>(leadBound, 2 * writeUnit))
    return 0;
  return LeadMs(ahead);
}

BOOL PSoundChannelDirectSound::GetBuffers(PINDEX& size, PINDEX& count) {
  Guard lock(channelLock);
  size = bufferSize;
  count = bufferCount;
  return TRUE;
}

BOOL PSoundChannelDirectSound::SetVolume(unsigned) {
  PTRACE(2, "dsound\t" << *this << " SetVolume is not implemented.");
  return FALSE;
}

BOOL PSoundChannelDirectSound::GetVolume(unsigned&) {
  return FALSE;
}

BOOL PSoundChannelDirectSound::PlaySound(const PSound&, BOOL) {
  PTRACE(2, "dsound\t" << *this << " PlaySound is not implemented.");
  return FALSE;
}

BOOL PSoundChannelDirectSound::PlayFile(const PFilePath&, BOOL) {
  PTRACE(2, "dsound\t" << *this << " PlayFile is not implemented.");
  return FALSE;
}

BOOL PSoundChannelDirectSound::HasPlayCompleted() {
  return TRUE;
}

BOOL PSoundChannelDirectSound::WaitForPlayCompletion() {
  return TRUE;
}

BOOL PSoundChannelDirectSound::RecordSound(PSound&) {
  PTRACE(2, "dsound\t" << *this << " RecordSound is not implemented.");
  return FALSE;
}

BOOL PSoundChannelDirectSound::RecordFile(const PFilePath&) {
  PTRACE(2, "dsound\t" << *this << " RecordFile is not implemented.");
  return FALSE;
}

BOOL PSoundChannelDirectSound::StartRecording() {
  return FALSE;
}

BOOL PSoundChannelDirectSound::IsRecordBufferFull() {
  return TRUE;
}

BOOL PSoundChannelDirectSound::AreAllRecordBuffersFull() {
  return TRUE;
}

BOOL PSoundChannelDirectSound::WaitForRecordBufferFull() {
  return TRUE;
}

BOOL PSoundChannelDirectSound::WaitForAllRecordBuffersFull() {
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Registration

bool ptlib_detail::RegisterPortAudioSoundDriver() {
  static PSoundChannelPluginServiceDescriptor<PSoundChannelDirectSound> descriptor;
  static PFactory<PSoundChannel>::Worker<PSoundChannelDirectSound> worker("PortAudio");
  static const bool registered =
      PPluginManager::GetPluginManager().RegisterService("PortAudio", "PSoundChannel", &descriptor);
  return registered;
}
