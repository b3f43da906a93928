// The sound-card stream's buffer sizing for each frame size, direction and channel count, also
// when the size is set again; formats and devices it refuses; and the remote party the window
// shows for a call.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/myopalcall.h"
#include "engine/mypcssendpoint.h"
#include "opal/mediafmts.h"
#include "ptlib/sound.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::TraceCapture;

// A device that reports a format of the test's choosing and keeps the buffers it is given.
class BufferChannel : public PSoundChannel {
  PCLASSINFO(BufferChannel, PSoundChannel);

public:
  BufferChannel(unsigned channels, unsigned bits, unsigned rate = 8000)
      : channels_(channels), bits_(bits), rate_(rate) {}
  unsigned GetChannels() const override { return channels_; }
  unsigned GetSampleSize() const override { return bits_; }
  unsigned GetSampleRate() const override { return rate_; }
  BOOL SetBuffers(PINDEX size, PINDEX count) override {
    size_ = size;
    count_ = count;
    ++calls_;
    return TRUE;
  }
  PINDEX size_ = 0, count_ = 0;
  int calls_ = 0;

private:
  unsigned channels_, bits_, rate_;
};

struct SizeRow {
  PINDEX dataSize;
  unsigned channels;
  BOOL isSource;
  PINDEX buffer;
  PINDEX count;
};

class DataSizeTest : public ::testing::TestWithParam<SizeRow> {};

TEST_P(DataSizeTest, BuffersHoldAbout30MsAndTheCountComesFromTheDepth) {
  const SizeRow row = GetParam();
  auto* channel = new BufferChannel(row.channels, 16);
  PSafePtr<BufferChannel> held(channel);
  MyAudioMediaStream stream(GetOpalPCM16(), 1, row.isSource, 3, channel, TRUE);
  // The patch sets a size again when the formats change: the answer stays the same.
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(stream.SetDataSize(row.dataSize));
    EXPECT_EQ(channel->size_, row.buffer) << "call " << call;
    EXPECT_EQ(channel->count_, row.count) << "call " << call;
    EXPECT_EQ(stream.GetDataSize(), row.dataSize);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DataSizeTest,
    ::testing::Values(SizeRow{80, 1, TRUE, 80, 3},     // 5 ms: left alone
                      SizeRow{80, 1, FALSE, 80, 6},    // the speaker always gets twice the depth
                      SizeRow{144, 1, TRUE, 144, 3},   // 9 ms: left alone
                      SizeRow{160, 1, TRUE, 480, 3},   // 10 ms: scaled to 30 ms
                      SizeRow{170, 1, TRUE, 508, 3},   // 10.6 ms counts as 10: 510 down to 508
                      SizeRow{320, 1, FALSE, 480, 6},  // 20 ms
                      SizeRow{480, 1, TRUE, 480, 3},   // 30 ms
                      SizeRow{320, 2, TRUE, 960, 3},   // stereo: 10 ms
                      SizeRow{340, 2, FALSE, 1016, 6}  // stereo: a multiple of 8 bytes
                      ));

TEST(DataSizeRefused, FormatWithoutClockOrDeviceWithoutSamplesIsRefused) {
  const OpalMediaFormat noClock("Test-No-Clock", 1, RTP_DataFrame::PayloadTypes(96), "noclock",
                                FALSE, 64000, 160, 80, 0);
  struct Row {
    const OpalMediaFormat* format;
    unsigned channels;
    unsigned bits;
  } rows[] = {
      {&noClock, 1, 16},
      {&GetOpalPCM16(), 0, 16},
      {&GetOpalPCM16(), 1, 4},
  };
  for (const Row& row : rows) {
    auto* channel = new BufferChannel(row.channels, row.bits);
    PSafePtr<BufferChannel> held(channel);
    MyAudioMediaStream stream(*row.format, 1, FALSE, 3, channel, TRUE);
    TraceCapture trace(2);
    EXPECT_FALSE(stream.SetDataSize(160));
    EXPECT_EQ(channel->calls_, 0);
    EXPECT_TRUE(trace.Contains("refused")) << trace.Text();
  }
}

TEST(DataSizeRefused, SizeOfNothingIsRefused) {
  auto* channel = new BufferChannel(1, 16);
  PSafePtr<BufferChannel> held(channel);
  MyAudioMediaStream stream(GetOpalPCM16(), 1, TRUE, 3, channel, TRUE);
  EXPECT_FALSE(stream.SetDataSize(0));
  EXPECT_EQ(channel->calls_, 0);
}

// ---------------------------------------------------------------------------------------------
// The remote party shown

TEST(RemoteParty, NameAndNumberAsTheWindowShowsThem) {
  struct Row {
    const char* party;
    const char* callbackURL;
    const char* transport;
    const char* shown;
  } rows[] = {
      {"", "sip:1234@provider.example:5060", "", "1234"},
      {"Nora", "sip:5678@provider.example", "", "Nora (5678)"},
      {"sip:5678@provider.example", "sip:5678@provider.example", "", "5678"},
      {"", "", "udp$10.0.0.5:5060", "10.0.0.5"},
      {"SIP:Nora@x", "sip:5678@y", "", "SIP:Nora (5678)"},  // only "sip:" goes
      {"Nora", "", "", "Nora ()"},
      {"", "", "", ""},
      {"Ann", "5678", "udp$10.0.0.5:5060", "Ann (5678)"},  // the URL first
  };
  for (const Row& row : rows)
    EXPECT_EQ(MyOpalCall::FormatRemoteParty(row.party, row.callbackURL, row.transport), row.shown)
        << row.party << " | " << row.callbackURL << " | " << row.transport;
}

}  // namespace
