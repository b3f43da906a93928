// The engine's local sounds on the sound card: WAV files (ring, call start, call drop), the
// generated ring-back tone and DTMF key tones, fed by a thread of the player's own into one
// playing sound channel. The engine owns two: one for the ring-back tone alone, one for the rest.
//
// The thread fills one buffer of 200 ms (3200 bytes: 8000 Hz, 16 bit, mono) under the lock and
// writes it without the lock; the write blocks at the device's pace, so at most a ring of the
// device plus one buffer is queued. Operations therefore never wait for a write, and Open and the
// destructor close the channel first, which ends a write in progress at once (the thread keeps
// its own reference to the channel until the write returns). The thread also lets its device go
// and opens it again without the lock: a device may take its time for either, and the engine
// changes sounds from its call-state changes, which must not wait for a device. The channel keeps
// only a short lead over the device (40 ms at first), so the thread asks for the media patches'
// real-time priority: a busy machine that held it back longer than that would put gaps into the
// ring tone. At that priority it takes no channel's word that a write waits: a write that took
// far less than the sound it carried puts the thread ahead of the process clock, and more than
// 200 ms ahead it waits on the clock (PMediaPace, ptlib/timer.h), so a channel that returns at
// once gets a buffer per 200 ms of the clock.
//
// Generated tones play at half their level: the ring-back tone is "440+480:2-4" (440 and 480 Hz
// for 2 s, then 4 s of silence); each key is 120 ms of its tone and 60 ms of silence, queued
// behind the keys still playing. Only 8000 Hz 16-bit mono files are played.
//
// A player with nothing to play holds no device: once the last sound it wrote has had time to
// play out (ReleaseAfterMs, more than the channel's ring), it closes its channel, and with it the
// device and the channel's watchdog; the next sound opens the same device again before its
// first write. A channel held open would play silence for ever, waking the program 150 times a
// second and keeping the sound server from suspending the device.
//
// Faults: a file that cannot be read (other than at its end) stops the file with a level-1
// trace; a write that fails makes the thread wait one buffer time (or until the next
// operation) before it tries again; looping over nothing plays nothing, and a looping file that
// gives no samples from its start (none in it, or cut short on disk since it was opened) stops
// the file with a level-2 trace.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlib/sound.h"
#include "ptlib/thread.h"
#include "ptlib/wavfile.h"
#include "ptlibex/dtmf.h"

class CRingTonePlayer : public PThread {
  PCLASSINFO(CRingTonePlayer, PThread);

public:
  enum Modes { ModeNone, ModeFile, ModeTones };

  static constexpr unsigned SampleRate = 8000;
  static constexpr PINDEX BufferBytes = 3200;  // 200 ms
  static constexpr PINDEX BufferCount = 4;
  static constexpr unsigned KeyToneMs = 120;
  static constexpr unsigned KeyPauseMs = 60;
  static constexpr unsigned ReleaseAfterMs = 500;

  // Makes a new, closed sound channel; the default makes the drivers' channel (opened by name).
  using ChannelFactory = std::function<PSoundChannel*()>;

  // Starts the thread at once; it plays nothing until a channel is open and a sound is set.
  // ringBackTone: the tone description of PTones::Generate.
  explicit CRingTonePlayer(ChannelFactory channelFactory = nullptr,
                           const PString& ringBackTone = "440+480:2-4");
  // Closes the channel (ending a write in progress), then waits for the thread: after 5 s an
  // assertion is raised and the wait goes on, since the thread still uses the file and channel.
  ~CRingTonePlayer() override;

  // Opens the player's channel on the device ("" is the default player), closing the one it had.
  // A sound set up before starts now. FALSE (level-1 trace) when the device does not open.
  // With nothing to play, the thread closes the channel again at once (see above).
  BOOL Open(const PString& device);
  // Ends the file or tones. TRUE.
  BOOL Stop();
  // FALSE (level-1 trace, the player stopped) for a file that does not open or is not 8000 Hz,
  // 16-bit mono.
  BOOL PlayFile(const PString& fileName, BOOL loop);
  // TRUE.
  BOOL PlayRingBackTone(BOOL loop);
  // Queues the key behind those still playing; a ring-back tone is stopped first. A character
  // that is not a key queues the pause alone. TRUE.
  BOOL PlayDTMF(char digit);
  BOOL PlayDTMF(const char* digits);

  int GetMode() const;
  // True while the thread waits for something to play, or for the last sound to play out, and
  // no operation has woken it yet.
  bool IsWaiting() const { return waiting.load() && !wakeUp.IsSignalled(); }
  // True while the player holds its channel open.
  bool HoldsDevice() const;

protected:
  void Main() override;
  // Wakes the thread for a new operation; called with the lock held.
  void WakeUpLocked();

private:
  // Fills the tones with the ring-back tone (none when its description is not valid).
  void GenerateRingBackTone();
  BOOL StopLocked();
  // One buffer of sound for the thread, taken under the lock; 0 bytes when there is none.
  // `busy` says whether the thread should look again at once, `reopen` that the released
  // channel is wanted for a sound.
  PINDEX FillLocked(std::vector<BYTE>& out, bool& busy, bool& reopen);
  PINDEX FillFromFileLocked(std::vector<BYTE>& out, bool& busy);
  PINDEX FillFromTonesLocked(std::vector<BYTE>& out);
  bool HasSoundLocked() const;
  // Opens the released channel again on its device for a sound, without the lock; false
  // (level-1 trace) when it does not open. A channel that Open or the destructor replaced
  // meanwhile is closed again.
  bool Reopen();
  // The thread's pause with nothing to play: waits for an operation, or, while the channel is
  // held, first lets what was written play out (`wrote`) and then releases it.
  void WaitIdle(bool& wrote);
  std::shared_ptr<PSoundChannel> GetChannel() const;

  const ChannelFactory channelFactory;
  const PString ringBackTone;
  mutable PCriticalSection lock;
  std::shared_ptr<PSoundChannel> channel;
  PString device;         // what the channel was opened on
  bool released = false;  // the channel was closed for want of sound, to be opened again
  PINDEX bufferSize = 0;
  int mode = ModeNone;
  PSyncPoint wakeUp;
  // Ends the wait on the clock after a write that took no time at once, on destruction only: an
  // operation waits no longer for it than for a write, and a wake of an operation never lets a
  // buffer through early.
  PSyncPoint paceWake;
  std::unique_ptr<PWAVFile> file;
  bool readSinceStart = false;  // the file gave samples since it was opened or last rewound
  PDTMFEncoder tones;
  PINDEX tonePosition = 0;
  std::atomic<bool> terminating{false};
  bool loop = false;
  std::atomic<bool> waiting{false};
};
