// Stand-ins for the ends of the media path, for the tests and the bench of media patches and
// streams: a sound channel paced by the process clock that records what is played, an RTP
// session that reads a script and records what is sent, a plain stream of any format, and a
// thread that moves a manual clock on so paced devices run at test speed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "opal/mediastrm.h"
#include "ptlib/sound.h"
#include "rtp/rtpsession.h"

namespace talvox::test {

// A safe object made for a test, deleted with its last reference.
template <class T>
PSafePtr<T> Own(T* object) {
  object->safeAutoDelete = TRUE;
  return PSafePtr<T>(object);
}

// A sound channel at 8000 Hz, 16-bit mono. Paced: a read or write of n bytes returns once the
// process clock has moved n / 16 ms past the end of the one before (a manual clock must be
// driven); unpaced: at once. Close ends a waiting read or write at once.
class TestSoundChannel : public PSoundChannel {
  PCLASSINFO(TestSoundChannel, PSoundChannel);

public:
  enum Fault { NoFault, ReadFails, ReadsNothing, WriteFails, WritesNothing };

  explicit TestSoundChannel(bool paced = true, unsigned sampleRate = 8000);

  // What reads deliver, in order; silence after it.
  void SetRecording(std::vector<int16_t> samples);
  void SetFault(Fault fault) { fault_ = fault; }
  // Reads are handed out in pieces of at most this many bytes (0: whole).
  void SetReadPiece(PINDEX bytes) { readPiece_ = bytes; }

  std::vector<int16_t> Played() const;
  std::vector<PINDEX> WriteSizes() const;
  PINDEX GetBufferSize() const { return bufferSize_.load(); }
  PINDEX GetBufferCount() const { return bufferCount_.load(); }
  unsigned GetReads() const { return reads_.load(); }
  // Whether a read is waiting for its time.
  bool IsReadWaiting() const { return readWaiting_.load(); }

  BOOL IsOpen() const override { return open_.load(); }
  BOOL Close() override;
  BOOL Read(void* buf, PINDEX len) override;
  BOOL Write(const void* buf, PINDEX len) override;
  BOOL SetBuffers(PINDEX size, PINDEX count = 2) override;
  unsigned GetSampleRate() const override { return sampleRate_; }

private:
  // Waits until the clock passes `due` (ms); false when closed first.
  bool WaitUntilDue(PInt64 due, std::atomic<bool>* waiting);

  const bool paced_;
  const unsigned sampleRate_;
  std::atomic<bool> open_{true};
  std::atomic<Fault> fault_{NoFault};
  std::atomic<PINDEX> readPiece_{0};
  std::atomic<PINDEX> bufferSize_{0}, bufferCount_{0};
  std::atomic<unsigned> reads_{0};
  std::atomic<bool> readWaiting_{false};
  mutable std::mutex mutex_;
  std::condition_variable closed_;
  std::vector<int16_t> recording_;
  size_t recordingAt_ = 0;
  std::vector<int16_t> played_;
  std::vector<PINDEX> writeSizes_;
  PInt64 readDue_ = -1, writeDue_ = -1;
};

// An RTP session without a network: reads come from a script, writes are recorded.
// Without a jitter buffer a read waits for the next scripted frame (or the reading direction's
// Close); with one (SetJitterBufferSize with a maximum) it returns at once, an empty frame when
// nothing is scripted.
class TestRtpSession : public RTP_Session {
  PCLASSINFO(TestRtpSession, RTP_Session);

public:
  explicit TestRtpSession(unsigned sessionID = 1);
  ~TestRtpSession() override;

  void Push(const RTP_DataFrame& frame);
  void SetOverruns(unsigned n) { overruns_ = n; }
  std::vector<RTP_DataFrame> Sent() const;
  size_t SentCount() const;

  struct JitterSettings {
    unsigned minDelay = 0, maxDelay = 0, unitsPerMs = 0;
    PINDEX stackSize = 0;
    bool set = false;
  };
  JitterSettings GetJitterSettings() const;

  void Close(BOOL reading) override;
  BOOL ReadBufferedData(DWORD timestamp, RTP_DataFrame& frame) override;
  BOOL WriteData(RTP_DataFrame& frame) override;
  void SetJitterBufferSize(unsigned minDelay, unsigned maxDelay, unsigned unitsPerMs = 8,
                           PINDEX stackSize = 30000) override;
  unsigned GetJitterBufferOverruns() const override { return overruns_.load(); }

protected:
  SendResult SendDataPDU(const BYTE*, PINDEX) override { return RTP_Session::Sent; }
  SendResult SendControlPDU(const BYTE*, PINDEX) override { return RTP_Session::Sent; }

private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RTP_DataFrame> script_;
  std::vector<RTP_DataFrame> sent_;
  JitterSettings jitter_;
  std::atomic<unsigned> overruns_{0};
};

// A stream of any format. A source hands out scripted frames (then empty ones); a sink records
// what is written. It can refuse data sizes or writes.
class TestMediaStream : public OpalMediaStream {
  PCLASSINFO(TestMediaStream, OpalMediaStream);

public:
  TestMediaStream(const OpalMediaFormat& format, BOOL isSource, bool synchronous = false);

  void Push(const RTP_DataFrame& frame);
  void RefuseDataSize(bool refuse) { refuseDataSize_ = refuse; }
  void FailWrites(bool fail) { failWrites_ = fail; }
  void FailReads(bool fail) { failReads_ = fail; }
  std::vector<RTP_DataFrame> Written() const;
  size_t WrittenCount() const;
  unsigned GetReads() const { return reads_.load(); }
  // The kernel's id of the thread that read last (the patch thread); 0 before any read.
  pid_t ReaderThread() const { return reader_.load(); }

  BOOL ReadPacket(RTP_DataFrame& frame) override;
  BOOL WritePacket(RTP_DataFrame& frame) override;
  BOOL SetDataSize(PINDEX size) override;
  BOOL IsSynchronous() const override { return synchronous_; }

private:
  const bool synchronous_;
  std::atomic<bool> refuseDataSize_{false};
  std::atomic<bool> failWrites_{false};
  std::atomic<bool> failReads_{false};
  std::atomic<unsigned> reads_{0};
  std::atomic<pid_t> reader_{0};
  mutable std::mutex mutex_;
  std::deque<RTP_DataFrame> script_;
  std::vector<RTP_DataFrame> written_;
};

// Moves the manual process clock on by `stepMs` every `everyUs` of real time while it lives.
class ClockDriver {
public:
  explicit ClockDriver(PInt64 stepMs = 1, unsigned everyUs = 200);
  ~ClockDriver();
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Closes the stream while a ClockDriver runs: a patch thread waiting in a paced device's read
// goes on only as the process clock moves, and Close waits for that thread.
void CloseDriven(OpalMediaStream& stream);

// Little-endian bytes of samples, and back.
std::vector<BYTE> SamplesToBytes(const std::vector<int16_t>& samples);
std::vector<int16_t> BytesToSamples(const BYTE* bytes, size_t size);

}  // namespace talvox::test
