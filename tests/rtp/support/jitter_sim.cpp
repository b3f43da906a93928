#include "rtp/support/jitter_sim.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace talvox::test {

JitterRun RunJitter(RTP_JitterBuffer& buffer, std::vector<Arrival> arrivals, int64_t endTick,
                    int64_t frameMs) {
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.tick < b.tick; });
  JitterRun run;
  if (arrivals.empty())
    return run;
  std::map<std::pair<DWORD, WORD>, int64_t> sent;
  std::map<DWORD, int> lastSequence;  // per source, extended by the reader's count
  size_t next = 0;
  int64_t tick = arrivals.front().tick;
  int64_t readAt = tick;
  double delaySum = 0;
  RTP_DataFrame frame(0);
  DWORD asked = 0;
  // Until the stream has ended: everything arrived and played or dropped.
  while (tick <= endTick && (next < arrivals.size() || buffer.GetSize() > 0)) {
    while (next < arrivals.size() && arrivals[next].tick <= tick) {
      const Arrival& a = arrivals[next++];
      RTP_DataFrame packet(160);
      packet.SetSequenceNumber(a.sequence);
      packet.SetTimestamp(a.timestamp);
      packet.SetSyncSource(a.ssrc);
      buffer.Push(packet, tick);
      sent[{a.ssrc, a.sequence}] = a.sentTick;
    }
    if (tick >= readAt) {
      if (buffer.Pop(asked, tick, frame)) {
        Arrival a{tick, sent[{frame.GetSyncSource(), frame.GetSequenceNumber()}],
                  frame.GetSequenceNumber(), frame.GetTimestamp(), frame.GetSyncSource()};
        auto last = lastSequence.find(a.ssrc);
        if (last != lastSequence.end() && WORD(a.sequence - WORD(last->second)) >= 0x8000)
          run.inOrder = false;
        if (last != lastSequence.end() && a.sequence == WORD(last->second))
          run.inOrder = false;
        lastSequence[a.ssrc] = a.sequence;
        int64_t delay = tick - a.sentTick;
        if (run.played.empty() || delay < run.minDelay)
          run.minDelay = delay;
        if (run.played.empty() || delay > run.maxDelay)
          run.maxDelay = delay;
        delaySum += double(delay);
        run.delays.push_back(delay);
        run.played.push_back(a);
        asked = frame.GetTimestamp();
        readAt = tick + frameMs;
      } else {
        ++run.emptyReads;
        readAt = tick + 10;
      }
    }
    // Skip ahead to the next event.
    int64_t following = readAt;
    if (next < arrivals.size())
      following = std::min(following, arrivals[next].tick);
    tick = std::max(tick + 1, following);
  }
  if (!run.played.empty())
    run.meanDelay = delaySum / double(run.played.size());
  return run;
}

std::vector<Arrival> SteadyStream(int count, int64_t startTick, WORD firstSequence,
                                  DWORD firstTimestamp, DWORD ssrc, int64_t frameMs,
                                  unsigned unitsPerMs, double drift) {
  std::vector<Arrival> stream;
  for (int i = 0; i < count; ++i) {
    int64_t sent = startTick + int64_t(std::floor(double(i * frameMs) / (1 + drift)));
    stream.push_back({sent, sent, WORD(firstSequence + i),
                      DWORD(firstTimestamp + DWORD(i * frameMs) * unitsPerMs), ssrc});
  }
  return stream;
}

std::vector<Arrival> Jittered(std::vector<Arrival> stream, unsigned limit) {
  unsigned state = 12345;
  for (size_t i = 1; i < stream.size(); ++i) {
    state = state * 1103515245u + 12345u;
    stream[i].tick += (state >> 16) % (limit + 1);
  }
  return stream;
}

std::vector<Arrival> Without(std::vector<Arrival> stream, size_t from, size_t count) {
  stream.erase(stream.begin() + long(from), stream.begin() + long(from + count));
  return stream;
}

}  // namespace talvox::test
