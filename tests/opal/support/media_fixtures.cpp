/*
 * Scripted ends for a media path, plus the thread that moves a manual clock. Each fake keeps its
 * input script and its record of output behind one mutex, so a test thread can feed and inspect it
 * while a patch thread reads and writes. The sound channel waits on the process clock, the RTP
 * session waits in real time for frames, and the plain stream answers without waiting for input. A
 * paced channel on a manual clock needs something such as ClockDriver to move that clock, or its
 * reads and writes block until Close.
 */
#include "opal/support/media_fixtures.h"

#include <chrono>
#include <cstring>

#include "ptlib/ptime.h"
#include "support/blocked_thread.h"

namespace talvox::test {

TestSoundChannel::TestSoundChannel(bool paced, unsigned sampleRate)
    : paced_(paced), sampleRate_(sampleRate) {}

// Replaces the recording and starts it from its first sample; the read schedule in readDue_
// carries on unchanged.
void TestSoundChannel::SetRecording(std::vector<int16_t> samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = std::move(samples);
  recordingAt_ = 0;
}

std::vector<int16_t> TestSoundChannel::Played() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return played_;
}

std::vector<PINDEX> TestSoundChannel::WriteSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeSizes_;
}

BOOL TestSoundChannel::Close() {
  // The flag changes under the mutex that WaitUntilDue holds between its check and its wait, so
  // the wake-up cannot fall between the two.
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  closed_.notify_all();
  return TRUE;
}

BOOL TestSoundChannel::SetBuffers(PINDEX size, PINDEX count) {
  bufferSize_ = size;
  bufferCount_ = count;
  return TRUE;
}

// Takes mutex_ itself, so callers must have released it. An unpaced channel never waits and only
// reports whether it is still open.
bool TestSoundChannel::WaitUntilDue(PInt64 due, std::atomic<bool>* waiting) {
  if (!paced_)
    return open_.load();
  std::unique_lock<std::mutex> lock(mutex_);
  if (waiting != nullptr)
    *waiting = true;
  // Moving the clock does not signal closed_, so the wait wakes every 200 microseconds of real
  // time to look at the clock again.
  while (open_.load() && PClock::TickMilliseconds() < due)
    closed_.wait_for(lock, std::chrono::microseconds(200));
  if (waiting != nullptr)
    *waiting = false;
  return open_.load();
}

BOOL TestSoundChannel::Read(void* buf, PINDEX len) {
  lastReadCount = 0;
  // Faults are handled before the schedule is touched: a failed or empty read neither moves
  // readDue_ nor counts in reads_.
  if (!open_.load() || fault_.load() == ReadFails)
    return FALSE;
  if (fault_.load() == ReadsNothing)
    return TRUE;
  const PINDEX piece = readPiece_.load();
  if (piece > 0 && len > piece)
    len = piece;
  // Two bytes a sample: 8000 Hz gives 16 bytes per ms, so a read of 320 bytes takes 20 ms.
  const PInt64 bytesPerMs = PInt64(sampleRate_) * 2 / 1000;
  PInt64 due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first read starts the schedule at the current time. Later ones add to the previous due
    // time, not to now, so a late reader catches up without waiting: with reads due at 20 and 40
    // ms, a second read made at 50 returns at once.
    if (readDue_ < 0)
      readDue_ = PClock::TickMilliseconds();
    readDue_ += len / bytesPerMs;
    due = readDue_;
  }
  if (!WaitUntilDue(due, &readWaiting_))
    return FALSE;
  // Locked afresh, since the wait needed the mutex. A read cut short by Close never gets here and
  // uses up no recorded samples.
  std::lock_guard<std::mutex> lock(mutex_);
  auto* out = static_cast<int16_t*>(buf);
  for (PINDEX i = 0; i < len / 2; ++i)
    out[i] = recordingAt_ < recording_.size() ? recording_[recordingAt_++] : 0;
  lastReadCount = len;
  ++reads_;
  return TRUE;
}

BOOL TestSoundChannel::Write(const void* buf, PINDEX len) {
  lastWriteCount = 0;
  if (!open_.load() || fault_.load() == WriteFails)
    return FALSE;
  if (fault_.load() == WritesNothing)
    return TRUE;
  const PInt64 bytesPerMs = PInt64(sampleRate_) * 2 / 1000;
  PInt64 due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writeDue_ < 0)
      writeDue_ = PClock::TickMilliseconds();
    writeDue_ += len / bytesPerMs;
    due = writeDue_;
  }
  // Audio is recorded only after the wait, so a write interrupted by Close leaves nothing in
  // played_ or writeSizes_, though writeDue_ has already moved.
  if (!WaitUntilDue(due, nullptr))
    return FALSE;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto* in = static_cast<const BYTE*>(buf);
  std::vector<int16_t> samples = BytesToSamples(in, size_t(len));
  played_.insert(played_.end(), samples.begin(), samples.end());
  writeSizes_.push_back(len);
  lastWriteCount = len;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------

TestRtpSession::TestRtpSession(unsigned sessionID) : RTP_Session(sessionID) {}

// Runs while this class's overrides and members still exist; once the base destructor runs,
// virtual calls no longer reach them.
TestRtpSession::~TestRtpSession() {
  StopReports();
}

void TestRtpSession::Push(const RTP_DataFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(frame);
  ready_.notify_all();
}

std::vector<RTP_DataFrame> TestRtpSession::Sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

size_t TestRtpSession::SentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_.size();
}

TestRtpSession::JitterSettings TestRtpSession::GetJitterSettings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jitter_;
}

void TestRtpSession::Close(BOOL reading) {
  // The base closes first, so that a reader woken by the notification sees the new state when it
  // checks IsClosed again.
  RTP_Session::Close(reading);
  std::lock_guard<std::mutex> lock(mutex_);
  ready_.notify_all();
}

// Closing wins over frames still in the script, and scripted frames win over the jitter buffer's
// empty ones. An empty frame carries the timestamp asked for; a scripted frame keeps its own.
BOOL TestRtpSession::ReadBufferedData(DWORD timestamp, RTP_DataFrame& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (IsClosed(TRUE))
      return FALSE;
    if (!script_.empty()) {
      frame = script_.front();
      script_.pop_front();
      return TRUE;
    }
    if (jitter_.set && jitter_.maxDelay > 0) {
      frame.SetPayloadSize(0);
      frame.SetTimestamp(timestamp);
      return TRUE;
    }
    // The timeout lets a waiting read notice jitter settings, which are stored without a
    // notification.
    ready_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

BOOL TestRtpSession::WriteData(RTP_DataFrame& frame) {
  if (IsClosed(FALSE))
    return FALSE;
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back(frame);
  return TRUE;
}

void TestRtpSession::SetJitterBufferSize(unsigned minDelay, unsigned maxDelay, unsigned unitsPerMs,
                                         PINDEX stackSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  jitter_.minDelay = minDelay;
  jitter_.maxDelay = maxDelay;
  jitter_.unitsPerMs = unitsPerMs;
  jitter_.stackSize = stackSize;
  jitter_.set = true;
}

// ---------------------------------------------------------------------------------------------

TestMediaStream::TestMediaStream(const OpalMediaFormat& format, BOOL isSource, bool synchronous)
    : OpalMediaStream(format, 1, isSource), synchronous_(synchronous) {}

void TestMediaStream::Push(const RTP_DataFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(frame);
}

std::vector<RTP_DataFrame> TestMediaStream::Written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

size_t TestMediaStream::WrittenCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_.size();
}

BOOL TestMediaStream::ReadPacket(RTP_DataFrame& frame) {
  // Noted before the failure check, so failed reads count too and still show which thread made
  // them.
  reader_ = CurrentThreadId();
  ++reads_;
  if (failReads_.load())
    return FALSE;
  std::lock_guard<std::mutex> lock(mutex_);
  if (script_.empty()) {
    // Running out of script is not an error: the reader gets success with no payload, and the
    // frame's timestamp is left as it was.
    frame.SetPayloadSize(0);
    return TRUE;
  }
  frame = script_.front();
  script_.pop_front();
  return TRUE;
}

BOOL TestMediaStream::WritePacket(RTP_DataFrame& frame) {
  if (failWrites_.load())
    return FALSE;
  std::lock_guard<std::mutex> lock(mutex_);
  written_.push_back(frame);
  return TRUE;
}

BOOL TestMediaStream::SetDataSize(PINDEX size) {
  if (refuseDataSize_.load())
    return FALSE;
  return OpalMediaStream::SetDataSize(size);
}

// ---------------------------------------------------------------------------------------------

ClockDriver::ClockDriver(PInt64 stepMs, unsigned everyUs) {
  thread_ = std::thread([this, stepMs, everyUs] {
    // The flag is checked once a round, so the destructor's join can last for one sleep of
    // everyUs. With the defaults the clock runs at up to about five times real time.
    while (!stop_.load()) {
      PClock::Advance(PTimeInterval(stepMs));
      std::this_thread::sleep_for(std::chrono::microseconds(everyUs));
    }
  });
}

ClockDriver::~ClockDriver() {
  stop_ = true;
  thread_.join();
}

void CloseDriven(OpalMediaStream& stream) {
  // The driver is destroyed after Close returns, which stops the clock again; how far it moved
  // depends on how long Close took.
  ClockDriver driver;
  stream.Close();
}

std::vector<BYTE> SamplesToBytes(const std::vector<int16_t>& samples) {
  std::vector<BYTE> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<int16_t> BytesToSamples(const BYTE* bytes, size_t size) {
  // An odd last byte is dropped: 5 bytes give 2 samples. Copying instead of casting the pointer
  // lets the bytes start at any alignment.
  std::vector<int16_t> samples(size / 2);
  std::memcpy(samples.data(), bytes, samples.size() * 2);
  return samples;
}

}  // namespace talvox::test
