// Cost of the iLBC engine as a fraction of real time (seconds of CPU per second of audio), per
// mode. Decoding is compared like with like: our decoder without its enhancer against
// libavcodec's iLBC decoder, which has none, on the same frames in the same run. The
// enhancer's own cost (decoding with it minus decoding without) is printed on its own line.
// Each figure is the fastest of a few runs, to keep other load on the machine out of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "codec/ilbc/ilbcengine.h"
#include "ilbc/avilbc.h"
#include "ilbc/speechsignal.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double Fastest(int runs, F&& body) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto a = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - a).count());
  }
  return best;
}

}  // namespace

int main() {
  const int audioSeconds = 20;
  const int runs = 3;
  const std::vector<int16_t> input = ilbctest::SpeechLike(8000 * audioSeconds);
  for (int frameMs : {30, 20}) {
    ILBCEngine probe(frameMs);
    const size_t n = probe.GetSamplesPerFrame();
    const size_t bytes = probe.GetBytesPerFrame();
    std::vector<uint8_t> stream;
    const double encode = Fastest(runs, [&] {
      ILBCEngine enc(frameMs);
      stream.clear();
      uint8_t frame[64];
      for (size_t f = 0; f + n <= input.size(); f += n) {
        enc.Encode(&input[f], n, frame, sizeof frame);
        stream.insert(stream.end(), frame, frame + bytes);
      }
    });
    double decode[2];
    for (int enhance = 0; enhance < 2; ++enhance) {
      decode[enhance] = Fastest(runs, [&] {
        ILBCEngine dec(frameMs, enhance != 0);
        int16_t pcm[240];
        for (size_t p = 0; p + bytes <= stream.size(); p += bytes)
          dec.Decode(&stream[p], bytes, pcm, 240);
      });
    }
    const double av = Fastest(runs, [&] {
      ilbctest::AvIlbcDecoder dec(static_cast<int>(bytes));
      std::vector<int16_t> out;
      out.reserve(input.size());
      for (size_t p = 0; p + bytes <= stream.size(); p += bytes)
        dec.Decode(&stream[p], static_cast<int>(bytes), out);
    });
    const char* name = probe.GetName();
    std::printf("realtime %s encode %.5f\n", name, encode / audioSeconds);
    std::printf("realtime %s decode-no-enhancer %.5f\n", name, decode[0] / audioSeconds);
    std::printf("realtime %s decode-libavcodec %.5f\n", name, av / audioSeconds);
    std::printf("realtime %s enhancer %.5f\n", name,
                std::max(decode[1] - decode[0], 0.0) / audioSeconds);
    std::printf("ratio %s decode-no-enhancer/libavcodec %.2f\n", name,
                av > 0 ? decode[0] / av : 0.0);
  }
  return 0;
}
