// A media patch: one thread that reads the frames of a source stream and writes them to one or
// more sink streams, each through its own transcoders, with two chains of audio filters.
//
// The patch thread ("Media Patch:%x", at the highest priority: ptlib/thread.h), once per frame:
//   read the source (under the patch lock)  ->  first chain on the source's format  ->  for each
//   sink: primary transcoder -> first chain on its output -> secondary transcoder -> first chain
//   -> sink stream  ->  release the lock  ->  the pace
// The pace (PMediaPace, ptlib/timer.h) trusts no stream's word that it waits on a device: a
// real-time thread that goes round without waiting takes its processor from every ordinary
// thread. A round moves the time of the frame it read, F: the frame's size in the source's
// format as the stream steps its timestamp (160 bytes of PCM-16 are 10 ms, of G.711 20 ms, 24
// of G.723.1 30 ms), 10 ms for an empty frame (the block of silence a sound card plays for
// it), never under 1 ms. A round that took F/2 or more waited on something that keeps time (a
// device's read or write, the network), and leaves the patch level with the clock; a shorter
// one puts it F further ahead, less the time that passed since the last. More than 200 ms
// ahead, the thread waits on the process clock until it is 200 ms ahead (Close ends the wait).
// So streams that return at once get 200 ms of frames at once and then one frame per F of the
// clock, while a device is read or written at its own pace, faster or slower than its format
// says, and the blocks it kept while the thread was held up (at most its ring, under 200 ms)
// are taken at once.
// The played-audio chain runs when the sound-card sink writes a block to its device
// (FilterPlayedFrame, called from the stream's write path).
//
// Filters are notifiers called with the frame and FilterFlagArgument(continue flag)
// (rtp/rtpframe.h). A filter that clears the flag stops the chain; on the pass over a frame
// fresh from the source it also drops the frame, so no sink gets it (the round still counts
// for the pace). A filter's stage is a format: it runs only on frames of that format, or on every
// frame when the stage is empty.
//
// Sink set-up: a sink of the source's format with room for the source's blocks is written
// directly; otherwise one transcoder, or two through an intermediate format. For a static
// payload type (below 35) the encoder is fed m of its optimal blocks, where
//   m = ceil(frame time x 2 x tx frames per packet / optimal input bytes)   (at least 1)
// so that a packet carries the frames per packet the format asks for (a G.729 sink: 320 bytes
// of PCM in, 20 bytes out). Dynamic payload types keep m = 1.
//
// Locks, in the only order they may be taken: the thread lock (Start, Close), then the patch
// lock (sinks, both chains, printing; recursive: the patch thread holds it from the read to the
// last write and takes it again in the chains), then a stream's own lock. A thread holding a
// stream's lock never waits for the patch lock; streams call RemoveSink and Close only after
// releasing theirs.
//
// The patch thread gives the patch lock up for a moment only, between two frames: a paced source
// has it held nearly all the time, and the mutex is not fair. So another thread waiting for it
// (a sink leaving, Close, a command) is let in at the thread's next release: the thread does not
// take the lock again while anyone else waits for it. Such a wait lasts one frame at most.
//
// Lifetime: the streams and the patch thread hold safe references to the patch; the thread holds
// its own until its last statement, so the patch and its source outlive it. When that last
// reference is the thread's, the patch is deleted on the patch thread, which then neither waits
// for nor deletes itself: the thread object goes when the thread ends. A thread that does not
// end within 10 s of Close is reported and left to end on its own the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "opal/mediafmt.h"
#include "opal/transcoders.h"
#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlib/safecoll.h"

class OpalMediaStream;
class PThread;

class OpalMediaPatch : public PSafeObject {
  PCLASSINFO(OpalMediaPatch, PSafeObject);

public:
  // A null source is reported as an assertion (the patch then has nothing to do).
  explicit OpalMediaPatch(OpalMediaStream& source);
  ~OpalMediaPatch() override;

  // "Patch <source>[ -> <sink>]" or "... -> sink[0]=<a>, sink[1]=<b>"; the sinks only when the
  // patch lock comes within 20 ms.
  void PrintOn(std::ostream& strm) const override;

  // Starts the patch thread (once; a second call only traces).
  virtual void Start();
  // Empties both chains, detaches every stream, closes the source and waits up to 10 s for the
  // thread. Harmless a second time.
  virtual void Close();

  // Adds a sink and chooses its transcoders; FALSE (the sink not kept, the stream's patch reset)
  // when no transcoder path reaches its format or it refuses the data size it needs.
  virtual BOOL AddSink(OpalMediaStream* stream,
                       const OpalRTPPayloadMap& rtpMap = OpalRTPPayloadMap());
  // Removes the sink of that very stream object; any other stream changes nothing.
  virtual void RemoveSink(OpalMediaStream* stream);

  PSafePtr<OpalMediaStream> GetSource() const { return source; }
  // What the first sink's transcoders deliver; empty without a sink or for a direct one.
  OpalMediaFormat GetSinkFormat() const;
  PINDEX GetSinkCount() const;

  // The same notifier with the same stage is added once.
  void AddFilter(const PNotifier& filter, const OpalMediaFormat& stage = OpalMediaFormat());
  void AddPlayedFilter(const PNotifier& filter, const OpalMediaFormat& stage = OpalMediaFormat());
  // Takes the notifier off both chains, at every stage. Once this returns no thread is inside
  // it through this patch and none calls it again: what it points to may go. On the patch
  // thread itself (from inside a filter) the chain being run goes on with the filters left.
  void RemoveFilter(const PNotifier& filter);
  // Takes the filter off a patch left without sinks, without waiting: FALSE while the patch has
  // sinks, or while its thread holds it (a source's read may wait on the very caller).
  BOOL RemoveFilterIfEnded(const PNotifier& filter);

  // Run the first chain or the played-audio chain on the frame; the result is the continue flag.
  virtual BOOL FilterFrame(RTP_DataFrame& frame, const OpalMediaFormat& mediaFormat);
  virtual BOOL FilterPlayedFrame(RTP_DataFrame& frame, const OpalMediaFormat& mediaFormat);

  // From a sink (fromSink) to the source, or from the source to every sink (TRUE when one took
  // it).
  virtual BOOL UpdateMediaFormat(const OpalMediaFormat& mediaFormat, BOOL fromSink);
  virtual BOOL ExecuteCommand(const OpalMediaCommand& command, BOOL fromSink);
  virtual void SetCommandNotifier(const PNotifier& notifier, BOOL fromSink);

  // Whether the patch thread exists and has not ended.
  BOOL IsRunning() const;

protected:
  // The patch thread's body.
  virtual void PatchMain(PThread& thread, INT);

  class Sink : public PObject {
    PCLASSINFO(Sink, PObject);

  public:
    Sink(OpalMediaPatch& patch, OpalMediaStream* stream);
    ~Sink() override;
    BOOL UpdateMediaFormat(const OpalMediaFormat& mediaFormat);
    BOOL ExecuteCommand(const OpalMediaCommand& command);
    void SetCommandNotifier(const PNotifier& notifier);
    BOOL WriteFrame(RTP_DataFrame& sourceFrame);
    // Writes one converted frame; a failed write marks the sink failed.
    BOOL WriteConverted(RTP_DataFrame& frame, RTP_DataFrame& sourceFrame);

    OpalMediaPatch& patch;
    PSafePtr<OpalMediaStream> stream;
    std::unique_ptr<OpalTranscoder> primaryCodec;
    std::unique_ptr<OpalTranscoder> secondaryCodec;
    RTP_DataFrameList intermediateFrames;
    RTP_DataFrameList finalFrames;
    BOOL writeSuccessful = TRUE;
  };

  class Filter : public PObject {
    PCLASSINFO(Filter, PObject);

  public:
    Filter(const PNotifier& n, const OpalMediaFormat& s) : notifier(n), stage(s) {}
    PNotifier notifier;
    OpalMediaFormat stage;
  };
  typedef std::vector<std::unique_ptr<Filter>> FilterList;

  BOOL RunChain(const FilterList& chain, RTP_DataFrame& frame, const OpalMediaFormat& format);
  void AddToChain(FilterList& chain, const PNotifier& filter, const OpalMediaFormat& stage);
  // Takes the notifier off both chains; the caller holds patchMutex.
  void EraseFilterLocked(const PNotifier& filter);
  // The trace of one sink added (its formats and their options).
  void TraceSinkFormats(const OpalMediaFormat& from, const OpalMediaFormat& to) const;
  BOOL SetUpSink(Sink& sink, const OpalRTPPayloadMap& rtpMap);

  class Thread;
  // The patch lock for a thread other than the patch thread (see the hand-over above).
  class OutsideLock;
  // On the patch thread, before it takes the patch lock again: waits while others wait for it.
  void LetWaitersIn() const;

  const PSafePtr<OpalMediaStream> source;
  std::vector<std::unique_ptr<Sink>> sinks;
  FilterList filters;
  FilterList playedFilters;

  mutable PTimedMutex patchMutex;  // sinks, both chains, printing
  PCriticalSection threadMutex;    // creating, resuming and stopping the thread
  Thread* patchThread = nullptr;
  std::atomic<bool> destroying{false};
  PSyncPoint paceWake;  // ends the thread's pause on Close
  // Threads in OutsideLock waiting for the patch lock.
  mutable std::mutex waitersMutex;
  mutable std::condition_variable waitersGone;
  mutable unsigned patchLockWaiters = 0;
};

// The frames-per-packet factor for an encoder of `optimalInput` bytes feeding `format`.
unsigned OpalFramesPerPacketFactor(PINDEX optimalInput, const OpalMediaFormat& format);
