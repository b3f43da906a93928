// The sound channel of the drivers "PortAudio" and "Fake": one direction of one device through
// a looping ring (soundring::Ring) that is filled and drained in 20 ms units.
//
// Rings are fixed in time: 100 ms for recording, 160 ms for playing (1600 and 2560 bytes at
// 8000 Hz, 16-bit mono). A reader takes each unit once the device's read cursor has left it; a
// writer puts each unit where neither the play cursor nor the write cursor falls, so it runs
// at most one ring ahead of what is heard. Waiting is polling in 10 ms steps of the process
// clock, each step ended early by Close.
//
// Playing starts with the first Write: the ring is cleared, looping play starts at 0 and the
// watchdog thread ("DSoundWatchDog:%x") starts. The device notifies every 20 ms of play; when
// the writer has moved nothing for three notifications in a row, the watchdog writes one unit
// of silence ahead of the write position per notification, up to one ring, so that a starved
// device plays silence rather than the last ring over again. The next real write overwrites it.
//
// A player whose device is lost (Restore refuses) goes on at real-time pace, dropping what it
// is given and reporting it written; after a successful Restore the ring is cleared.
//
// Failures are traced as "dsound\t", the channel ("'name' (0x...)") and a text; the error
// number stored with them is the back end's number plus 0x40000000, and GetErrorText gives the
// back end's text for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <vector>

#include "platform/soundring.h"
#include "ptlib/mutex.h"
#include "ptlib/sound.h"
#include "ptlib/thread.h"
#include "ptlib/timer.h"

class PSoundChannelDirectSound : public PSoundChannel {
  PCLASSINFO(PSoundChannelDirectSound, PSoundChannel);

public:
  // Over PortAudio.
  PSoundChannelDirectSound();
  // Over another back end, which must outlive the channel.
  explicit PSoundChannelDirectSound(soundring::Backend& backend);
  ~PSoundChannelDirectSound() override;

  void PrintOn(std::ostream& strm) const override;
  PString GetName() const override;
  BOOL IsOpen() const override { return PChannel::IsOpen(); }
  BOOL Read(void* buf, PINDEX len) override;
  BOOL Write(const void* buf, PINDEX len) override;
  BOOL Close() override;
  BOOL Open(const PString& device, Directions dir, unsigned numChannels = 1,
            unsigned sampleRate = 8000, unsigned bitsPerSample = 16) override;
  BOOL Abort() override;
  BOOL SetFormat(unsigned numChannels = 1, unsigned sampleRate = 8000,
                 unsigned bitsPerSample = 16) override;
  unsigned GetChannels() const override;
  unsigned GetSampleRate() const override;
  unsigned GetSampleSize() const override;
  // Stores the values for GetBuffers; they do not shape the rings.
  BOOL SetBuffers(PINDEX size, PINDEX count = 2) override;
  BOOL GetBuffers(PINDEX& size, PINDEX& count) override;
  BOOL SetVolume(unsigned volume) override;
  BOOL GetVolume(unsigned& volume) override;
  BOOL PlaySound(const PSound& sound, BOOL wait = TRUE) override;
  BOOL PlayFile(const PFilePath& file, BOOL wait = TRUE) override;
  BOOL HasPlayCompleted() override;
  BOOL WaitForPlayCompletion() override;
  BOOL RecordSound(PSound& sound) override;
  BOOL RecordFile(const PFilePath& file) override;
  BOOL StartRecording() override;
  BOOL IsRecordBufferFull() override;
  BOOL AreAllRecordBuffersFull() override;
  BOOL WaitForRecordBufferFull() override;
  BOOL WaitForAllRecordBuffersFull() override;
  using PSoundChannel::GetErrorText;
  PString GetErrorText(ErrorGroup group = NumErrorGroups) const override;

  // PortAudio's devices of the direction (without the driver's name).
  static PStringArray GetDeviceNames(Directions dir);
  // PortAudio's default device of the direction, "" when there is none.
  static PString GetDefaultDeviceName(Directions dir);

  // For tests on a manual clock. How often Read and Write have begun a wait, and the clock
  // time the wait in progress ends (0 when none); how many notifications the device gave and
  // how often the watchdog woke. So a test can tell when the channel waits for the clock alone
  // and show that nothing spins.
  unsigned GetWaitCount() const { return waitCount_; }
  PInt64 GetWaitingUntil() const { return waitingUntil_; }
  unsigned GetNotificationCount() const { return notifications_; }
  unsigned GetWatchdogWakeCount() const { return watchdogWakes_; }

protected:
  PDECLARE_NOTIFIER(PThread, PSoundChannelDirectSound, PlayWatchdogThread);

  static PStringArray EnumerateDevices(soundring::Backend& backend, Directions dir);
  BOOL FindDeviceGuid(const PString& name, Directions dir, PString& id);
  BOOL OpenDevice(const PString& id);

private:
  struct Events;
  using Guard = std::unique_lock<PCriticalSection>;

  BOOL OpenFailure(const char* text, int code, const std::string& why);
  BOOL Failure(const char* text, int code, Errors error, ErrorGroup group);
  BOOL FirstWrite();
  BOOL FillSilence(soundring::Ring& ring, unsigned offset, unsigned bytes, int* code);
  // Waits ms on the process clock without the channel lock; false when the channel was closed
  // or opened again meanwhile.
  bool WaitUnlocked(Guard& lock, PInt64 ms, unsigned generation);
  bool ValidFormat(const soundring::Format& format);

  soundring::Backend& backend_;
  PString deviceId_;
  PString deviceName_;
  Directions direction_ = Player;
  soundring::Format waveFormat_;
  mutable PCriticalSection channelLock_;
  std::condition_variable_any wake_;  // ends the waits of Read and Write on Close
  unsigned generation_ = 0;           // changes with every Close
  PAdaptiveDelay pacingDelay_{500, 10};
  PINDEX bufferSize_ = 320;
  PINDEX bufferCount_ = 3;

  std::unique_ptr<soundring::Device> playbackDevice_;
  std::unique_ptr<soundring::Ring> playbackBuffer_;
  std::shared_ptr<Events> events_;  // the watchdog's stop flag and the notifications
  bool notifyReady_ = false;
  bool lost_ = false;
  std::atomic<unsigned> writePosition_{0};
  unsigned playbackBufferSize_ = 0;
  unsigned writeUnit_ = 0;
  std::atomic<unsigned> chunksWritten_{0};
  PThread* watchdog_ = nullptr;
  // Watchdogs that did not end when their channel closed; kept (with their events) until the
  // channel is destroyed, which waits for them.
  std::vector<std::pair<PThread*, std::shared_ptr<Events>>> strayWatchdogs_;

  std::unique_ptr<soundring::Device> captureDevice_;
  std::unique_ptr<soundring::Ring> captureBuffer_;
  unsigned readPosition_ = 0;
  unsigned captureBufferSize_ = 0;
  unsigned readUnit_ = 0;
  unsigned chunksRead_ = 0;

  std::atomic<unsigned> waitCount_{0};
  std::atomic<PInt64> waitingUntil_{0};
  std::atomic<unsigned> notifications_{0};
  std::atomic<unsigned> watchdogWakes_{0};
};

namespace ptlib_detail {
// Registers the "PortAudio" driver (once); true when it is registered.
bool RegisterPortAudioSoundDriver();
}  // namespace ptlib_detail
