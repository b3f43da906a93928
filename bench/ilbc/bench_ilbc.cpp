// Cost of the iLBC engine as a fraction of real time (seconds of CPU per second of audio),
// per mode, for encoding and decoding; libavcodec's iLBC decoder on the same frames, in the
// same run, is the reference the decode figures are read against.
#include <chrono>
#include <cstdio>
#include <vector>

#include "codec/ilbc/ilbcengine.h"
#include "ilbc/avilbc.h"
#include "ilbc/speechsignal.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main() {
  const int audioSeconds = 20;
  const std::vector<int16_t> input = ilbctest::SpeechLike(8000 * audioSeconds);
  for (int frameMs : {30, 20}) {
    ILBCEngine enc(frameMs);
    const size_t n = enc.GetSamplesPerFrame();
    const size_t bytes = enc.GetBytesPerFrame();
    std::vector<uint8_t> stream;
    uint8_t frame[64];
    auto t0 = Clock::now();
    for (size_t f = 0; f + n <= input.size(); f += n) {
      enc.Encode(&input[f], n, frame, sizeof frame);
      stream.insert(stream.end(), frame, frame + bytes);
    }
    auto t1 = Clock::now();
    int16_t pcm[240];
    double decodeTime[2];
    for (int enhance = 0; enhance < 2; ++enhance) {
      ILBCEngine dec(frameMs, enhance != 0);
      auto a = Clock::now();
      for (size_t p = 0; p + bytes <= stream.size(); p += bytes)
        dec.Decode(&stream[p], bytes, pcm, 240);
      decodeTime[enhance] = Seconds(a, Clock::now());
    }
    ilbctest::AvIlbcDecoder av(static_cast<int>(bytes));
    std::vector<int16_t> out;
    out.reserve(input.size());
    auto a = Clock::now();
    for (size_t p = 0; p + bytes <= stream.size(); p += bytes)
      av.Decode(&stream[p], static_cast<int>(bytes), out);
    double avTime = Seconds(a, Clock::now());
    const char* name = enc.GetName();
    std::printf("realtime %s encode %.5f\n", name, Seconds(t0, t1) / audioSeconds);
    std::printf("realtime %s decode %.5f\n", name, decodeTime[1] / audioSeconds);
    std::printf("realtime %s decode-no-enhancer %.5f\n", name, decodeTime[0] / audioSeconds);
    std::printf("realtime %s decode-libavcodec %.5f\n", name, avTime / audioSeconds);
    std::printf("ratio %s decode/libavcodec %.2f\n", name,
                avTime > 0 ? decodeTime[1] / avTime : 0.0);
  }
  return 0;
}
