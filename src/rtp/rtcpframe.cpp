#include "rtp/rtcpframe.h"

#include <algorithm>
#include <cstring>

RTP_ControlFrame::RTP_ControlFrame() = default;

// ---- building

PINDEX RTP_ControlFrame::StartPacket(unsigned type, unsigned count) {
  PINDEX start = PINDEX(data_.size());
  data_.push_back(BYTE((ProtocolVersion << 6) | (count & 0x1f)));
  data_.push_back(BYTE(type));
  data_.push_back(0);
  data_.push_back(0);
  return start;
}

void RTP_ControlFrame::EndPacket(PINDEX start) {
  while (data_.size() % 4 != 0)
    data_.push_back(0);
  size_t words = (data_.size() - size_t(start)) / 4 - 1;
  data_[size_t(start) + 2] = BYTE(words >> 8);
  data_[size_t(start) + 3] = BYTE(words);
}

void RTP_ControlFrame::PutDWORD(DWORD value) {
  data_.push_back(BYTE(value >> 24));
  data_.push_back(BYTE(value >> 16));
  data_.push_back(BYTE(value >> 8));
  data_.push_back(BYTE(value));
}

void RTP_ControlFrame::PutReport(const ReceiverReport& report) {
  PutDWORD(report.ssrc);
  // Cumulative loss saturates at the 24-bit limits (RFC 3550 6.4.1).
  int lost = std::clamp(report.totalLost, -0x800000, 0x7fffff);
  PutDWORD((DWORD(report.fractionLost) << 24) | (DWORD(lost) & 0xffffff));
  PutDWORD(report.highestSequence);
  PutDWORD(report.jitter);
  PutDWORD(report.lastSR);
  PutDWORD(report.delaySinceLastSR);
}

void RTP_ControlFrame::AddSenderReport(DWORD ssrc, const SenderInfo& info,
                                       const ReceiverReportArray& reports) {
  size_t count = std::min<size_t>(reports.size(), MaxReports);
  PINDEX start = StartPacket(e_SenderReport, unsigned(count));
  PutDWORD(ssrc);
  PutDWORD(info.ntpSeconds);
  PutDWORD(info.ntpFraction);
  PutDWORD(info.rtpTimestamp);
  PutDWORD(info.packetsSent);
  PutDWORD(info.octetsSent);
  for (size_t i = 0; i < count; ++i)
    PutReport(reports[i]);
  EndPacket(start);
}

void RTP_ControlFrame::AddReceiverReport(DWORD ssrc, const ReceiverReportArray& reports) {
  size_t count = std::min<size_t>(reports.size(), MaxReports);
  PINDEX start = StartPacket(e_ReceiverReport, unsigned(count));
  PutDWORD(ssrc);
  for (size_t i = 0; i < count; ++i)
    PutReport(reports[i]);
  EndPacket(start);
}

void RTP_ControlFrame::AddSourceDescription(const SourceDescriptionArray& chunks) {
  size_t count = std::min<size_t>(chunks.size(), 31);
  PINDEX start = StartPacket(e_SourceDescription, unsigned(count));
  for (size_t c = 0; c < count; ++c) {
    PutDWORD(chunks[c].ssrc);
    for (const auto& item : chunks[c].items) {
      if (item.type == e_END)
        continue;  // an END item would end the chunk early
      size_t length = std::min<size_t>(size_t(item.text.GetLength()), 255);
      data_.push_back(item.type);
      data_.push_back(BYTE(length));
      data_.insert(data_.end(), item.text.c_str(), item.text.c_str() + length);
    }
    // The item list ends with at least one zero octet and the chunk with whole words.
    do
      data_.push_back(0);
    while (data_.size() % 4 != 0);
  }
  EndPacket(start);
}

void RTP_ControlFrame::AddSourceDescription(DWORD ssrc, const PString& cname) {
  SourceDescription chunk;
  chunk.ssrc = ssrc;
  chunk.items.push_back({e_CNAME, cname});
  AddSourceDescription(SourceDescriptionArray{chunk});
}

void RTP_ControlFrame::AddGoodbye(const std::vector<DWORD>& sources, const PString& reason) {
  size_t count = std::min<size_t>(sources.size(), 31);
  PINDEX start = StartPacket(e_Goodbye, unsigned(count));
  for (size_t i = 0; i < count; ++i)
    PutDWORD(sources[i]);
  if (!reason.IsEmpty()) {
    size_t length = std::min<size_t>(size_t(reason.GetLength()), 255);
    data_.push_back(BYTE(length));
    data_.insert(data_.end(), reason.c_str(), reason.c_str() + length);
  }
  EndPacket(start);
}

// ---- walking

BOOL RTP_ControlFrame::SetPacketSize(PINDEX size) {
  current = -1;
  paddingSize = 0;
  if (size < CommonHeaderSize || size_t(size) > data_.size() || size % 4 != 0)
    return FALSE;
  const BYTE* p = data_.data();
  // RFC 3550 A.2: version 2, no padding and a report type in the first packet.
  if ((p[0] & 0xe0) != 0x80 || (p[1] != e_SenderReport && p[1] != e_ReceiverReport))
    return FALSE;
  PINDEX offset = 0;
  while (offset < size) {
    if (size - offset < CommonHeaderSize || (p[offset] >> 6) != ProtocolVersion)
      return FALSE;
    PINDEX length = 4 * (((p[offset + 2] << 8) | p[offset + 3]) + 1);
    if (length > size - offset)
      return FALSE;
    bool last = offset + length == size;
    if ((p[offset] & 0x20) != 0) {
      if (!last)
        return FALSE;
      PINDEX padding = p[size - 1];
      if (padding < 1 || padding > length - CommonHeaderSize)
        return FALSE;
      paddingSize = padding;
    }
    offset += length;
  }
  data_.resize(size_t(size));
  return TRUE;
}

BOOL RTP_ControlFrame::ReadNextPacket() {
  if (data_.size() < size_t(CommonHeaderSize))
    return FALSE;
  PINDEX next = 0;
  if (current >= 0)
    next = current + 4 * (((data_[size_t(current) + 2] << 8) | data_[size_t(current) + 3]) + 1);
  if (next + CommonHeaderSize > PINDEX(data_.size()))
    return FALSE;
  current = next;
  return TRUE;
}

unsigned RTP_ControlFrame::GetPayloadType() const {
  return current >= 0 ? data_[size_t(current) + 1] : 0;
}

unsigned RTP_ControlFrame::GetCount() const {
  return current >= 0 ? data_[size_t(current)] & 0x1f : 0;
}

const BYTE* RTP_ControlFrame::GetPayloadPtr() const {
  return current >= 0 ? data_.data() + current + CommonHeaderSize : nullptr;
}

PINDEX RTP_ControlFrame::GetPayloadSize() const {
  if (current < 0)
    return 0;
  PINDEX length = 4 * ((data_[size_t(current) + 2] << 8) | data_[size_t(current) + 3]);
  if (current + CommonHeaderSize + length > PINDEX(data_.size()))
    return 0;
  if (current + CommonHeaderSize + length == PINDEX(data_.size()) &&
      (data_[size_t(current)] & 0x20) != 0)
    length -= paddingSize;
  return length;
}

DWORD RTP_ControlFrame::GetDWORD(const BYTE* p) {
  return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

RTP_ControlFrame::ReceiverReport RTP_ControlFrame::GetReport(const BYTE* p) {
  ReceiverReport report;
  report.ssrc = GetDWORD(p);
  DWORD lost = GetDWORD(p + 4);
  report.fractionLost = BYTE(lost >> 24);
  report.totalLost = int(lost & 0xffffff);
  if (report.totalLost & 0x800000)
    report.totalLost -= 0x1000000;
  report.highestSequence = GetDWORD(p + 8);
  report.jitter = GetDWORD(p + 12);
  report.lastSR = GetDWORD(p + 16);
  report.delaySinceLastSR = GetDWORD(p + 20);
  return report;
}

BOOL RTP_ControlFrame::ParseSenderReport(DWORD& ssrc, SenderInfo& info,
                                         ReceiverReportArray& reports) const {
  const BYTE* p = GetPayloadPtr();
  PINDEX size = GetPayloadSize();
  unsigned count = GetCount();
  if (GetPayloadType() != e_SenderReport || size < 24 + 24 * PINDEX(count))
    return FALSE;
  ssrc = GetDWORD(p);
  info.ntpSeconds = GetDWORD(p + 4);
  info.ntpFraction = GetDWORD(p + 8);
  info.rtpTimestamp = GetDWORD(p + 12);
  info.packetsSent = GetDWORD(p + 16);
  info.octetsSent = GetDWORD(p + 20);
  reports.clear();
  for (unsigned i = 0; i < count; ++i)
    reports.push_back(GetReport(p + 24 + 24 * i));
  return TRUE;
}

BOOL RTP_ControlFrame::ParseReceiverReport(DWORD& ssrc, ReceiverReportArray& reports) const {
  const BYTE* p = GetPayloadPtr();
  PINDEX size = GetPayloadSize();
  unsigned count = GetCount();
  if (GetPayloadType() != e_ReceiverReport || size < 4 + 24 * PINDEX(count))
    return FALSE;
  ssrc = GetDWORD(p);
  reports.clear();
  for (unsigned i = 0; i < count; ++i)
    reports.push_back(GetReport(p + 4 + 24 * i));
  return TRUE;
}

BOOL RTP_ControlFrame::ParseSourceDescription(SourceDescriptionArray& chunks) const {
  if (GetPayloadType() != e_SourceDescription)
    return FALSE;
  const BYTE* p = GetPayloadPtr();
  PINDEX size = GetPayloadSize();
  chunks.clear();
  PINDEX offset = 0;
  for (unsigned c = 0; c < GetCount(); ++c) {
    if (size - offset < 8)  // a source and at least one word of items
      return FALSE;
    SourceDescription chunk;
    chunk.ssrc = GetDWORD(p + offset);
    PINDEX start = offset;
    offset += 4;
    for (;;) {
      if (offset >= size)
        return FALSE;
      BYTE type = p[offset];
      if (type == e_END)
        break;
      if (size - offset < 2 || size - offset - 2 < p[offset + 1])
        return FALSE;
      PINDEX length = p[offset + 1];
      chunk.items.push_back(
          {type, PString(std::string_view(reinterpret_cast<const char*>(p + offset + 2),
                                          size_t(length)))});
      offset += 2 + length;
    }
    // The zero octet that ended the list, then up to the next word of the chunk.
    offset += 1;
    offset += (4 - (offset - start) % 4) % 4;
    if (offset > size)
      return FALSE;
    chunks.push_back(std::move(chunk));
  }
  return TRUE;
}

BOOL RTP_ControlFrame::ParseGoodbye(std::vector<DWORD>& sources, PString& reason) const {
  if (GetPayloadType() != e_Goodbye)
    return FALSE;
  const BYTE* p = GetPayloadPtr();
  PINDEX size = GetPayloadSize();
  unsigned count = GetCount();
  if (size < 4 * PINDEX(count))
    return FALSE;
  sources.clear();
  for (unsigned i = 0; i < count; ++i)
    sources.push_back(GetDWORD(p + 4 * i));
  reason = PString();
  PINDEX offset = 4 * PINDEX(count);
  if (offset < size) {
    PINDEX length = p[offset];
    if (length > size - offset - 1)
      return FALSE;
    reason =
        PString(std::string_view(reinterpret_cast<const char*>(p + offset + 1), size_t(length)));
  }
  return TRUE;
}
