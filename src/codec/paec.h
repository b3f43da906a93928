// Acoustic echo canceller: removes from the recorded (near-end) audio the echo of what the
// loudspeaker played (far end), over the echo-canceller kit (platform/echokit.h).
//
// Far-end blocks are copied, with the tick at which they were played, into a queue of frames;
// each recorded block is processed in place in 10 ms frames, each paired with the next 10 ms of
// queued far-end audio. The queue also lines the two directions up in time:
//   - far audio older than the maximum buffer time (160 ms unless set) is thrown away;
//   - cancelling does not start while the oldest far frame is younger than the minimum buffer
//     time (80 ms unless set), or than the time its block took to be heard when the player
//     tells that and it is shorter, so that the echo of the far frame handed to the kit with a
//     near frame lies inside the kit's 200 ms tail and never comes before its far frame.
// Once started, far audio is consumed in step with the near audio: the lag found at the start
// stays. Whatever cannot be processed (kit not set up, no far audio yet or any more, a block
// shorter than a frame, the bytes after the last whole frame, a frame the kit fails on) passes
// as recorded.
//
// Threads: Playback runs on the speaker patch's thread and takes only the queue lock, so the far
// end never waits for a running cancellation; Capture runs on the microphone patch's thread;
// the settings on the thread that sets up or ends the media. Both locks are recursive; when
// both are held the canceller lock is taken first.
#pragma once

#include <atomic>

#include "platform/echokit.h"
#include "ptlib/contain.h"
#include "ptlib/mutex.h"
#include "ptlib/ptime.h"

class PAecFrame : public PObject {
  PCLASSINFO(PAecFrame, PObject);

public:
  // Asserts 0 <= offset < size.
  void SetOffset(int offset);
  int GetOffset() const { return offset; }
  const PTimeInterval& GetTimeStamp() const { return timeStamp; }

  PBYTEArray data;
  PTimeInterval timeStamp;

private:
  friend class PAec;
  int offset = 0;
};

class PAec : public PObject {
  PCLASSINFO(PAec, PObject);

public:
  // The kit's engine by name ("IPP_EC_FP" is the default engine; "speex", "webrtc"). An unknown
  // name leaves a canceller that never sets up, so every block passes as recorded.
  explicit PAec(const char* engine = "IPP_EC_FP");
  // Over a given engine table (a scripted one in tests).
  explicit PAec(const echokit::EchoFxns* kit);
  ~PAec() override;

  // (0, 0) restores 80 and 160 ms. Otherwise 0 < min < max, else an assertion, false, and the
  // window stays.
  BOOL SetBufferTime(int minMs, int maxMs);
  // 8000 or 16000 Hz, else an assertion and false. A new rate makes the next recorded block set
  // the kit up again.
  BOOL SetSampleRate(int rate);

  // Far end: the block as played; `playDelayMs` is how long from now until its first sample is
  // heard (0: not known). A known delay below the minimum buffer time lowers the age at which
  // cancelling starts to it: an echo can reach the microphone as soon as its block is heard, and
  // its far audio must be in the kit by then, not a fixed minimum later.
  void Playback(const void* data, int len, int playDelayMs = 0);
  // Near end: the block as recorded, processed in place.
  void Capture(void* data, int len);

  static const char* GetStatusName(int status);

  int GetSampleRate() const { return sampleRate.load(); }
  PInt64 GetMinBufferTime() const;
  PInt64 GetMaxBufferTime() const;
  // Bytes of a 10 ms frame once set up; 0 while not set up.
  unsigned GetFrameBytes() const;

protected:
  // Sets the kit up unless it is; under the canceller lock. True when set up.
  BOOL Initialise();
  void FreeCanceller();
  // Moves far frames older than the maximum to the free queue; under the queue lock.
  void DropStaleFrames();

private:
  void ReleaseAllocations();
  // Fills the far buffer with one frame of queued far audio; false when it ran out.
  bool TakeFarFrame(unsigned frameBytes);

  mutable PCriticalSection cancellerMutex;  // kit state, work buffers, frame size, current frame
  const echokit::EchoFxns* kit;
  echokit::Info kitInfo{};
  echokit::Options options{};
  int bankCount = 0;
  echokit::MemBank* banks = nullptr;
  echokit::Handle state = nullptr;
  short* farBuffer = nullptr;
  short* nearBuffer = nullptr;
  short* outBuffer = nullptr;
  unsigned frameBytes = 0;
  const int frameTime = 10;
  std::atomic<int> sampleRate{8000};

  mutable PCriticalSection queueMutex;  // the queues, the window and the far frame hand-over
  PInt64 minBufferTime = 80;
  PInt64 maxBufferTime = 160;
  PInt64 playDelay = 0;  // of the last far block; 0 while not known
  std::atomic<bool> farEndStarted{false};
  PQueue<PAecFrame> farQueue;
  PQueue<PAecFrame> freeQueue;
  PAecFrame* currentFarFrame = nullptr;
};
