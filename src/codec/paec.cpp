#include "codec/paec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/codeckit.h"
#include "ptlib/ptrace.h"
#include "ptlib/timer.h"

namespace {

constexpr int kEchoTailMs = 200;
constexpr size_t kAlignment = 64;
const int kModeWords[6] = {1, 1, 0, 1, 0, 1};

void* AlignedAlloc(size_t bytes) {
  return std::aligned_alloc(
      kAlignment, std::max<size_t>(1, (bytes + kAlignment - 1) / kAlignment * kAlignment));
}

}  // namespace

void PAecFrame::SetOffset(int newOffset) {
  if (PAssert(newOffset >= 0 && newOffset < data.GetSize(), "Incorrect data offset value"))
    offset = newOffset;
}

PAec::PAec(const char* engine) : PAec(echokit::GetEchoFxns(engine)) {}

PAec::PAec(const echokit::EchoFxns* table) : kit(table) {
  farQueue.DisallowDeleteObjects();
  freeQueue.DisallowDeleteObjects();
  PTRACE(3, "PAec\tCanceller created");
}

PAec::~PAec() {
  FreeCanceller();
  {
    PWaitAndSignal lock(queueMutex);
    farQueue.AllowDeleteObjects();
    freeQueue.AllowDeleteObjects();
    farQueue.RemoveAll();
    freeQueue.RemoveAll();
  }
  {
    PWaitAndSignal lock(cancellerMutex);
    delete currentFarFrame;
    currentFarFrame = nullptr;
  }
  PTRACE(3, "PAec\tCanceller destroyed");
}

const char* PAec::GetStatusName(int status) {
  return codeckit::GetStatusName(status);
}

// Both patch threads read the window, so it changes only under the queue lock.
BOOL PAec::SetBufferTime(int minMs, int maxMs) {
  if (minMs == 0 && maxMs == 0) {
    minMs = 80;
    maxMs = 160;
  } else if (!PAssert(0 < minMs && minMs < maxMs, "Incorrect min/max buffer size")) {
    return FALSE;
  }
  PWaitAndSignal lock(queueMutex);
  minBufferTime = minMs;
  maxBufferTime = maxMs;
  return TRUE;
}

PInt64 PAec::GetMinBufferTime() const {
  PWaitAndSignal lock(queueMutex);
  return minBufferTime;
}

PInt64 PAec::GetMaxBufferTime() const {
  PWaitAndSignal lock(queueMutex);
  return maxBufferTime;
}

unsigned PAec::GetFrameBytes() const {
  PWaitAndSignal lock(cancellerMutex);
  return frameBytes;
}

BOOL PAec::SetSampleRate(int rate) {
  if (rate == sampleRate.load())
    return TRUE;
  if (!PAssert(rate == 8000 || rate == 16000, "Unsupported sample rate for AEC"))
    return FALSE;
  PWaitAndSignal lock(cancellerMutex);
  sampleRate = rate;
  FreeCanceller();
  return TRUE;
}

void PAec::ReleaseAllocations() {
  if (banks != nullptr) {
    for (int i = 0; i < bankCount; ++i)
      std::free(banks[i].mem);
    delete[] banks;
    banks = nullptr;
  }
  bankCount = 0;
  for (short** buffer : {&farBuffer, &nearBuffer, &outBuffer}) {
    std::free(*buffer);
    *buffer = nullptr;
  }
}

void PAec::FreeCanceller() {
  PWaitAndSignal lock(cancellerMutex);
  if (state == nullptr)
    return;
  kit->Release(state);
  ReleaseAllocations();
  frameBytes = 0;
  state = nullptr;
}

BOOL PAec::Initialise() {
  PWaitAndSignal lock(cancellerMutex);
  if (state != nullptr)
    return TRUE;

  if (kit == nullptr) {
    PTRACE(1, "IPP AEC Initialize error: " << GetStatusName(codeckit::InvalidHandler));
    return FALSE;
  }
  int status = kit->GetInfo(nullptr, &kitInfo);
  if (status != codeckit::NoError) {
    PTRACE(1, "IPP AEC Initialize error: " << GetStatusName(status));
    return FALSE;
  }

  const int rate = sampleRate.load();
  options = kitInfo.defaults;
  options.algorithm = 0;
  options.sampleRate = rate;
  options.bitsPerSample = 16;
  options.echoTailMs = kEchoTailMs;
  std::copy(std::begin(kModeWords), std::end(kModeWords), options.modes);

  status = kit->NumAlloc(&options, &bankCount);
  if (status != codeckit::NoError || bankCount < 0) {
    PTRACE(1, "IPP AEC Initialize error: " << GetStatusName(status));
    bankCount = 0;
    return FALSE;
  }
  banks = new echokit::MemBank[size_t(bankCount) + 1]();
  status = kit->MemAlloc(&options, banks);
  if (status != codeckit::NoError) {
    PTRACE(1, "IPP AEC Initialize error: " << GetStatusName(status));
    ReleaseAllocations();
    return FALSE;
  }
  for (int i = 0; i < bankCount; ++i) {
    banks[i].mem = banks[i].bytes >= 0 ? AlignedAlloc(size_t(banks[i].bytes)) : nullptr;
    if (banks[i].mem == nullptr) {
      PAssertAlways("Memory allocation critical error!");
      PTRACE(1, "IPP AEC Initialize error: No available memory");
      ReleaseAllocations();
      return FALSE;
    }
  }

  echokit::Handle handle = nullptr;
  status = kit->Init(&options, banks, &handle);
  if (status != codeckit::NoError || handle == nullptr) {
    PTRACE(1, "IPP AEC Initialize error: " << GetStatusName(status));
    ReleaseAllocations();
    return FALSE;
  }
  kit->GetInfo(handle, &kitInfo);

  const unsigned bytes = unsigned(rate / 1000 * frameTime * 2);
  farBuffer = static_cast<short*>(AlignedAlloc(bytes));
  nearBuffer = static_cast<short*>(AlignedAlloc(bytes));
  outBuffer = static_cast<short*>(AlignedAlloc(bytes));
  if (farBuffer == nullptr || nearBuffer == nullptr || outBuffer == nullptr) {
    PAssertAlways("Memory allocation critical error!");
    PTRACE(1, "IPP AEC Initialize error: No available memory");
    kit->Release(handle);
    ReleaseAllocations();
    return FALSE;
  }
  state = handle;
  frameBytes = bytes;
  PTRACE(3, "PAec\tAEC is initialized: sample rate = " << rate << " Hz, echo tail length = "
                                                       << kEchoTailMs << " ms.");
  return TRUE;
}

void PAec::DropStaleFrames() {
  PWaitAndSignal lock(queueMutex);
  const PInt64 now = PTimer::Tick().GetMilliSeconds();
  while (PAecFrame* oldest = farQueue.Peek()) {
    const PInt64 age = now - oldest->GetTimeStamp().GetMilliSeconds();
    if (age <= maxBufferTime)
      break;
    freeQueue.Enqueue(farQueue.Dequeue());
    PTRACE(6, "AEC\tBuffer Time too large " << age << " ms  Max:" << maxBufferTime
                                            << " Ignoring Packet!");
  }
}

void PAec::Playback(const void* data, int len, int playDelayMs) {
  if (len <= 0 || data == nullptr)
    return;
  PWaitAndSignal lock(queueMutex);
  playDelay = std::max(playDelayMs, 0);
  DropStaleFrames();
  PAecFrame* frame = freeQueue.Dequeue();
  if (frame == nullptr)
    frame = new PAecFrame;
  frame->data.SetSize(len);
  frame->offset = 0;
  frame->timeStamp = PTimer::Tick();
  std::memcpy(frame->data.GetPointer(), data, size_t(len));
  farQueue.Enqueue(frame);
  farEndStarted = true;
}

// Under the canceller lock. The far bytes taken for a frame that cannot be filled are lost.
bool PAec::TakeFarFrame(unsigned bytes) {
  BYTE* far = reinterpret_cast<BYTE*>(farBuffer);
  unsigned filled = 0;
  while (filled < bytes) {
    if (currentFarFrame == nullptr) {
      PWaitAndSignal lock(queueMutex);
      currentFarFrame = farQueue.Dequeue();
      if (currentFarFrame == nullptr)
        return false;
    }
    const int unread = currentFarFrame->data.GetSize() - currentFarFrame->offset;
    if (unread > 0) {
      const unsigned n = std::min(unsigned(unread), bytes - filled);
      std::memcpy(far + filled, currentFarFrame->data.GetPointer() + currentFarFrame->offset, n);
      filled += n;
      if (n < unsigned(unread)) {
        currentFarFrame->SetOffset(currentFarFrame->offset + int(n));
        continue;
      }
    } else {
      PAssertAlways("Incorrect data size");
    }
    PWaitAndSignal lock(queueMutex);
    freeQueue.Enqueue(currentFarFrame);
    currentFarFrame = nullptr;
  }
  return true;
}

void PAec::Capture(void* data, int len) {
  if (data == nullptr)
    return;
  unsigned bytes = 0;
  {
    PWaitAndSignal lock(cancellerMutex);
    if (!Initialise() || len < int(frameBytes))
      return;
    bytes = frameBytes;
  }
  if (!farEndStarted.load())
    return;

  DropStaleFrames();

  {
    PWaitAndSignal lock(cancellerMutex);
    if (currentFarFrame == nullptr) {
      PWaitAndSignal queueLock(queueMutex);
      if (const PAecFrame* oldest = farQueue.Peek()) {
        const PInt64 age =
            PTimer::Tick().GetMilliSeconds() - oldest->GetTimeStamp().GetMilliSeconds();
        const PInt64 minimum = playDelay > 0 ? std::min(minBufferTime, playDelay) : minBufferTime;
        if (age < minimum) {
          PTRACE(6, "AEC\tBuffer Time too short: " << age << " ms  Min:" << minimum
                                                   << " Ignoring Packet!");
          return;
        }
        PTRACE(8, "AEC\tBuffer Time difference " << age << " ms ");
      }
    }
  }

  BYTE* block = static_cast<BYTE*>(data);
  for (int offset = 0; offset <= len - int(bytes); offset += int(bytes)) {
    PWaitAndSignal lock(cancellerMutex);
    // A new rate set meanwhile freed the kit: the rest of the block stays as recorded.
    if (state == nullptr || frameBytes != bytes)
      return;
    std::memcpy(nearBuffer, block + offset, bytes);
    if (!TakeFarFrame(bytes))
      return;
    const int status = kit->CancelEcho(state, nearBuffer, farBuffer, outBuffer);
    if (status == codeckit::NoError)
      std::memcpy(block + offset, outBuffer, bytes);
    else
      PTRACE(3, "PAec\tEcho canceller error: " << GetStatusName(status));
  }
}
