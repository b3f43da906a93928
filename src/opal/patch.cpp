#include "opal/patch.h"

#include <ostream>
#include <sstream>

#include "opal/mediastrm.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"
#include "ptlib/timer.h"

namespace {

// How long Close waits for the thread, and printing for the patch lock.
constexpr PInt64 kThreadStopWaitMs = 10000;
constexpr PInt64 kPrintLockWaitMs = 20;
constexpr PINDEX kTranscoderFrameSize = 2048;
// How far the patch may run ahead of the clock: more than a sound ring holds (the speaker's
// 160 ms), so that blocks a device kept while the thread was held up are taken at once.
constexpr PInt64 kPaceLeadMs = 200;
// What an empty frame stands for: the 10 ms block of silence a sink plays for it.
constexpr PInt64 kEmptyFrameUs = 10000;

void TraceFormat(std::ostream& strm, const OpalMediaFormat& format) {
  strm << format << '\n';
  for (PINDEX i = 0; i < format.GetOptionCount(); ++i) {
    const OpalMediaOption& option = format.GetOption(i);
    strm << "         " << option.GetName() << " = " << option.AsString() << '\n';
  }
}

// The time a frame of the source's format carries, from its size as the stream steps its
// timestamp; an empty frame, or one of a format without a clock, counts as a block of silence.
PInt64 FrameMicroseconds(const OpalMediaFormat& format, PINDEX bytes) {
  const unsigned clockRate = format.GetClockRate();
  if (bytes <= 0 || clockRate == 0)
    return kEmptyFrameUs;
  const PInt64 units = OpalMediaStream::TimestampStep(format, bytes);
  return units > 0 ? units * 1000000 / clockRate : kEmptyFrameUs;
}

}  // namespace

unsigned OpalFramesPerPacketFactor(PINDEX optimalInput, const OpalMediaFormat& format) {
  if (optimalInput <= 0)
    return 1;
  const unsigned wanted =
      format.GetFrameTime() * 2 *
      unsigned(format.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()));
  const unsigned factor = (wanted + unsigned(optimalInput) - 1) / unsigned(optimalInput);
  return factor == 0 ? 1 : factor;
}

// The patch thread holds a reference to its patch from its creation to its last statement: the
// patch, its source and everything they hold stay valid while it runs.
class OpalMediaPatch::Thread : public PThread {
  PCLASSINFO(Thread, PThread);

public:
  explicit Thread(OpalMediaPatch& patch)
      : PThread(65536, NoAutoDeleteThread, HighestPriority, "Media Patch:%x"), patch(&patch) {}

  void Main() override {
    if (!patch.IsNULL())
      patch->PatchMain(*this, 0);
    patch = nullptr;  // may delete the patch, on this thread: nothing of it after this
  }

private:
  PSafePtr<OpalMediaPatch> patch;
};

// Counted as waiting from before it asks for the lock until it holds it, so that the patch thread,
// which checks the count before taking the lock again, stands back for it.
class OpalMediaPatch::OutsideLock {
public:
  explicit OutsideLock(const OpalMediaPatch& patch) : patch(patch) {
    {
      std::lock_guard<std::mutex> lock(patch.waitersMutex);
      ++patch.patchLockWaiters;
    }
    patch.patchMutex.Wait();
    {
      std::lock_guard<std::mutex> lock(patch.waitersMutex);
      --patch.patchLockWaiters;
    }
    patch.waitersGone.notify_all();
  }
  ~OutsideLock() { patch.patchMutex.Signal(); }
  OutsideLock(const OutsideLock&) = delete;
  OutsideLock& operator=(const OutsideLock&) = delete;

private:
  const OpalMediaPatch& patch;
};

void OpalMediaPatch::LetWaitersIn() const {
  std::unique_lock<std::mutex> lock(waitersMutex);
  waitersGone.wait(lock, [this] { return patchLockWaiters == 0; });
}

OpalMediaPatch::OpalMediaPatch(OpalMediaStream& src) : source(&src) {
  if (PAssertNULL(source.GetObject()) != nullptr)
    source->SetPatch(this);
}

OpalMediaPatch::~OpalMediaPatch() {
  destroying = true;
  Close();
  PTRACE(3, "Patch\tMedia patch thread " << *this << " destroyed.");
}

void OpalMediaPatch::PrintOn(std::ostream& strm) const {
  strm << "Patch ";
  if (!source.IsNULL())
    strm << *source;
  if (!patchMutex.Wait(PTimeInterval(kPrintLockWaitMs)))
    return;
  if (sinks.size() == 1) {
    strm << " -> " << *sinks[0]->stream;
  } else if (!sinks.empty()) {
    strm << " -> ";
    for (size_t i = 0; i < sinks.size(); ++i) {
      if (i > 0)
        strm << ", ";
      strm << "sink[" << i << "]=" << *sinks[i]->stream;
    }
  }
  patchMutex.Signal();
}

PINDEX OpalMediaPatch::GetSinkCount() const {
  OutsideLock lock(*this);
  return PINDEX(sinks.size());
}

BOOL OpalMediaPatch::IsRunning() const {
  PWaitAndSignal lock(threadMutex);
  return patchThread != nullptr && !patchThread->IsTerminated();
}

void OpalMediaPatch::Start() {
  PWaitAndSignal lock(threadMutex);
  if (patchThread != nullptr) {
    if (patchThread->IsSuspended()) {
      PTRACE(3, "Patch\tResuming thread for " << *this);
      patchThread->Resume();
    } else {
      PTRACE(3, "Patch\tThead already started for " << *this);
    }
    return;
  }
  PTRACE(3, "Patch\tCreating thread for " << *this);
  patchThread = new Thread(*this);
  patchThread->Resume();
}

void OpalMediaPatch::Close() {
  PTRACE(3, "Patch\tClosing media patch " << *this);
  {
    OutsideLock lock(*this);
    filters.clear();
    playedFilters.clear();
  }

  if (!source.IsNULL()) {
    source->SetPatch(nullptr);
    OutsideLock lock(*this);
    // A source that is closing is what closes the patch: it is not closed a second time.
    if (source->IsOpen())
      source->Close();
  }

  // The thread's pause ends at once: its source is closed, so it goes no further.
  paceWake.Signal();

  for (;;) {
    PSafePtr<OpalMediaStream> stream;
    {
      OutsideLock lock(*this);
      if (sinks.empty())
        break;
      stream = sinks.front()->stream;
    }
    stream->SetPatch(nullptr);
    RemoveSink(stream);
  }
  PTRACE(3, "Patch\tWaiting for media patch thread to stop " << *this);

  PWaitAndSignal lock(threadMutex);
  if (patchThread == nullptr)
    return;
  if (PThread::Current() == patchThread && !destroying.load()) {
    PAssertAlways2(GetClass(), PLogicError);  // closed from inside its own loop
    return;
  }

  // The thread holds a reference to this patch, so what it uses stays while it runs; when the
  // patch thread let go of the last reference itself, it cannot wait for itself and goes away
  // on its own when it ends, a few statements from here.
  PThreadStop stop;
  stop.wait = PTimeInterval(kThreadStopWaitMs);
  stop.what = "Media patch thread";
  PThread* thread = patchThread;
  patchThread = nullptr;
  switch (stop.Release(thread)) {
    case PThreadStop::Ended: PTRACE(3, "Patch\tMedia patch thread stopped " << *this); break;
    case PThreadStop::LeftRunning:
      PAssertAlways2(GetClass(), "Media patch thread not terminated.");
      PTRACE(3, "Patch\tMedia patch thread freezed " << *this);
      break;
    default: break;
  }
}

BOOL OpalMediaPatch::AddSink(OpalMediaStream* stream, const OpalRTPPayloadMap& rtpMap) {
  if (PAssertNULL(stream) == nullptr)
    return FALSE;
  if (stream->IsSource()) {
    PAssertAlways2(GetClass(), "Attempt to set source stream as sink!");
    return FALSE;
  }

  OutsideLock lock(*this);
  sinks.push_back(std::make_unique<Sink>(*this, stream));
  stream->SetPatch(this);
  if (SetUpSink(*sinks.back(), rtpMap))
    return TRUE;

  // A sink that cannot take the source's frames would be handed bytes it does not understand.
  sinks.pop_back();
  stream->SetPatch(nullptr);
  return FALSE;
}

void OpalMediaPatch::TraceSinkFormats(const OpalMediaFormat& from,
                                      const OpalMediaFormat& to) const {
  if (PTrace::CanTrace(4)) {
    std::ostringstream strm;
    strm << "Patch\tAdded sink\n  from ";
    TraceFormat(strm, from);
    strm << "    to ";
    TraceFormat(strm, to);
    PTRACE(4, strm.str());
  }
}

BOOL OpalMediaPatch::SetUpSink(Sink& sink, const OpalRTPPayloadMap& rtpMap) {
  OpalMediaStream& stream = *sink.stream;
  const OpalMediaFormat sourceFormat = source->GetMediaFormat();
  const OpalMediaFormat destinationFormat = stream.GetMediaFormat();
  TraceSinkFormats(sourceFormat, destinationFormat);

  if (sourceFormat == destinationFormat && stream.GetDataSize() >= source->GetDataSize()) {
    PTRACE(3, "Patch\tAdded direct media stream sink " << stream);
    return TRUE;
  }

  const bool staticType = destinationFormat.GetPayloadType() < 35;
  unsigned factor = 1;
  OpalTranscoder* last = nullptr;
  sink.primaryCodec.reset(OpalTranscoder::Create(sourceFormat, destinationFormat));
  if (sink.primaryCodec != nullptr) {
    sink.primaryCodec->SetRTPPayloadMap(rtpMap);
    sink.primaryCodec->SetMaxOutputSize(stream.GetDataSize());
    last = sink.primaryCodec.get();
  } else {
    OpalMediaFormat intermediate;
    if (!OpalTranscoder::FindIntermediateFormat(sourceFormat, destinationFormat, intermediate)) {
      PTRACE(2, "Patch\tCould find compatible media format for " << stream);
      return FALSE;
    }
    sink.primaryCodec.reset(OpalTranscoder::Create(sourceFormat, intermediate));
    sink.secondaryCodec.reset(OpalTranscoder::Create(intermediate, destinationFormat));
    if (sink.primaryCodec == nullptr || sink.secondaryCodec == nullptr) {
      PTRACE(2, "Patch\tCould find compatible media format for " << stream);
      return FALSE;
    }
    sink.secondaryCodec->SetMaxOutputSize(stream.GetDataSize());
    last = sink.secondaryCodec.get();
  }

  if (staticType)
    factor = OpalFramesPerPacketFactor(last->GetOptimalDataFrameSize(TRUE), destinationFormat);
  const PINDEX sinkSize = last->GetOptimalDataFrameSize(FALSE) * PINDEX(factor);
  if (!stream.SetDataSize(sinkSize)) {
    PTRACE(2, "Patch\tSink stream " << stream << " cannot support data size " << sinkSize);
    return FALSE;
  }
  if (sink.secondaryCodec == nullptr)
    PTRACE(3, "Patch\tAdded media stream sink " << stream << " using transcoder "
                                                << *sink.primaryCodec);
  else
    PTRACE(3, "Patch\tAdded media stream sink " << stream << " using transcoders "
                                                << *sink.primaryCodec << " and "
                                                << *sink.secondaryCodec);
  source->SetDataSize(sink.primaryCodec->GetOptimalDataFrameSize(TRUE) * PINDEX(factor));
  return TRUE;
}

void OpalMediaPatch::RemoveSink(OpalMediaStream* stream) {
  if (PAssertNULL(stream) == nullptr)
    return;
  PTRACE(3, "Patch\tRemoving media stream sink " << *stream);
  std::unique_ptr<Sink> removed;
  {
    OutsideLock lock(*this);
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      if ((*it)->stream == stream) {
        removed = std::move(*it);
        sinks.erase(it);
        break;
      }
    }
  }
  if (removed)
    stream->SetPatch(nullptr);
}

OpalMediaFormat OpalMediaPatch::GetSinkFormat() const {
  OutsideLock lock(*this);
  if (sinks.empty())
    return OpalMediaFormat();
  const Sink& sink = *sinks.front();
  if (sink.secondaryCodec != nullptr)
    return sink.secondaryCodec->GetOutputFormat();
  if (sink.primaryCodec != nullptr)
    return sink.primaryCodec->GetOutputFormat();
  return OpalMediaFormat();
}

void OpalMediaPatch::AddToChain(FilterList& chain, const PNotifier& filter,
                                const OpalMediaFormat& stage) {
  OutsideLock lock(*this);
  for (const auto& f : chain)
    if (f->notifier == filter && f->stage == stage)
      return;
  chain.push_back(std::make_unique<Filter>(filter, stage));
}

void OpalMediaPatch::AddFilter(const PNotifier& filter, const OpalMediaFormat& stage) {
  AddToChain(filters, filter, stage);
}

void OpalMediaPatch::AddPlayedFilter(const PNotifier& filter, const OpalMediaFormat& stage) {
  AddToChain(playedFilters, filter, stage);
}

void OpalMediaPatch::EraseFilterLocked(const PNotifier& filter) {
  for (FilterList* chain : {&filters, &playedFilters})
    std::erase_if(*chain, [&](const std::unique_ptr<Filter>& f) { return f->notifier == filter; });
}

void OpalMediaPatch::RemoveFilter(const PNotifier& filter) {
  OutsideLock lock(*this);
  EraseFilterLocked(filter);
}

BOOL OpalMediaPatch::RemoveFilterIfEnded(const PNotifier& filter) {
  if (!patchMutex.Wait(PTimeInterval(0)))
    return FALSE;
  const bool ended = sinks.empty();
  if (ended)
    EraseFilterLocked(filter);
  patchMutex.Signal();
  return ended;
}

BOOL OpalMediaPatch::RunChain(const FilterList& chain, RTP_DataFrame& frame,
                              const OpalMediaFormat& format) {
  PWaitAndSignal lock(patchMutex);
  BOOL continueFlag = TRUE;
  // By index: a filter may lead to the removal of filters (its owner going on this thread).
  for (size_t i = 0; continueFlag && i < chain.size(); ++i) {
    const Filter& f = *chain[i];
    if (f.stage.IsEmpty() || f.stage == format)
      f.notifier(frame, FilterFlagArgument(continueFlag));
  }
  return continueFlag;
}

BOOL OpalMediaPatch::FilterFrame(RTP_DataFrame& frame, const OpalMediaFormat& format) {
  return RunChain(filters, frame, format);
}

BOOL OpalMediaPatch::FilterPlayedFrame(RTP_DataFrame& frame, const OpalMediaFormat& format) {
  return RunChain(playedFilters, frame, format);
}

BOOL OpalMediaPatch::UpdateMediaFormat(const OpalMediaFormat& format, BOOL fromSink) {
  OutsideLock lock(*this);
  if (fromSink)
    return source->UpdateMediaFormat(format);
  BOOL atLeastOne = FALSE;
  for (auto& sink : sinks)
    if (sink->UpdateMediaFormat(format))
      atLeastOne = TRUE;
  return atLeastOne;
}

BOOL OpalMediaPatch::ExecuteCommand(const OpalMediaCommand& command, BOOL fromSink) {
  OutsideLock lock(*this);
  if (fromSink)
    return source->ExecuteCommand(command);
  BOOL atLeastOne = FALSE;
  for (auto& sink : sinks)
    if (sink->ExecuteCommand(command))
      atLeastOne = TRUE;
  return atLeastOne;
}

void OpalMediaPatch::SetCommandNotifier(const PNotifier& notifier, BOOL fromSink) {
  OutsideLock lock(*this);
  if (fromSink) {
    source->SetCommandNotifier(notifier);
    return;
  }
  for (auto& sink : sinks)
    sink->SetCommandNotifier(notifier);
}

void OpalMediaPatch::PatchMain(PThread&, INT) {
  if (source.IsNULL())
    return;
  PTRACE(3, "Patch\tThread started for " << *this);

  // An unpaced source feeding a device gets a jitter buffer, which the device's pace reads.
  if (!source->IsSynchronous()) {
    PWaitAndSignal lock(patchMutex);
    for (auto& sink : sinks) {
      if (sink->stream->IsSynchronous()) {
        source->EnableJitterBuffer();
        break;
      }
    }
  }

  const PINDEX dataSize = source->GetDataSize();
  const OpalMediaFormat sourceFormat = source->GetMediaFormat();
  RTP_DataFrame frame(dataSize);
  PMediaPace pace{PTimeInterval(kPaceLeadMs)};
  for (;;) {
    if (!source->IsOpen())
      break;
    pace.StartRound();
    LetWaitersIn();
    patchMutex.Wait();
    if (!source->IsOpen() || sinks.empty()) {
      patchMutex.Signal();
      break;
    }
    if (!source->ReadPacket(frame)) {
      PTRACE_IF(2, source->IsOpen(), "Patch\tRead of " << *source << " failed, thread ends");
      patchMutex.Signal();
      break;
    }
    if (frame.GetPayloadSize() == 0)
      PTRACE(10, "Patch\tSource stream " << *source << " returned empty frame");
    const PInt64 frameTime = FrameMicroseconds(sourceFormat, frame.GetPayloadSize());

    if (FilterFrame(frame, sourceFormat)) {
      for (auto& sink : sinks)
        sink->WriteFrame(frame);
    } else {
      PTRACE(6, "Patch\tFilter has asked to stop processing current frame: " << frame);
    }
    patchMutex.Signal();

    // Whatever the streams claim: a round that took far less than its frame counts ahead of the
    // clock, and past the lead the thread waits (Close ends the wait).
    const PTimeInterval pause = pace.EndRound(frameTime);
    if (pause > 0)
      paceWake.Wait(pause);

    // Back to a blank frame of the first size, reusing its buffer.
    frame.SetPayloadSize(dataSize);
    frame.SetTimestamp(0);
    frame.SetMarker(FALSE);
    frame.SetPayloadType(RTP_DataFrame::PCMU);
  }

  PTRACE(3, "Patch\tThread ended for " << *this);
}

// ---------------------------------------------------------------------------------------------

OpalMediaPatch::Sink::Sink(OpalMediaPatch& p, OpalMediaStream* s) : patch(p), stream(s) {
  intermediateFrames.Append(new RTP_DataFrame(kTranscoderFrameSize));
  finalFrames.Append(new RTP_DataFrame(kTranscoderFrameSize));
}

OpalMediaPatch::Sink::~Sink() = default;

BOOL OpalMediaPatch::Sink::UpdateMediaFormat(const OpalMediaFormat& format) {
  if (secondaryCodec != nullptr)
    return secondaryCodec->UpdateOutputMediaFormat(format);
  if (primaryCodec != nullptr)
    return primaryCodec->UpdateOutputMediaFormat(format);
  // The stream's own part; its UpdateMediaFormat would hand the update back to this patch.
  return stream->TakeMediaFormat(format);
}

BOOL OpalMediaPatch::Sink::ExecuteCommand(const OpalMediaCommand& command) {
  BOOL ok = FALSE;
  if (secondaryCodec != nullptr)
    ok = secondaryCodec->ExecuteCommand(command);
  if (primaryCodec != nullptr)
    ok = primaryCodec->ExecuteCommand(command) || ok;
  return ok;
}

void OpalMediaPatch::Sink::SetCommandNotifier(const PNotifier& notifier) {
  if (secondaryCodec != nullptr)
    secondaryCodec->SetCommandNotifier(notifier);
  if (primaryCodec != nullptr)
    primaryCodec->SetCommandNotifier(notifier);
}

BOOL OpalMediaPatch::Sink::WriteConverted(RTP_DataFrame& frame, RTP_DataFrame& sourceFrame) {
  if (!stream->WritePacket(frame)) {
    PTRACE(2, "Patch\tWrite to " << *stream << " failed, no more frames for it");
    writeSuccessful = FALSE;
    return FALSE;
  }
  sourceFrame.SetTimestamp(frame.GetTimestamp());
  return TRUE;
}

BOOL OpalMediaPatch::Sink::WriteFrame(RTP_DataFrame& sourceFrame) {
  if (!writeSuccessful)
    return FALSE;

  // A block the silence detector emptied skips the transcoders, but the filters on the encoded
  // stage still see it: a telephone event being sent fills it, so a quiet user still sends keys.
  const bool wasEmpty = primaryCodec != nullptr && sourceFrame.GetPayloadSize() == 0;
  if (wasEmpty)
    patch.FilterFrame(
        sourceFrame,
        (secondaryCodec != nullptr ? *secondaryCodec : *primaryCodec).GetOutputFormat());

  // Filled or not, it is in the sink's format now (an empty frame is in any).
  if (primaryCodec == nullptr || sourceFrame.GetPayloadSize() == 0 || wasEmpty) {
    writeSuccessful = stream->WritePacket(sourceFrame);
    if (!writeSuccessful)
      PTRACE(2, "Patch\tWrite to " << *stream << " failed, no more frames for it");
    return writeSuccessful;
  }

  if (!primaryCodec->ConvertFrames(sourceFrame, intermediateFrames)) {
    PTRACE(1, "Patch\tMedia conversion (primary) failed for " << sourceFrame);
    return FALSE;
  }
  for (PINDEX i = 0; i < intermediateFrames.GetSize(); ++i) {
    RTP_DataFrame& intermediate = intermediateFrames[i];
    patch.FilterFrame(intermediate, primaryCodec->GetOutputFormat());
    if (secondaryCodec == nullptr) {
      if (!WriteConverted(intermediate, sourceFrame))
        return FALSE;
      continue;
    }
    if (!secondaryCodec->ConvertFrames(intermediate, finalFrames)) {
      PTRACE(1, "Patch\tMedia conversion (secondary) failed for " << intermediate);
      return FALSE;
    }
    for (PINDEX j = 0; j < finalFrames.GetSize(); ++j) {
      RTP_DataFrame& final = finalFrames[j];
      patch.FilterFrame(final, secondaryCodec->GetOutputFormat());
      if (!WriteConverted(final, sourceFrame))
        return FALSE;
    }
  }
  return TRUE;
}
