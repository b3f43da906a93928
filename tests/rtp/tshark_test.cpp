// tshark as the referee: what a session sends, and the arrivals of a jittery stream, written to
// pcap files and read back by Wireshark's dissectors and RTP stream analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/support/jitter_sim.h"
#include "rtp/support/rtp_peer.h"
#include "support/pcap_writer.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using talvox::test::PcapWriter;
using talvox::test::ProgramResult;
using talvox::test::RunProgram;
using talvox::test::UdpPeer;
using talvox::test::WaitUntil;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    parts.push_back(part);
  if (!text.empty() && text.back() == separator)
    parts.push_back("");
  return parts;
}

// The lines that hold `mark` (field lines hold their separator).
std::vector<std::string> Lines(const std::string& text, const std::string& mark) {
  std::vector<std::string> lines;
  for (const auto& line : Split(text, '\n'))
    if (line.find(mark) != std::string::npos)
      lines.push_back(line);
  return lines;
}

// tshark on the file with RTP and RTCP on the given ports: what it printed. A missing tshark
// fails. (Run as root it also says so, on a line of its own.)
std::string Tshark(const std::string& file, WORD rtpPort, WORD rtcpPort,
                   const std::vector<std::string>& more) {
  std::vector<std::string> argv = {"tshark", "-r", file, "-n"};
  argv.push_back("-d");
  argv.push_back("udp.port==" + std::to_string(rtpPort) + ",rtp");
  if (rtcpPort != 0) {
    argv.push_back("-d");
    argv.push_back("udp.port==" + std::to_string(rtcpPort) + ",rtcp");
  }
  argv.insert(argv.end(), more.begin(), more.end());
  ProgramResult result = RunProgram(argv);
  EXPECT_TRUE(result.started) << "tshark (Debian package tshark) is needed: " << result.output;
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

// Wireshark's expert levels: a warning and above is a complaint about the packet.
const long kExpertWarning = 0x00600000;

TEST(RTPTshark, WhatASessionSendsDecodesAsItMeant) {
  talvox::test::TempDir dir("rtp-tshark");
  UdpPeer data, control;
  ASSERT_TRUE(data.IsOpen() && control.IsOpen());
  auto session = talvox::test::OpenLoopbackSession();
  ASSERT_TRUE(session);
  const PIPSocket::Address local(127, 0, 0, 1);
  session->SetRemoteSocketInfo(local, data.GetPort(), TRUE);
  session->SetRemoteSocketInfo(local, control.GetPort(), FALSE);
  session->SetReportInterval(PTimeInterval(40));

  const unsigned frames = 60;
  for (unsigned i = 0; i < frames; ++i) {
    RTP_DataFrame frame = talvox::test::MakeFrame(i, i * 160);
    frame.SetMarker(i == 0);
    ASSERT_TRUE(session->WriteData(frame));
    if (i % 10 == 9) {  // reports go out while the stream runs
      ASSERT_TRUE(control.WaitFor(control.Count() + 1));
    }
  }
  ASSERT_TRUE(data.WaitFor(frames));
  size_t reportsBefore = control.Count();
  session->Close(TRUE);
  session->Close(FALSE);  // the BYE
  ASSERT_TRUE(control.WaitFor(reportsBefore + 1));

  // Everything as it arrived, in time order (data first within a millisecond).
  struct Captured {
    int64_t tick;
    bool rtcp;
    std::vector<BYTE> bytes;
  };
  std::vector<Captured> captured;
  for (const auto& d : data.Received())
    captured.push_back({d.tick, false, d.bytes});
  for (const auto& d : control.Received())
    captured.push_back({d.tick, true, d.bytes});
  std::stable_sort(captured.begin(), captured.end(),
                   [](const Captured& a, const Captured& b) { return a.tick < b.tick; });
  std::string file = dir.File("sent.pcap");
  PcapWriter pcap(file);
  ASSERT_TRUE(pcap.IsOpen());
  for (const auto& c : captured)
    pcap.Add(c.tick * 1000, "127.0.0.1",
             c.rtcp ? session->GetLocalControlPort() : session->GetLocalDataPort(), "127.0.0.1",
             c.rtcp ? control.GetPort() : data.GetPort(), c.bytes);
  ASSERT_TRUE(pcap.Close());

  std::string fields =
      Tshark(file, data.GetPort(), control.GetPort(), {"-T", "fields",
                                                       "-E", "separator=|",
                                                       "-e", "rtp.seq",
                                                       "-e", "rtp.timestamp",
                                                       "-e", "rtp.ssrc",
                                                       "-e", "rtp.p_type",
                                                       "-e", "rtp.marker",
                                                       "-e", "rtcp.pt",
                                                       "-e", "rtcp.senderssrc",
                                                       "-e", "rtcp.sender.packetcount",
                                                       "-e", "rtcp.sender.octetcount",
                                                       "-e", "rtcp.sdes.type",
                                                       "-e", "rtcp.sdes.text",
                                                       "-e", "_ws.malformed",
                                                       "-e", "_ws.expert.severity"});
  std::vector<std::string> lines = Lines(fields, "|");
  ASSERT_EQ(lines.size(), captured.size());

  char ssrc[16];
  std::snprintf(ssrc, sizeof ssrc, "0x%08x", unsigned(session->GetSyncSourceOut()));
  unsigned rtpSeen = 0, compounds = 0;
  long firstSequence = -1, firstTimestamp = -1;
  long lastCount = 0;
  for (const auto& line : lines) {
    std::vector<std::string> f = Split(line, '|');
    ASSERT_EQ(f.size(), 13u) << line;
    EXPECT_EQ(f[11], "") << "malformed: " << line;
    for (const auto& severity : Split(f[12], ','))
      EXPECT_LT(std::stol(severity), kExpertWarning) << line;
    if (!f[0].empty()) {  // RTP
      long sequence = std::stol(f[0]), timestamp = std::stol(f[1]);
      if (firstSequence < 0) {
        firstSequence = sequence;
        firstTimestamp = timestamp;
      }
      EXPECT_EQ(sequence, (firstSequence + long(rtpSeen)) % 65536) << line;
      EXPECT_EQ((timestamp - firstTimestamp + (1l << 32)) % (1l << 32), long(rtpSeen) * 160)
          << line;
      EXPECT_EQ(f[2], ssrc) << line;
      EXPECT_EQ(f[3], "0") << line;
      EXPECT_EQ(f[4], rtpSeen == 0 ? "1" : "0") << line;
      ++rtpSeen;
      continue;
    }
    ++compounds;
    std::vector<std::string> types = Split(f[5], ',');
    ASSERT_FALSE(types.empty()) << line;
    EXPECT_TRUE(types[0] == "200" || types[0] == "201") << line;
    EXPECT_NE(std::find(types.begin(), types.end(), "202"), types.end()) << "CNAME in " << line;
    EXPECT_NE(f[10].find(RTP_Session::GetCanonicalName().c_str()), std::string::npos) << line;
    EXPECT_EQ(f[6], ssrc) << line;
    if (types[0] == "200") {
      long count = std::stol(f[7]);
      EXPECT_GE(count, lastCount) << line;
      EXPECT_LE(count, long(frames)) << line;
      EXPECT_EQ(std::stol(f[8]), count * 160) << line;
      lastCount = count;
    }
    bool bye = std::find(types.begin(), types.end(), "203") != types.end();
    EXPECT_EQ(bye, compounds == control.Count()) << "only the last compound says BYE: " << line;
  }
  EXPECT_EQ(rtpSeen, frames);
  EXPECT_EQ(lastCount, long(frames)) << "the report with the BYE counts every packet";
  EXPECT_GE(compounds, 3u);
}

TEST(RTPTshark, LossAndJitterOfAJitteryStreamAgreeWithWireshark) {
  talvox::test::TempDir dir("rtp-tshark");
  talvox::test::ManualClock clock;
  // The jitter table's stream: 0-40 ms of jitter (reordering now and then), 5 packets lost.
  std::vector<talvox::test::Arrival> arrivals =
      talvox::test::Without(talvox::test::Jittered(talvox::test::SteadyStream(500), 40), 250, 5);
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const auto& a, const auto& b) { return a.tick < b.tick; });

  const PIPSocket::Address peer(127, 0, 0, 2);
  const WORD peerPort = 50000, ourPort = 40000;
  RTP_UDP session(1);
  session.SetRemoteSocketInfo(peer, peerPort, TRUE);
  std::string file = dir.File("arrivals.pcap");
  PcapWriter pcap(file);
  ASSERT_TRUE(pcap.IsOpen());
  int64_t now = 0;
  for (const auto& a : arrivals) {
    clock.Advance(a.tick - now);
    now = a.tick;
    std::vector<BYTE> packet = talvox::test::RtpPacket(a.ssrc, a.sequence, a.timestamp);
    session.OnReceivedDatagram(FALSE, packet.data(), PINDEX(packet.size()), peer, peerPort);
    pcap.Add(a.tick * 1000, "127.0.0.2", peerPort, "127.0.0.1", ourPort, packet);
  }
  ASSERT_TRUE(pcap.Close());
  ASSERT_EQ(session.GetPacketsReceived(), 495u);

  // No expert complaints (malformed packets are errors), then the stream:
  // "Src IP addr Port Dest IP addr Port SSRC Payload Pkts Lost Min Delta(ms) Mean Delta(ms)
  //  Max Delta(ms) Min Jitter(ms) Mean Jitter(ms) Max Jitter(ms) Problems?"
  std::string streams = Tshark(file, ourPort, 0, {"-q", "-z", "expert,warn", "-z", "rtp,streams"});
  EXPECT_EQ(streams.find("Errors ("), std::string::npos) << streams;
  EXPECT_EQ(streams.find("Warns ("), std::string::npos) << streams;
  std::vector<std::string> words;
  for (const auto& line : Lines(streams, "127.0.0.2")) {
    std::istringstream in(line);
    for (std::string w; in >> w;)
      words.push_back(w);
  }
  ASSERT_GE(words.size(), 16u) << streams;
  // Start and end times come first; the figures follow the payload name.
  auto payload = std::find(words.begin(), words.end(), "g711U");
  ASSERT_NE(payload, words.end()) << streams;
  long packets = std::stol(*(payload + 1));
  long lost = std::stol(*(payload + 2));
  double maxJitter = std::stod(*(payload + 9));
  EXPECT_EQ(packets, 495);
  EXPECT_EQ(lost, long(session.GetPacketsLost()));
  EXPECT_EQ(lost, 5);
  EXPECT_NEAR(maxJitter, session.GetMaxJitterUnits() / 8, 0.01) << streams;
}

}  // namespace
