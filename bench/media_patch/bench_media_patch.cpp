// Cost of the media path around a codec: 180 ms of speech through a microphone patch (sound
// card -> encoder -> RTP) and a speaker patch (RTP -> decoder -> sound card), with devices and a
// session that take and give everything at once, against the codec's engine alone on the same
// frames in the same run. A patch whose streams return at once runs ahead of the clock up to
// 200 ms and then waits on it: 180 ms stay under that, so the figures are the patch's work and
// no wait. Both sides count the processor time of the thread that does the work (the patch
// thread's from its first read to its last, the engine's on the bench's own thread), the best of
// many runs. The ratio is the patch's overhead (both directions); the fraction is the slower
// direction's share of one core for real time; the allocations are those of every thread per
// frame once the patches run (what the first frames set up is left out).
//
// Output, one line per codec:  patch <codec> overhead <ratio> realtime <fraction>
//                              allocs_per_frame <n>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "codec/g711.h"
#include "codec/speechengines.h"
#include "codec/support/audio.h"
#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "ptlib/sound.h"
#include "rtp/rtpsession.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};

}  // namespace

void* operator new(size_t size) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

// Processor seconds of the calling thread.
double ThreadSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

constexpr size_t kSamples = 1440;  // 180 ms
constexpr double kSpeechSeconds = double(kSamples) / 8000;
constexpr int kRuns = 25;
constexpr int kWarmUpFrames = 5;

// Frames counted by the ends of a patch, on the patch thread, which also times itself from the
// first frame to the end; counting of allocations starts after the warm-up.
struct Progress {
  std::atomic<int> frames{0};
  std::atomic<bool> done{false};
  double start = 0, end = 0;  // the patch thread's processor time
  void Frame() {
    const int n = ++frames;
    if (n == 1)
      start = ThreadSeconds();
    if (n == kWarmUpFrames)
      g_counting = true;
  }
  void Finish() {
    g_counting = false;
    end = ThreadSeconds();
    done = true;
  }
};

// Reads from memory until it runs out, writes into nothing.
class MemoryChannel : public PSoundChannel {
  PCLASSINFO(MemoryChannel, PSoundChannel);

public:
  MemoryChannel(const std::vector<int16_t>* samples, Progress& progress)
      : samples_(samples), progress_(progress) {}
  BOOL IsOpen() const override { return TRUE; }
  BOOL Close() override { return TRUE; }
  BOOL Read(void* buf, PINDEX len) override {
    const size_t n = size_t(len) / 2;
    if (samples_ == nullptr || at_ + n > samples_->size()) {
      progress_.Finish();
      return FALSE;
    }
    std::memcpy(buf, samples_->data() + at_, n * 2);
    at_ += n;
    lastReadCount = len;
    progress_.Frame();
    return TRUE;
  }
  BOOL Write(const void*, PINDEX len) override {
    lastWriteCount = len;
    return TRUE;
  }

private:
  const std::vector<int16_t>* samples_;
  Progress& progress_;
  size_t at_ = 0;
};

// Gives scripted frames at once (as a jitter buffer would), counts what is sent.
class MemorySession : public RTP_Session {
  PCLASSINFO(MemorySession, RTP_Session);

public:
  explicit MemorySession(Progress& progress) : RTP_Session(1), progress_(progress) {}
  ~MemorySession() override { StopReports(); }
  std::deque<RTP_DataFrame> script;
  std::vector<std::vector<uint8_t>> sent;
  bool keep = false;

  BOOL ReadBufferedData(DWORD, RTP_DataFrame& frame) override {
    if (script.empty()) {
      if (!progress_.done.load())
        progress_.Finish();
      return FALSE;
    }
    frame = script.front();
    script.pop_front();
    progress_.Frame();
    return TRUE;
  }
  BOOL WriteData(RTP_DataFrame& frame) override {
    if (keep)
      sent.emplace_back(frame.GetPayloadPtr(), frame.GetPayloadPtr() + frame.GetPayloadSize());
    return TRUE;
  }
  void SetJitterBufferSize(unsigned, unsigned, unsigned, PINDEX) override {}

protected:
  SendResult SendDataPDU(const BYTE*, PINDEX) override { return Sent; }
  SendResult SendControlPDU(const BYTE*, PINDEX) override { return Sent; }

private:
  Progress& progress_;
};

template <class T>
PSafePtr<T> Own(T* object) {
  object->safeAutoDelete = TRUE;
  return PSafePtr<T>(object);
}

struct Run {
  double seconds;
  long allocs;
  int frames;
};

Run Finish(Progress& progress, OpalMediaStream& source) {
  while (!progress.done.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Run run{progress.end - progress.start, g_allocs.exchange(0),
          progress.frames.load() - kWarmUpFrames};
  source.Close();
  return run;
}

// Sound card -> encoder -> RTP; the packets sent go to `packets` when asked.
Run Microphone(const OpalMediaFormat& format, const std::vector<int16_t>& speech,
               std::vector<std::vector<uint8_t>>* packets) {
  Progress progress;
  auto* session = new MemorySession(progress);
  PSafePtr<MemorySession> sessionRef = Own(session);
  session->keep = packets != nullptr;
  PSafePtr<OpalMediaStream> source = Own<OpalMediaStream>(
      new OpalAudioMediaStream(GetOpalPCM16(), 1, TRUE, 2, new MemoryChannel(&speech, progress)));
  PSafePtr<OpalMediaStream> sink =
      Own<OpalMediaStream>(new OpalRTPMediaStream(format, FALSE, *session, 0, 0));
  PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
  patch->AddSink(sink);
  sink->Start();
  source->Start();
  Run run = Finish(progress, *source);
  if (packets != nullptr)
    *packets = session->sent;
  return run;
}

// RTP -> decoder -> sound card.
Run Speaker(const OpalMediaFormat& format, const std::vector<std::vector<uint8_t>>& packets,
            DWORD units) {
  Progress progress;
  auto* session = new MemorySession(progress);
  PSafePtr<MemorySession> sessionRef = Own(session);
  for (size_t i = 0; i < packets.size(); ++i) {
    RTP_DataFrame frame(PINDEX(packets[i].size()));
    std::memcpy(frame.GetPayloadPtr(), packets[i].data(), packets[i].size());
    frame.SetPayloadType(format.GetPayloadType());
    frame.SetTimestamp(DWORD(i) * units);
    session->script.push_back(frame);
  }
  PSafePtr<OpalMediaStream> source =
      Own<OpalMediaStream>(new OpalRTPMediaStream(format, TRUE, *session, 0, 0));
  PSafePtr<OpalMediaStream> sink = Own<OpalMediaStream>(
      new OpalAudioMediaStream(GetOpalPCM16(), 1, FALSE, 2, new MemoryChannel(nullptr, progress)));
  PSafePtr<OpalMediaPatch> patch = Own(new OpalMediaPatch(*source));
  patch->AddSink(sink);
  sink->Start();
  source->Start();
  return Finish(progress, *source);
}

// The engine alone on the same frames: encode the speech in blocks, decode the packets.
double Engine(const char* codec, const std::vector<int16_t>& speech,
              const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> coded(2048);
  std::vector<int16_t> pcm(2048);
  const double start = ThreadSeconds();
  if (std::string(codec) == "G.711") {
    for (size_t at = 0; at + 160 <= speech.size(); at += 160)
      G711_Linear2ULaw(reinterpret_cast<const uint8_t*>(speech.data() + at), 160, coded.data());
    for (const auto& p : packets)
      G711_ULaw2Linear(p.data(), p.size(), reinterpret_cast<uint8_t*>(pcm.data()));
  } else {
    auto encoder = CreateSpeechEngine("GSM-06.10");
    auto decoder = CreateSpeechEngine("GSM-06.10");
    for (size_t at = 0; at + 160 <= speech.size(); at += 160)
      encoder->Encode(speech.data() + at, 160, coded.data(), coded.size());
    for (const auto& p : packets)
      for (size_t at = 0; at + 33 <= p.size(); at += 33)
        decoder->Decode(p.data() + at, 33, pcm.data(), pcm.size());
  }
  return ThreadSeconds() - start;
}

}  // namespace

int main() {
  const std::vector<int16_t> speech = testaudio::SpeechLike(kSamples, 5);
  const struct {
    const char* name;
    const OpalAudioFormat& (*format)();
    DWORD units;  // per packet
  } codecs[] = {{"G.711", GetOpalG711_ULAW_64K, 160}, {"GSM", GetOpalGSM0610, 320}};

  for (const auto& codec : codecs) {
    std::vector<std::vector<uint8_t>> packets;
    Microphone(codec.format(), speech, &packets);  // warms up, and gives the packets
    Engine(codec.name, speech, packets);

    // The best of several runs of each, so that a busy machine counts less.
    double mic = 1e9, speaker = 1e9, engine = 1e9;
    long allocs = 0;
    int frames = 0;
    for (int i = 0; i < kRuns; ++i) {
      Run m = Microphone(codec.format(), speech, nullptr);
      Run s = Speaker(codec.format(), packets, codec.units);
      mic = std::min(mic, m.seconds);
      speaker = std::min(speaker, s.seconds);
      engine = std::min(engine, Engine(codec.name, speech, packets));
      allocs += m.allocs + s.allocs;
      frames += m.frames + s.frames;
    }
    std::printf("patch %s overhead %.3f realtime %.6f allocs_per_frame %.2f\n", codec.name,
                (mic + speaker) / engine, std::max(mic, speaker) / kSpeechSeconds,
                frames > 0 ? double(allocs) / frames : 0.0);
  }
  return 0;
}
