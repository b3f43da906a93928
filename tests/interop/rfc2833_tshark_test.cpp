// tshark as the independent reader of the telephone events we send: the packets of three queued
// tones, written to a pcap file, dissected with the event payload type we used, must carry the
// marker, timestamps, event codes, end bits, volume and durations we meant.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "codec/rfc2833.h"
#include "codec/support/rfc2833wire.h"
#include "support/manual_clock.h"
#include "support/pcap_writer.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// Not Wireshark's default of 101, so the dissector only finds the events if told the type.
constexpr int kEventType = 110;
constexpr WORD kPort = 40002;

struct Row {
  int marker;
  unsigned timestamp;
  int event, end, volume;
  unsigned duration;
  bool operator==(const Row& o) const {
    return marker == o.marker && timestamp == o.timestamp && event == o.event && end == o.end &&
           volume == o.volume && duration == o.duration;
  }
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << "M=" << r.marker << " TS=" << r.timestamp << " event=" << r.event
             << " end=" << r.end << " vol=" << r.volume << " dur=" << r.duration;
}

TEST(RFC2833Tshark, TheDissectorReadsTheEventsWeMeant) {
  talvox::test::TempDir dir("rfc2833-tshark");
  const std::string file = dir.Path() + "/events.pcap";
  std::vector<Row> expected;
  {
    talvox::test::ManualClock clock;
    OpalRFC2833Proto handler{PNotifier()};
    handler.SetPayloadType(RTP_DataFrame::PayloadTypes(kEventType));
    ASSERT_TRUE(handler.SendTone('1', 120));
    ASSERT_TRUE(handler.SendTone('#', 120));
    ASSERT_TRUE(handler.SendTone('D', 120));
    testaudio::Rfc2833Wire wire(handler, clock, 160000);

    talvox::test::PcapWriter pcap(file);
    ASSERT_TRUE(pcap.IsOpen());
    int frame = 0;
    for (const testaudio::SentPacket& p : wire.Next(45)) {
      const BYTE* bytes = p.frame.GetPointer();
      pcap.Add(1700000000000000 + 20000 * frame++, "127.0.0.1", 40000, "127.0.0.1", kPort,
               std::vector<uint8_t>(bytes, bytes + p.frame.GetPacketSize()));
    }
    ASSERT_TRUE(pcap.Close());

    // Per tone, 14 frames apart: a start, five continuations, three end packets.
    const int codes[] = {1, 11, 15};
    for (unsigned t = 0; t < 3; ++t) {
      const unsigned ts = 160000 + t * 14 * 160;
      expected.push_back({1, ts, codes[t], 0, 10, 0});
      for (unsigned c = 1; c <= 5; ++c)
        expected.push_back({0, ts, codes[t], 0, 10, 160 * c});
      for (int e = 0; e < 3; ++e)
        expected.push_back({0, ts, codes[t], 1, 10, 960});
    }
  }

  talvox::test::ProgramResult result =
      talvox::test::RunProgram({"tshark", "-r",
                                file,     "-n",
                                "-d",     "udp.port==" + std::to_string(kPort) + ",rtp",
                                "-d",     "rtp.pt==" + std::to_string(kEventType) + ",rtpevent",
                                "-Y",     "rtpevent",
                                "-T",     "fields",
                                "-E",     "separator=,",
                                "-e",     "rtp.marker",
                                "-e",     "rtp.timestamp",
                                "-e",     "rtpevent.event_id",
                                "-e",     "rtpevent.end_of_event",
                                "-e",     "rtpevent.volume",
                                "-e",     "rtpevent.duration"});
  ASSERT_TRUE(result.started) << "tshark (Debian package tshark) is needed: " << result.output;
  ASSERT_EQ(result.exitCode, 0) << result.output;

  std::vector<Row> dissected;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    Row r{};
    char sep;
    std::istringstream fields(line);
    if (fields >> r.marker >> sep >> r.timestamp >> sep >> r.event >> sep >> r.end >> sep >>
        r.volume >> sep >> r.duration)
      dissected.push_back(r);
  }
  EXPECT_EQ(dissected, expected) << result.output;
}

}  // namespace
