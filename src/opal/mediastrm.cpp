/*
 * Moves frames between a patch and one end of the media path, keeping a running timestamp that
 * advances by the time the data stands for. By default packet and byte calls are built on each
 * other: ReadPacket calls ReadData and the reverse, and the write pair does the same, so a
 * subclass must override at least one of each pair or the calls recurse without end. A sink write
 * goes through the payload-type check, the gap fill and then the data, or one silence block if
 * there is no data. Start opens the stream before its patch runs, and Close detaches it once.
 */
#include "opal/mediastrm.h"

#include <cstring>
#include <ostream>

#include "opal/patch.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

namespace {

// Gaps of this many units (1 s at 8000 Hz) or more are a new start, not a loss.
constexpr DWORD kMaxGapFill = 8000;

// Rounds up, so a partly filled block counts as a whole one: 161 over 160 gives 2. The divisor
// must not be 0, which the callers check first.
DWORD CeilDiv(DWORD n, DWORD d) {
  return (n + d - 1) / d;
}

}  // namespace

PINDEX OpalMediaStream::DefaultDataSize(const OpalMediaFormat& format) {
  const unsigned frameTime = format.GetFrameTime();
  const unsigned maxFrame = unsigned(format.GetFrameSize());
  // The 399 rounds up to cover 400 units, 50 ms at 8000 Hz. With 24-byte frames of 240 units, 639
  // / 240 = 2 frames, so 48 bytes.
  if (frameTime > 0 && format.GetClockRate() == 8000)
    return PINDEX((frameTime + 399) / frameTime * maxFrame);
  return PINDEX(maxFrame);
}

DWORD OpalMediaStream::TimestampStep(const OpalMediaFormat& format, PINDEX bytes) {
  const DWORD frameTime = format.GetFrameTime();
  const DWORD maxFrame = DWORD(format.GetFrameSize());
  const DWORD n = bytes > 0 ? DWORD(bytes) : 0;
  // Without a frame size the bytes can't be measured, so any count, even 0, gives one frame time.
  if (maxFrame == 0)
    return frameTime;
  const DWORD tenMs = format.GetClockRate() * 10 / 1000;
  // Past this test the frame is longer than 10 ms and tenMs is not 0, so neither division below
  // can divide by 0.
  if (tenMs >= frameTime || tenMs == 0)
    return frameTime * CeilDiv(n, maxFrame);
  // For 24 bytes in 240 units at 8000 Hz, tenMs is 80 and this is 24 / 3 = 8 bytes. A 4-byte frame
  // then steps 80 units and a full one 240.
  const DWORD bytesPer10ms = maxFrame / (frameTime / tenMs);
  if (bytesPer10ms == 0)  // fewer bytes a frame than 10 ms periods in it
    return frameTime * CeilDiv(n, maxFrame);
  return tenMs * CeilDiv(n, bytesPer10ms);
}

OpalMediaStream::OpalMediaStream(const OpalMediaFormat& format, unsigned session, BOOL source)
    : mediaFormat(format), sessionID(session), isSource(source) {
  // Virtual calls don't reach a subclass during construction, so a subclass's own size rules apply
  // only when SetDataSize is called later.
  OpalMediaStream::SetDataSize(DefaultDataSize(format));
}

OpalMediaStream::~OpalMediaStream() {
  // Subclass parts are already gone here, so this runs just the base detach, and does nothing if
  // the stream was closed before.
  OpalMediaStream::Close();
  PWaitAndSignal lock(streamMutex);
  mediaPatch = nullptr;
}

void OpalMediaStream::PrintOn(std::ostream& strm) const {
  // Takes the format lock through GetMediaFormat. Close prints the stream while holding the stream
  // lock, so code holding the format lock must not wait for the stream lock.
  strm << GetClass() << '-' << (isSource ? "Source" : "Sink") << '-' << GetMediaFormat();
}

OpalMediaFormat OpalMediaStream::GetMediaFormat() const {
  PWaitAndSignal lock(formatMutex);
  return mediaFormat;
}

BOOL OpalMediaStream::TakeMediaFormat(const OpalMediaFormat& format) {
  PWaitAndSignal lock(formatMutex);
  if (format != mediaFormat)
    return FALSE;
  mediaFormat = format;
  return TRUE;
}

PSafePtr<OpalMediaPatch> OpalMediaStream::GetPatch() const {
  PWaitAndSignal lock(streamMutex);
  return mediaPatch;
}

void OpalMediaStream::SetPatch(OpalMediaPatch* patch) {
  PWaitAndSignal lock(streamMutex);
  mediaPatch = patch;
}

// The patch is called outside the stream lock: the patch thread may hold the patch lock while it
// waits for this stream's lock in the gap fill.
BOOL OpalMediaStream::UpdateMediaFormat(const OpalMediaFormat& format) {
  PSafePtr<OpalMediaPatch> patch = GetPatch();
  return !patch.IsNULL() && patch->UpdateMediaFormat(format, IsSink());
}

BOOL OpalMediaStream::ExecuteCommand(const OpalMediaCommand& command) {
  PSafePtr<OpalMediaPatch> patch = GetPatch();
  return !patch.IsNULL() && patch->ExecuteCommand(command, IsSink());
}

void OpalMediaStream::SetCommandNotifier(const PNotifier& notifier) {
  PSafePtr<OpalMediaPatch> patch;
  {
    PWaitAndSignal lock(streamMutex);
    // The local reference keeps the patch alive for the call below, even if Close clears the
    // member in between.
    patch = mediaPatch;
    commandNotifier = notifier;
  }
  if (!patch.IsNULL())
    patch->SetCommandNotifier(notifier, IsSink());
}

BOOL OpalMediaStream::Open() {
  isOpen = true;
  return TRUE;
}

BOOL OpalMediaStream::Start() {
  // Must come before Open, which would mark a closed stream open again.
  if (closed.load()) {
    PTRACE(3, "Media\tNot starting " << *this << ": closed already");
    return FALSE;
  }
  if (!Open())
    return FALSE;
  started = true;
  PSafePtr<OpalMediaPatch> patch = GetPatch();
  if (!patch.IsNULL()) {
    patch->Start();
    // Gives up the time slice so the patch thread can begin.
    PThread::Sleep(0);
    PTRACE(4, "Media\tStarting thread " << *patch);
  }
  return TRUE;
}

BOOL OpalMediaStream::Close() {
  if (!isOpen.load())
    return FALSE;
  PTRACE(4, "Media\tClosing stream " << *this);

  PSafePtr<OpalMediaPatch> patch;
  {
    PWaitAndSignal lock(streamMutex);
    // The test above is only a quick exit. The exchange lets one of several closing threads go on,
    // so the patch is detached once.
    if (!isOpen.exchange(false))
      return FALSE;  // closed meanwhile by another thread
    closed = true;
    if (mediaPatch.IsNULL())
      return TRUE;
    PTRACE(4, "Media\tDisconnecting " << *this << " from patch thread " << *mediaPatch);
    patch = mediaPatch;
    // Cleared before the patch is called, so a repeated Close or a gap fill no longer finds it.
    mediaPatch = nullptr;
  }
  if (isSource)
    patch->Close();
  else
    patch->RemoveSink(this);
  return TRUE;
}

BOOL OpalMediaStream::WritePackets(RTP_DataFrameList& packets) {
  // Stops at the first failure and leaves the later packets unwritten; an empty list succeeds.
  for (PINDEX i = 0; i < packets.GetSize(); ++i)
    if (!WritePacket(packets[i]))
      return FALSE;
  return TRUE;
}

BOOL OpalMediaStream::ReadPacket(RTP_DataFrame& packet) {
  const DWORD oldTimestamp = timestamp.load();
  const PINDEX size = defaultDataSize.load();
  // Only grows the payload, so that ReadData has room for the full size; the real length is set
  // after the read.
  if (packet.GetPayloadSize() < size)
    packet.SetPayloadSize(size);

  PINDEX length = 0;
  if (!ReadData(packet.GetPayloadPtr(), size, length))
    return FALSE;
  // A ReadData that sets the timestamp itself is left alone; otherwise the stream moves on by the
  // bytes read. The packet still gets the old value, the time at which its data starts.
  if (timestamp.load() == oldTimestamp)
    timestamp = oldTimestamp + StepFor(length);

  packet.SetPayloadType(mediaFormat.GetPayloadType());
  packet.SetPayloadSize(length);
  packet.SetTimestamp(oldTimestamp);
  packet.SetMarker(marker.load());
  // The marker goes out on one packet and stays off until something sets it again.
  marker = false;
  return TRUE;
}

BOOL OpalMediaStream::AcceptPayloadType(const RTP_DataFrame& packet) {
  const RTP_DataFrame::PayloadTypes expected = mediaFormat.GetPayloadType();
  if (expected == RTP_DataFrame::MaxPayloadType)
    return TRUE;
  const RTP_DataFrame::PayloadTypes type = packet.GetPayloadType();
  if (type == expected) {
    if (mismatchedPayloadTypes > 0)
      PTRACE(2, "Media\tPayload type matched again " << unsigned(type));
    // Only consecutive mismatches count, so stray frames among matching ones never add up to ten.
    mismatchedPayloadTypes = 0;
    return TRUE;
  }
  ++mismatchedPayloadTypes;
  if (mismatchedPayloadTypes < 10) {
    PTRACE(2, "Media\tRTP data with mismatched payload type, is "
                  << unsigned(type) << " expected " << unsigned(expected) << ", ignoring packet.");
    return FALSE;
  }
  if (mismatchedPayloadTypes == 10)
    PTRACE(2, "Media\tRTP data with consecutive mismatched payload types, is "
                  << unsigned(type) << " expected " << unsigned(expected)
                  << ", ignoring payload type from now on.");
  return TRUE;
}

// The gap is counted down rather than the old timestamp counted up: near the 32-bit wrap an
// old timestamp stepped past the top would start again below the new one and fill for hours.
BOOL OpalMediaStream::FillGap(DWORD oldTimestamp, DWORD newTimestamp) {
  PTRACE(6, "Media\tRTP timestamp (" << newTimestamp << ") is bigger than expected ("
                                     << oldTimestamp << "). Playing silence for that difference.");
  DWORD remaining = newTimestamp - oldTimestamp;
  DWORD exceeded = 0;
  auto consume = [&](DWORD step) {
    // A step may overshoot the gap: with 160 left and a step of 240, remaining becomes 0 and
    // exceeded grows by 80, without unsigned wrap.
    if (step >= remaining) {
      exceeded += step - remaining;
      remaining = 0;
    } else {
      remaining -= step;
    }
  };
  {
    // Overruns of the source's jitter buffer dropped packets that left no gap in what it gave:
    // each one not yet discounted takes a packet's span off this gap.
    PWaitAndSignal lock(streamMutex);
    while (remaining > 0 && !mediaPatch.IsNULL()) {
      PSafePtr<OpalMediaStream> patchSource = mediaPatch->GetSource();
      if (patchSource.IsNULL() || patchSource->GetJitterBufferOverruns() <= overrunsConsumed)
        break;
      PTRACE(6, "Media\tIgnoring timestamp difference for "
                    << lastPacketSpan << " units. Because it was caused by buffer overrun.");
      consume(DWORD(lastPacketSpan));
      // Counted even when the span is 0, so the loop ends once it catches up with the source's
      // total. A gap of 480 with one new overrun and a span of 240 leaves 240 to fill.
      ++overrunsConsumed;
    }
  }
  while (remaining > 0) {
    DWORD step = 0;
    if (!WriteSilence(step))
      return FALSE;
    if (step == 0)  // a format without a frame time cannot say how long silence lasts
      break;
    consume(step);
  }
  if (exceeded > 0)
    PTRACE(6, "Media\tWarning! RTP timestamp exceeded for " << exceeded);
  return TRUE;
}

BOOL OpalMediaStream::WriteSilence(DWORD& step) {
  PINDEX written = 0;
  if (!WriteData(nullptr, 0, written))
    return FALSE;
  // A stream that takes silence without saying how much stands for one unit of it.
  step = StepFor(written == 0 ? 1 : written);
  return TRUE;
}

BOOL OpalMediaStream::WritePacket(RTP_DataFrame& packet) {
  const DWORD oldTimestamp = timestamp.load();
  const DWORD newTimestamp = packet.GetTimestamp();
  // Set before any data is written, because the base WriteData stamps its packet from this value.
  timestamp = newTimestamp;

  PINDEX size = packet.GetPayloadSize();
  if (paused.load()) {
    size = 0;
    packet.SetPayloadSize(0);
  }
  // A rejected frame isn't an error: with size 0 it is replaced by silence below, so playback
  // keeps its pace.
  if (size > 0 && !AcceptPayloadType(packet))
    size = 0;

  // A gap is filled only after audio has been written, so the silence before the first frame isn't
  // taken for loss. Moving from 8000 to 8160 fills 160 units; a jump of 8000 or more fills none.
  if (oldTimestamp < newTimestamp && newTimestamp - oldTimestamp < kMaxGapFill &&
      firstPacketWritten && !FillGap(oldTimestamp, newTimestamp))
    return FALSE;

  if (size > 0) {
    firstPacketWritten = true;
    marker = packet.GetMarker();
    const DWORD start = timestamp.load();
    const BYTE* position = packet.GetPayloadPtr();
    while (size > 0) {
      const DWORD before = timestamp.load();
      PINDEX written = 0;
      if (!WriteData(position, size, written))
        return FALSE;
      if (written <= 0) {  // nothing taken: asking again would never end
        PTRACE(1, "Media\tWrite of " << size << " bytes took none on " << *this);
        return FALSE;
      }
      // Steps for each partial write, unless WriteData moved the timestamp itself.
      if (timestamp.load() == before)
        timestamp = before + StepFor(written);
      size -= written;
      position += written;
    }
    // Kept as the amount FillGap takes off for one overrun.
    lastPacketSpan = int(timestamp.load() - start);
    if (size < 0)
      PTRACE(1, "Media\tRTP payload size too small, short " << -size << " bytes.");
    // The caller gets back the time at which the written data ends, not where it started.
    packet.SetTimestamp(timestamp.load());
    return TRUE;
  }

  DWORD step = 0;
  if (!WriteSilence(step))
    return FALSE;
  PTRACE(10, "Media\tPlaying silence for " << step << " timestamps, frame timestamp is "
                                           << timestamp.load());
  // Silence moves the clock too, so a next frame that follows on directly shows no gap.
  timestamp = timestamp.load() + step;
  packet.SetTimestamp(timestamp.load());
  return TRUE;
}

BOOL OpalMediaStream::ReadData(BYTE* data, PINDEX size, PINDEX& length) {
  length = 0;
  readFrame.SetPayloadSize(size);
  if (!ReadPacket(readFrame))
    return FALSE;
  length = readFrame.GetPayloadSize();
  if (size < length) {
    PTRACE(1, "Media\tReadData error: buffer size is too small to hold data. (" << size << " < "
                                                                                << length << ").");
    // What doesn't fit is dropped, not kept for the next read.
    length = size;
  }
  std::memcpy(data, readFrame.GetPayloadPtr(), size_t(length));
  timestamp = readFrame.GetTimestamp();
  marker = readFrame.GetMarker();
  return TRUE;
}

BOOL OpalMediaStream::WriteData(const BYTE* data, PINDEX length, PINDEX& written) {
  // Reports the full length whatever WritePacket does with it. A silence request therefore reports
  // 0, which WriteSilence counts as one unit.
  written = length;
  RTP_DataFrame packet(length > 0 ? length : 0);
  if (data != nullptr && length > 0)
    std::memcpy(packet.GetPayloadPtr(), data, size_t(length));
  packet.SetPayloadType(mediaFormat.GetPayloadType());
  packet.SetTimestamp(timestamp.load());
  packet.SetMarker(marker.load());
  return WritePacket(packet);
}

BOOL OpalMediaStream::SetDataSize(PINDEX dataSize) {
  // A refused size leaves the previous one in force.
  if (dataSize <= 0)
    return FALSE;
  defaultDataSize = dataSize;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------

OpalNullMediaStream::OpalNullMediaStream(const OpalMediaFormat& format, unsigned session,
                                         BOOL source)
    : OpalMediaStream(format, session, source) {}

BOOL OpalNullMediaStream::ReadData(BYTE*, PINDEX, PINDEX& length) {
  // Success with no bytes gives the reader an empty packet instead of ending the stream.
  length = 0;
  return TRUE;
}

BOOL OpalNullMediaStream::WriteData(const BYTE*, PINDEX length, PINDEX& written) {
  // Claiming the whole length lets the loop in WritePacket finish in one pass.
  written = length;
  return TRUE;
}
