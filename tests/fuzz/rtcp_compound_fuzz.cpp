// RTCP compounds from anyone: the A.2 checks and the walk stay within the bytes received, and a
// valid compound of reports, descriptions and goodbyes built again from what it says reads back
// the same (and builds the same bytes a second time).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/rtcpframe.h"

namespace {

struct Packet {
  unsigned type = 0;
  DWORD ssrc = 0;
  RTP_ControlFrame::SenderInfo info;
  RTP_ControlFrame::ReceiverReportArray reports;
  RTP_ControlFrame::SourceDescriptionArray chunks;
  std::vector<DWORD> sources;
  PString reason;
  bool operator==(const Packet&) const = default;
};

// The packets of a checked compound; false when one is of another type or does not parse.
bool Parse(RTP_ControlFrame& frame, std::vector<Packet>& packets) {
  packets.clear();
  frame.RewindPackets();
  while (frame.ReadNextPacket()) {
    Packet p;
    p.type = frame.GetPayloadType();
    bool ok = false;
    switch (p.type) {
      case RTP_ControlFrame::e_SenderReport:
        ok = frame.ParseSenderReport(p.ssrc, p.info, p.reports);
        break;
      case RTP_ControlFrame::e_ReceiverReport:
        ok = frame.ParseReceiverReport(p.ssrc, p.reports);
        break;
      case RTP_ControlFrame::e_SourceDescription:
        ok = frame.ParseSourceDescription(p.chunks);
        break;
      case RTP_ControlFrame::e_Goodbye: ok = frame.ParseGoodbye(p.sources, p.reason); break;
      default: break;
    }
    if (frame.GetPayloadSize() < 0 || (frame.GetPayloadSize() > 0 && !frame.GetPayloadPtr()))
      std::abort();
    if (!ok)
      return false;
    packets.push_back(p);
  }
  return true;
}

RTP_ControlFrame Build(const std::vector<Packet>& packets) {
  RTP_ControlFrame frame;
  for (const Packet& p : packets) {
    switch (p.type) {
      case RTP_ControlFrame::e_SenderReport:
        frame.AddSenderReport(p.ssrc, p.info, p.reports);
        break;
      case RTP_ControlFrame::e_ReceiverReport: frame.AddReceiverReport(p.ssrc, p.reports); break;
      case RTP_ControlFrame::e_SourceDescription: frame.AddSourceDescription(p.chunks); break;
      case RTP_ControlFrame::e_Goodbye: frame.AddGoodbye(p.sources, p.reason); break;
    }
  }
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192)
    return 0;
  RTP_ControlFrame frame;
  frame.SetSize(PINDEX(size));
  if (size > 0)
    std::memcpy(frame.GetPointer(), data, size);
  if (!frame.SetPacketSize(PINDEX(size)))
    return 0;

  std::vector<Packet> packets;
  if (!Parse(frame, packets))
    return 0;

  RTP_ControlFrame rebuilt = Build(packets);
  std::vector<Packet> again;
  if (!rebuilt.SetPacketSize(rebuilt.GetCompoundSize()) || !Parse(rebuilt, again) ||
      again != packets)
    std::abort();
  RTP_ControlFrame twice = Build(again);
  if (twice.GetCompoundSize() != rebuilt.GetCompoundSize() ||
      std::memcmp(twice.GetPointer(), rebuilt.GetPointer(), size_t(twice.GetCompoundSize())) != 0)
    std::abort();
  return 0;
}
