#include "rtp/rtpframe.h"

#include <cstring>
#include <iomanip>
#include <ostream>

RTP_DataFrame::RTP_DataFrame(PINDEX size)
    : PBYTEArray(MinHeaderSize + (size > 0 ? size : 0)), payloadSize(size > 0 ? size : 0) {
  data_[0] = ProtocolVersion << 6;
}

RTP_DataFrame::RTP_DataFrame(const BYTE* data, PINDEX size)
    : PBYTEArray(data, size), payloadSize(0) {
  // Until it is checked the frame must still hold a whole header, whatever came.
  if (data_.size() < size_t(MinHeaderSize))
    data_.resize(MinHeaderSize);
}

void RTP_DataFrame::SetReceived(const BYTE* data, PINDEX size) {
  if (data != nullptr && size > 0)
    data_.assign(data, data + size);
  else
    data_.clear();
  if (data_.size() < size_t(MinHeaderSize))
    data_.resize(MinHeaderSize);
  payloadSize = 0;
  paddingSize = 0;
}

DWORD RTP_DataFrame::GetDWORD(PINDEX offset) const {
  const BYTE* p = data_.data() + offset;
  return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

void RTP_DataFrame::PutDWORD(PINDEX offset, DWORD value) {
  BYTE* p = data_.data() + offset;
  p[0] = BYTE(value >> 24);
  p[1] = BYTE(value >> 16);
  p[2] = BYTE(value >> 8);
  p[3] = BYTE(value);
}

void RTP_DataFrame::SetMarker(BOOL marker) {
  data_[1] = BYTE(marker ? data_[1] | 0x80 : data_[1] & 0x7f);
}

void RTP_DataFrame::SetPayloadType(PayloadTypes type) {
  if (!PAssert(unsigned(type) <= MaxPayloadType, PInvalidParameter))
    return;
  data_[1] = BYTE((data_[1] & 0x80) | unsigned(type));
}

void RTP_DataFrame::SetSequenceNumber(WORD n) {
  data_[2] = BYTE(n >> 8);
  data_[3] = BYTE(n);
}

DWORD RTP_DataFrame::GetContribSource(PINDEX idx) const {
  if (idx < 0 || idx >= GetContribSrcCount())
    return 0;
  return GetDWORD(MinHeaderSize + 4 * idx);
}

BOOL RTP_DataFrame::SetContribSource(PINDEX idx, DWORD src) {
  PINDEX count = GetContribSrcCount();
  if (idx < 0 || idx > count || idx >= MaxContribSources)
    return FALSE;
  if (idx == count) {
    // The extension (if any) follows the sources: it moves with the payload.
    PINDEX tail = PINDEX(data_.size()) - (MinHeaderSize + 4 * count);
    data_.resize(data_.size() + 4);
    std::memmove(data_.data() + MinHeaderSize + 4 * (count + 1),
                 data_.data() + MinHeaderSize + 4 * count, size_t(tail));
    data_[0] = BYTE((data_[0] & 0xf0) | (count + 1));
  }
  PutDWORD(MinHeaderSize + 4 * idx, src);
  return TRUE;
}

int RTP_DataFrame::GetExtensionType() const {
  if (!GetExtension())
    return -1;
  PINDEX at = MinHeaderSize + 4 * GetContribSrcCount();
  return (data_[size_t(at)] << 8) | data_[size_t(at) + 1];
}

PINDEX RTP_DataFrame::GetExtensionSizeDWORDs() const {
  if (!GetExtension())
    return 0;
  PINDEX at = MinHeaderSize + 4 * GetContribSrcCount() + 2;
  return (data_[size_t(at)] << 8) | data_[size_t(at) + 1];
}

void RTP_DataFrame::SetExtensionType(WORD type) {
  if (!GetExtension()) {
    PINDEX at = MinHeaderSize + 4 * GetContribSrcCount();
    ResizeHeader(at + 4);
    data_[0] |= 0x10;
    data_[size_t(at) + 2] = data_[size_t(at) + 3] = 0;
  }
  PINDEX at = MinHeaderSize + 4 * GetContribSrcCount();
  data_[size_t(at)] = BYTE(type >> 8);
  data_[size_t(at) + 1] = BYTE(type);
}

BOOL RTP_DataFrame::SetExtensionSizeDWORDs(PINDEX words) {
  if (words < 0 || words > 0xffff)
    return FALSE;
  if (!GetExtension())
    SetExtensionType(0);
  PINDEX at = MinHeaderSize + 4 * GetContribSrcCount();
  ResizeHeader(at + 4 + 4 * words);
  data_[size_t(at) + 2] = BYTE(words >> 8);
  data_[size_t(at) + 3] = BYTE(words);
  return TRUE;
}

BYTE* RTP_DataFrame::GetExtensionPtr() {
  if (!GetExtension())
    return nullptr;
  return data_.data() + MinHeaderSize + 4 * GetContribSrcCount() + 4;
}

void RTP_DataFrame::RemoveExtension() {
  if (!GetExtension())
    return;
  ResizeHeader(MinHeaderSize + 4 * GetContribSrcCount());
  data_[0] &= BYTE(~0x10);
}

PINDEX RTP_DataFrame::GetHeaderSize() const {
  PINDEX size = MinHeaderSize + 4 * GetContribSrcCount();
  if (GetExtension())
    size += 4 + 4 * GetExtensionSizeDWORDs();
  return size;
}

void RTP_DataFrame::ResizeHeader(PINDEX newHeaderSize) {
  PINDEX oldHeaderSize = GetHeaderSize();
  if (newHeaderSize == oldHeaderSize)
    return;
  PINDEX tail = payloadSize + paddingSize;
  if (newHeaderSize > oldHeaderSize) {
    data_.resize(size_t(newHeaderSize + tail));
    std::memmove(data_.data() + newHeaderSize, data_.data() + oldHeaderSize, size_t(tail));
    std::memset(data_.data() + oldHeaderSize, 0, size_t(newHeaderSize - oldHeaderSize));
  } else {
    std::memmove(data_.data() + newHeaderSize, data_.data() + oldHeaderSize, size_t(tail));
    data_.resize(size_t(newHeaderSize + tail));
  }
}

void RTP_DataFrame::WritePadding() {
  PINDEX at = GetHeaderSize() + payloadSize;
  data_.resize(size_t(at + paddingSize));
  if (paddingSize == 0) {
    data_[0] &= BYTE(~0x20);
    return;
  }
  std::memset(data_.data() + at, 0, size_t(paddingSize));
  data_[size_t(at + paddingSize - 1)] = BYTE(paddingSize);
  data_[0] |= 0x20;
}

BOOL RTP_DataFrame::SetPaddingSize(PINDEX size) {
  if (size < 0 || size > MaxPaddingSize)
    return FALSE;
  paddingSize = size;
  WritePadding();
  return TRUE;
}

BOOL RTP_DataFrame::SetPayloadSize(PINDEX size) {
  if (size < 0)
    return FALSE;
  PINDEX header = GetHeaderSize();
  data_.resize(size_t(header + payloadSize));  // padding goes, the payload stays
  data_.resize(size_t(header + size), 0);
  payloadSize = size;
  WritePadding();
  return TRUE;
}

BOOL RTP_DataFrame::SetPacketSize(PINDEX size) {
  if (size < MinHeaderSize || size_t(size) > data_.size())
    return FALSE;
  if (GetVersion() != ProtocolVersion)
    return FALSE;
  PINDEX header = MinHeaderSize + 4 * GetContribSrcCount();
  if (header > size)
    return FALSE;
  if (GetExtension()) {
    if (header + 4 > size)
      return FALSE;
    header += 4 + 4 * ((data_[size_t(header) + 2] << 8) | data_[size_t(header) + 3]);
    if (header > size)
      return FALSE;
  }
  PINDEX padding = 0;
  if (GetPadding()) {
    padding = data_[size_t(size) - 1];
    if (padding < 1 || padding > size - header)
      return FALSE;
  }
  data_.resize(size_t(size));
  paddingSize = padding;
  payloadSize = size - header - padding;
  return TRUE;
}

void RTP_DataFrame::PrintOn(std::ostream& strm) const {
  std::ios_base::fmtflags flags = strm.flags();
  char fill = strm.fill();
  strm << "RTP V=" << GetVersion() << " M=" << (GetMarker() ? 1 : 0)
       << " PT=" << unsigned(GetPayloadType()) << " SN=" << GetSequenceNumber()
       << " TS=" << GetTimestamp() << " SSRC=0x" << std::hex << std::setw(8) << std::setfill('0')
       << GetSyncSource();
  strm.flags(flags);
  strm.fill(fill);
  strm << " CC=" << GetContribSrcCount() << " X=" << (GetExtension() ? 1 : 0)
       << " P=" << (GetPadding() ? 1 : 0) << " payload=" << payloadSize;
}
