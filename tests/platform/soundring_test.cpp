// The ring memory every sound back end shares: regions locked as one or two pieces, what the
// device takes and gives at its cursor, and the notifications it passes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/soundring.h"

namespace {

// A ring whose device side the test drives.
class TestRing : public soundring::MemoryRing {
public:
  TestRing(soundring::Direction dir, unsigned bytes)
      : MemoryRing(dir, soundring::Format{}, bytes, 160) {}
  int Play() override { return soundring::Ok; }
  int Stop() override { return soundring::Ok; }
  int GetStatus(unsigned* status) override {
    *status = soundring::StatusPlaying;
    return soundring::Ok;
  }
  int Restore() override { return soundring::Ok; }
  using MemoryRing::Consume;
  using MemoryRing::Produce;
};

// Writes `bytes` of value v at offset through a lock; answers the piece sizes.
std::pair<unsigned, unsigned> Put(soundring::Ring& ring, unsigned offset, unsigned bytes,
                                  uint8_t v) {
  void *p1, *p2;
  unsigned n1, n2;
  EXPECT_EQ(ring.Lock(offset, bytes, &p1, &n1, &p2, &n2), soundring::Ok);
  std::memset(p1, v, n1);
  if (n2 > 0)
    std::memset(p2, v, n2);
  EXPECT_EQ(ring.Unlock(p1, n1, p2, n2), soundring::Ok);
  return {n1, n2};
}

TEST(MemoryRing, RegionsWrapIntoTwoPiecesOnlyWhenTheyCrossTheEnd) {
  struct Row {
    unsigned offset, bytes, first, second;
  } rows[] = {
      {0, 320, 320, 0},
      {2240, 320, 320, 0},    // ends exactly at the end: one piece
      {2400, 320, 160, 160},  // crosses it: the rest at the start
      {2558, 2560, 2, 2558},  // the whole ring from its last sample
  };
  for (const Row& row : rows) {
    TestRing ring(soundring::Player, 2560);
    EXPECT_EQ(Put(ring, row.offset, row.bytes, 7), std::make_pair(row.first, row.second))
        << row.offset << "+" << row.bytes;
  }
}

TEST(MemoryRing, LocksOutOfRangeOrTwiceAreRefused) {
  TestRing ring(soundring::Player, 2560);
  void *p1, *p2;
  unsigned n1, n2;
  EXPECT_EQ(ring.Lock(2560, 10, &p1, &n1, &p2, &n2), soundring::InvalidCall);
  EXPECT_EQ(ring.Lock(0, 2561, &p1, &n1, &p2, &n2), soundring::InvalidCall);
  EXPECT_EQ(ring.Lock(0, 0, &p1, &n1, &p2, &n2), soundring::InvalidCall);
  ASSERT_EQ(ring.Lock(0, 320, &p1, &n1, &p2, &n2), soundring::Ok);
  void *q1, *q2;
  EXPECT_EQ(ring.Lock(320, 320, &q1, &n1, &q2, &n2), soundring::InvalidCall);
  EXPECT_EQ(ring.Unlock(p1, 400, p2, 0), soundring::InvalidCall);  // more than was locked
  EXPECT_EQ(ring.Unlock(p1, 320, p2, 0), soundring::Ok);
  EXPECT_EQ(ring.Unlock(p1, 320, p2, 0), soundring::InvalidCall);  // not locked any more
}

TEST(MemoryRing, PlayerTakesWhatWasWrittenAndReportsTheOffsetsPassed) {
  TestRing ring(soundring::Player, 2560);
  std::vector<int> passed;
  ASSERT_EQ(ring.SetNotificationPositions({318, 638, 2558}, [&](int i) { passed.push_back(i); }),
            soundring::Ok);
  Put(ring, 2400, 320, 9);  // 160 at the end, 160 at the start
  ASSERT_EQ(ring.SetCurrentPosition(2400), soundring::Ok);
  unsigned play, write;
  ring.GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, 2400u);
  EXPECT_EQ(write, 0u);  // one device block ahead, wrapped
  std::vector<uint8_t> out(320);
  ring.Consume(out.data(), 320);
  EXPECT_EQ(out, std::vector<uint8_t>(320, 9));
  EXPECT_EQ(passed, std::vector<int>({2}));  // 2558 passed, 318 not yet reached
  ring.Consume(out.data(), 160);
  EXPECT_EQ(passed, std::vector<int>({2, 0}));
  ring.GetCurrentPosition(&play, &write);
  EXPECT_EQ(play, 320u);
}

TEST(MemoryRing, RecorderKeepsWhatTheDeviceGave) {
  TestRing ring(soundring::Recorder, 1600);
  std::vector<uint8_t> in(320);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = uint8_t(i);
  for (int i = 0; i < 5; ++i)
    ring.Produce(in.data(), 320);
  ring.Produce(in.data(), 160);  // the first 160 bytes again, over the oldest
  unsigned capture, read;
  ring.GetCurrentPosition(&capture, &read);
  EXPECT_EQ(capture, 160u);
  EXPECT_EQ(read, 160u);
  void *p1, *p2;
  unsigned n1, n2;
  ASSERT_EQ(ring.Lock(1440, 320, &p1, &n1, &p2, &n2), soundring::Ok);
  ASSERT_EQ(n1, 160u);
  EXPECT_EQ(std::memcmp(p1, in.data() + 160, 160), 0);
  EXPECT_EQ(std::memcmp(p2, in.data(), 160), 0);
  ring.Unlock(p1, n1, p2, n2);
  EXPECT_EQ(ring.SetNotificationPositions({0}, [](int) {}), soundring::InvalidCall);
}

}  // namespace
