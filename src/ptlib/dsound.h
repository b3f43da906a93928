// The sound channel of the drivers "PortAudio" and "Fake": one direction of one device through
// a looping ring (soundring::Ring) that is filled and drained in 20 ms units.
//
// Rings are fixed in time: 100 ms for recording, 160 ms for playing (1600 and 2560 bytes at
// 8000 Hz, 16-bit mono). A reader takes each unit once the device's read cursor has left it. A
// reader or writer that must wait sleeps on the process clock for as long as the cursor in its
// way takes to move far enough at the device's pace (1 ms to one unit), then looks again; each
// sleep ends early on Close.
//
// The writer keeps a bounded lead. Under the ring sit the back end's and the sound server's own
// buffers, so a writer a whole ring ahead of the play cursor would put all of them on top of
// 160 ms. It starts at the device's write cursor and puts each unit there only once the bytes
// queued ahead of the play cursor, the unit included, stay within the lead bound: two units
// (40 ms) at first. A Write returns once the ring has room for the next unit (or the device is
// lost), not as soon as its bytes are in: its caller fetches the next unit (the speaker patch
// reads the jitter buffer) when it can go in at once, rather than a unit early to wait with it.
// Should the play cursor reach the write position all the same (the device starved: the writer
// came late), the writer goes on at the device's write cursor, and the bound grows by one unit
// (up to the ring less one unit) when the writer was merely late: it had written a bound's
// worth since it last caught up (not a stream still starting) and its last unit went less than
// two rings ago (not a writer that had stopped). Each unit written also clears the rest of the
// ring ahead of it, up to the play cursor, and while the writer adds nothing the watchdog clears
// what the play cursor has played at each notification, so a starved device plays silence at
// once, never the audio of a ring ago.
//
// Playing starts with the first Write: the ring is cleared, looping play starts at 0 and the
// watchdog thread ("DSoundWatchDog:%x") starts. The device notifies every 20 ms of play; when
// the writer has moved nothing for three notifications in a row, the watchdog writes one unit
// of silence ahead of the write position per notification, up to one ring, so that a starved
// device plays silence rather than the last ring over again. The next real write overwrites it.
// A notification after which the writer had moved (written, or gone on at the device's cursor)
// has nothing for the watchdog to do: it is taken where it comes, on the device's audio thread,
// and the watchdog thread wakes only for those the writer let pass. With no notification at all
// for 2 s the watchdog traces that the device seems closed.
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
#include "ptlib/clockwait.h"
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
  // NOLINTNEXTLINE(bugprone-parent-virtual-call): PSoundChannel's asks the driver, i.e. back here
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
  // The last unit's distance ahead of the play cursor; 0 once it is playing or before a write.
  unsigned GetPlaybackDelay() override;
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
  // time the wait in progress ends (0 when none); how many notifications the device gave since
  // the first write of this opening, how many of them the watchdog has taken (where they came or
  // on its thread, its work for them done), and how often its thread woke. So a test can tell
  // when the channel waits for the clock alone and show that nothing spins.
  unsigned GetWaitCount() const { return waitCount; }
  PInt64 GetWaitingUntil() const { return waitingUntil; }
  unsigned GetNotificationCount() const { return notifications; }
  unsigned GetWatchdogWakeCount() const { return watchdogWakes; }
  unsigned GetWatchdogThreadWakeCount() const { return watchdogThreadWakes; }
  // The writer's lead bound at the first write, in units.
  static constexpr unsigned FirstLeadUnits = 2;
  // The writer's lead bound in bytes (0 before the first write).
  unsigned GetLeadBound() const { return leadBound; }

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
  // The steps of one chunk of Write: Go on to the next step, Again from the top of the loop
  // (the chunk was dropped, or the device was lost or closed meanwhile), Stop with the error set.
  enum class WriteStep { Go, Again, Stop };
  WriteStep RestoreLostPlayer(Guard& lock, unsigned chunk, unsigned bytesPerSecond,
                              unsigned generation, PINDEX& done);
  WriteStep WaitForRoom(Guard& lock, unsigned chunk, unsigned generation);
  WriteStep CopyChunk(Guard& lock, const char* in, unsigned chunk, unsigned bytesPerSecond,
                      unsigned generation, PINDEX& done);
  BOOL FillSilence(soundring::Ring& ring, unsigned offset, unsigned bytes, int* code);
  // The device took or played the write position: the writer goes on at its write cursor.
  void CatchUpStarved(unsigned write);
  unsigned LeadMs(unsigned bytes) const;
  // Silence over what the device played since the writer or this last looked.
  void ClearPlayed();
  // Waits ms on the process clock without the channel lock; false when the channel was closed
  // or opened again meanwhile.
  bool WaitUnlocked(Guard& lock, PInt64 ms, unsigned generation);
  bool ValidFormat(const soundring::Format& format);

  soundring::Backend& backend;
  PString deviceId;
  PString deviceName;
  Directions direction = Player;
  soundring::Format waveFormat;
  mutable PCriticalSection channelLock;
  ptlib_detail::TimedCondition wake;  // ends the waits of Read and Write on Close
  unsigned closeCount = 0;            // changes with every Close
  PAdaptiveDelay pacingDelay{500, 10};
  PINDEX bufferSize = 320;
  PINDEX bufferCount = 3;

  std::unique_ptr<soundring::Device> playbackDevice;
  std::unique_ptr<soundring::Ring> playbackBuffer;
  std::shared_ptr<Events> watchdogEvents;  // the watchdog's stop flag and the notifications
  bool notifyReady = false;
  bool lost = false;
  std::atomic<unsigned> writePosition{0};
  unsigned playbackBufferSize = 0;
  unsigned writeUnit = 0;
  std::atomic<unsigned> chunksWritten{0};
  std::atomic<unsigned> leadBound{0};  // bytes ahead of the play cursor, see above
  PInt64 lastChunkTick = 0;            // when the writer last copied a unit
  unsigned writtenSinceCatchUp = 0;    // bytes written since the first write or the last catch-up
  unsigned queuedAtRoom = 0;           // bytes ahead of the play cursor where the unit goes
  uint64_t leadSum = 0;                // of queuedAtRoom over the units written, for the trace
  unsigned playedFrom = 0;             // the ring behind it, back to the write position, is clear
  unsigned lastUnitAt = 0;             // where the last unit written starts
  unsigned lastUnitBytes = 0;          // 0 before the first unit
  PThread* watchdogThread = nullptr;
  // Watchdogs that did not end when their channel closed; kept (with their events) until the
  // channel is destroyed, which waits for them.
  std::vector<std::pair<PThread*, std::shared_ptr<Events>>> strayWatchdogs;

  std::unique_ptr<soundring::Device> captureDevice;
  std::unique_ptr<soundring::Ring> captureBuffer;
  unsigned readPosition = 0;
  unsigned captureBufferSize = 0;
  unsigned readUnit = 0;
  unsigned chunksRead = 0;

  std::atomic<unsigned> waitCount{0};
  std::atomic<PInt64> waitingUntil{0};
  std::atomic<unsigned> notifications{0};
  std::atomic<unsigned> watchdogWakes{0};
  std::atomic<unsigned> watchdogThreadWakes{0};
};

namespace ptlib_detail {
// Registers the "PortAudio" driver (once); true when it is registered.
bool RegisterPortAudioSoundDriver();
}  // namespace ptlib_detail
