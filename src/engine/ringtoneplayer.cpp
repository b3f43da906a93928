#include "engine/ringtoneplayer.h"

#include <algorithm>
#include <cstring>

#include "ptlib/ptrace.h"
#include "ptlib/timer.h"

namespace {

constexpr PINDEX kThreadStack = 65535;
constexpr unsigned kBitsPerSample = 16;
constexpr unsigned kBytesPerSample = kBitsPerSample / 8;
// A thread that outlives this wait on destruction is reported, and waited for all the same.
constexpr int kTerminationReportMs = 5000;
// After a failed write the thread tries again after this long, or at the next operation.
constexpr int kWriteRetryMs = 200;
constexpr PInt64 kBytesPerSecond = PInt64(CRingTonePlayer::SampleRate) * kBytesPerSample;
// How far the thread may run ahead of the clock when its channel returns at once: one buffer,
// more than the channel's ring holds.
constexpr PInt64 kPaceLeadMs = 200;

}  // namespace

CRingTonePlayer::CRingTonePlayer(ChannelFactory factory, const PString& ringBack)
    : PThread(kThreadStack, NoAutoDeleteThread, HighestPriority, "RingTonePlayer"),
      channelFactory(std::move(factory)), ringBackTone(ringBack), tones("", 100) {
  Resume();
}

CRingTonePlayer::~CRingTonePlayer() {
  terminating = true;
  // A write in progress ends when its channel closes.
  std::shared_ptr<PSoundChannel> current = GetChannel();
  if (current)
    current->Close();
  wakeUp.Signal();
  paceWake.Signal();
  if (!WaitForTermination(PTimeInterval(kTerminationReportMs))) {
    PAssertAlways("RingTonePlayer thread did not terminate");
    WaitForTermination();
  }
  PWaitAndSignal guard(lock);
  file.reset();
  channel.reset();
}

std::shared_ptr<PSoundChannel> CRingTonePlayer::GetChannel() const {
  PWaitAndSignal guard(lock);
  return channel;
}

bool CRingTonePlayer::HoldsDevice() const {
  PWaitAndSignal guard(lock);
  return channel && !released;
}

int CRingTonePlayer::GetMode() const {
  PWaitAndSignal guard(lock);
  return mode;
}

BOOL CRingTonePlayer::Open(const PString& deviceName) {
  // The old channel is closed first, so that a write of the thread's returns.
  std::shared_ptr<PSoundChannel> old = GetChannel();
  if (old)
    old->Close();

  PString name = deviceName;
  if (name.IsEmpty())
    name = PSoundChannel::GetDefaultDevice(PSoundChannel::Player);

  std::shared_ptr<PSoundChannel> fresh(channelFactory ? channelFactory() : new PSoundChannel);
  const bool opened =
      fresh && fresh->Open(name, PSoundChannel::Player, 1, SampleRate, kBitsPerSample);
  PWaitAndSignal guard(lock);
  if (channel) {
    channel->Close();
    channel.reset();
  }
  released = false;
  if (!opened) {
    PTRACE(1, "Could not open sound channel \""
                  << name << "\" for playing: " << (fresh ? fresh->GetErrorText() : PString()));
    return FALSE;
  }
  PINDEX size = PINDEX(kBytesPerSample * SampleRate * 2 / 10);
  size -= size % PINDEX(kBytesPerSample);
  bufferSize = size;
  fresh->SetBuffers(size, BufferCount);
  channel = std::move(fresh);
  device = name;
  WakeUpLocked();
  return TRUE;
}

BOOL CRingTonePlayer::Stop() {
  PWaitAndSignal guard(lock);
  return StopLocked();
}

BOOL CRingTonePlayer::StopLocked() {
  file.reset();
  tones.Clear();
  tonePosition = 0;
  loop = false;
  mode = ModeNone;
  WakeUpLocked();
  return TRUE;
}

BOOL CRingTonePlayer::PlayFile(const PString& fileName, BOOL playLoop) {
  PTRACE(5, "CRingTonePlayer\tPlayFile: '" << fileName << "' (" << this << ")");
  PWaitAndSignal guard(lock);
  StopLocked();

  auto wav = std::make_unique<PWAVFile>();
  if (!wav->Open(fileName, PFile::ReadOnly)) {
    PTRACE(1, "Could not open file\"" << fileName << "\" for playing: " << wav->GetErrorText());
    return FALSE;
  }
  if (wav->GetChannels() != 1 || wav->GetSampleSize() != kBitsPerSample ||
      wav->GetSampleRate() != SampleRate) {
    PTRACE(1, "Unsupported format of file \"" << fileName << "\": " << wav->GetSampleRate()
                                              << " Hz, " << wav->GetSampleSize() << " bit, "
                                              << (wav->GetChannels() == 1 ? "mono" : "stereo")
                                              << ". Supported is 8000 Hz, 16 bit, mono.");
    return FALSE;
  }
  file = std::move(wav);
  readSinceStart = false;
  mode = ModeFile;
  loop = playLoop != FALSE;
  WakeUpLocked();
  return TRUE;
}

void CRingTonePlayer::GenerateRingBackTone() {
  tones.Generate(ringBackTone);
}

BOOL CRingTonePlayer::PlayRingBackTone(BOOL playLoop) {
  PTRACE(5, "CRingTonePlayer\tPlayRingBackTone (" << this << ")");
  PWaitAndSignal guard(lock);
  StopLocked();
  GenerateRingBackTone();
  // Nothing to loop over is nothing to play.
  mode = tones.IsEmpty() ? ModeNone : ModeTones;
  loop = playLoop != FALSE && mode == ModeTones;
  WakeUpLocked();
  return TRUE;
}

BOOL CRingTonePlayer::PlayDTMF(char digit) {
  // The key is not traced: keys pressed in a call are often PINs.
  PTRACE(5, "CRingTonePlayer\tPlayDTMF: '*' (" << this << ")");
  PWaitAndSignal guard(lock);
  if (mode != ModeTones || loop) {
    StopLocked();
    mode = ModeTones;
  }
  tones.AddTone(digit, KeyToneMs);
  tones.AddSilence(KeyPauseMs);
  loop = false;
  WakeUpLocked();
  return TRUE;
}

BOOL CRingTonePlayer::PlayDTMF(const char* digits) {
  for (const char* p = digits; p != nullptr && *p != '\0'; ++p)
    PlayDTMF(*p);
  return TRUE;
}

PINDEX CRingTonePlayer::FillFromFileLocked(std::vector<BYTE>& out, bool& busy) {
  if (file->Read(out.data(), bufferSize) && file->GetLastReadCount() > 0) {
    busy = true;
    readSinceStart = true;
    return file->GetLastReadCount();
  }
  if (file->GetErrorCode(PChannel::LastReadError) != PChannel::NoError) {
    PTRACE(1, "CRingTonePlayer\tCannot read \"" << file->GetFilePath()
                                                << "\": " << file->GetErrorText());
    file.reset();
    mode = ModeNone;
    loop = false;
    return 0;
  }
  // The end of the samples: a file played once is over, and with it the player's sound. A
  // looping file starts again, unless it gave nothing since it last did (no samples, or cut short
  // on disk since it was opened): that would be rewound to nothing for ever.
  if (loop && readSinceStart) {
    if (file->SetPosition(0)) {
      readSinceStart = false;
      busy = true;
      return 0;
    }
    PTRACE(1, "CRingTonePlayer\tCannot play \"" << file->GetFilePath()
                                                << "\" again: " << file->GetErrorText());
  } else if (loop) {
    PTRACE(2, "CRingTonePlayer\tNothing to play in \"" << file->GetFilePath() << "\": stopped");
  }
  file.reset();
  mode = ModeNone;
  loop = false;
  return 0;
}

PINDEX CRingTonePlayer::FillFromTonesLocked(std::vector<BYTE>& out) {
  const PINDEX total = tones.GetSize();
  if (total == 0) {
    mode = ModeNone;
    loop = false;
    return 0;
  }
  const PINDEX samples = bufferSize / PINDEX(kBytesPerSample);
  PINDEX copied = 0;
  while (copied < samples) {
    if (tonePosition >= total) {
      if (!loop) {
        mode = ModeNone;
        break;
      }
      tonePosition = 0;
    }
    // Half level, truncated towards zero.
    const short sample = short(tones[tonePosition++] / 2);
    out[size_t(copied) * 2] = BYTE(uint16_t(sample) & 0xFF);
    out[size_t(copied) * 2 + 1] = BYTE(uint16_t(sample) >> 8);
    ++copied;
  }
  return copied * PINDEX(kBytesPerSample);
}

bool CRingTonePlayer::HasSoundLocked() const {
  return (mode == ModeFile && file) || (mode == ModeTones && !tones.IsEmpty());
}

bool CRingTonePlayer::Reopen() {
  std::shared_ptr<PSoundChannel> target;
  PString name;
  PINDEX size = 0;
  {
    PWaitAndSignal guard(lock);
    target = channel;
    name = device;
    size = bufferSize;
  }
  if (!target)
    return false;
  const bool opened = target->Open(name, PSoundChannel::Player, 1, SampleRate, kBitsPerSample);
  if (opened)
    target->SetBuffers(size, BufferCount);
  bool stray = false;
  {
    PWaitAndSignal guard(lock);
    if (channel != target || terminating) {
      // Open or the destructor took the channel meanwhile: what opened here is nobody's.
      stray = opened;
    } else if (!opened) {
      PTRACE(1, "Could not open sound channel \"" << name
                                                  << "\" for playing: " << target->GetErrorText());
      return false;
    } else {
      released = false;
      PTRACE(4, "CRingTonePlayer\tOpened \"" << name << "\" again (" << this << ")");
    }
  }
  if (stray)
    target->Close();
  return true;
}

PINDEX CRingTonePlayer::FillLocked(std::vector<BYTE>& out, bool& busy, bool& reopen) {
  busy = false;
  reopen = false;
  if (!channel || bufferSize <= 0)
    return 0;
  if (released) {
    // Never opened again once destruction began: its Close of the channel ends the last write.
    reopen = HasSoundLocked() && !terminating;
    return 0;
  }
  out.resize(size_t(bufferSize));
  if (mode == ModeFile && file)
    return FillFromFileLocked(out, busy);
  if (mode == ModeTones)
    return FillFromTonesLocked(out);
  return 0;
}

void CRingTonePlayer::WakeUpLocked() {
  waiting = false;
  wakeUp.Signal();
}

void CRingTonePlayer::WaitIdle(bool& wrote) {
  bool holding;
  {
    // Marked under the lock the operations wake us with, and only with no wake-up pending:
    // IsWaiting() never sees this thread as asleep while it is on its way to play.
    PWaitAndSignal guard(lock);
    waiting = !wakeUp.IsSignalled();
    holding = channel && !released;
  }
  if (terminating)
    return;
  if (!holding) {
    wakeUp.Wait();
  } else if (!wrote || !wakeUp.Wait(PTimeInterval(ReleaseAfterMs))) {
    std::shared_ptr<PSoundChannel> idle;
    {
      PWaitAndSignal guard(lock);
      if (channel && !released && !HasSoundLocked() && !terminating)
        idle = channel;
    }
    if (idle) {
      // Closed without the lock, as the device is opened: no operation waits for the device.
      // A sound set meanwhile opens it again at once.
      idle->Close();
      PWaitAndSignal guard(lock);
      if (channel == idle) {
        released = true;
        wrote = false;
        PTRACE(4, "CRingTonePlayer\tReleased \"" << device << "\" (" << this << ")");
      }
    }
  }
  // Woken before the sound played out: what was written is still in the ring, so `wrote` stays.
  waiting = false;
}

void CRingTonePlayer::Main() {
  PTRACE(4, "Started RingTonePlayer thread " << this);
  PMediaPace pace{PTimeInterval(kPaceLeadMs)};
  std::vector<BYTE> buffer;
  bool wrote = false;  // sound went to the channel since the thread last paused
  while (!terminating) {
    std::shared_ptr<PSoundChannel> out;
    bool busy = false;
    bool reopen = false;
    PINDEX bytes = 0;
    {
      PWaitAndSignal guard(lock);
      bytes = FillLocked(buffer, busy, reopen);
      if (bytes > 0)
        out = channel;
    }
    // A device that does not open is tried again at the next operation.
    if (reopen && Reopen())
      continue;
    if (bytes > 0) {
      wrote = true;
      pace.StartRound();
      if (!out->Write(buffer.data(), bytes)) {
        if (!terminating)
          wakeUp.Wait(PTimeInterval(kWriteRetryMs));
        continue;
      }
      // Whatever the channel claims: a write that took far less than its sound is followed by a
      // wait on the clock once the player is more than the lead ahead of it.
      const PTimeInterval pause = pace.EndRound(PInt64(bytes) * 1000000 / kBytesPerSecond);
      if (pause > 0 && !terminating)
        paceWake.Wait(pause);
      continue;
    }
    if (busy)
      continue;
    WaitIdle(wrote);
  }
  PTRACE(4, "Stopped RingTonePlayer thread " << this);
}
