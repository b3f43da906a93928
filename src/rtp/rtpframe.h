// RTP data packets (RFC 3550 section 5.1): the fixed header, the contributing sources, one
// header extension, the payload and padding, held in one buffer in wire order.
//
// A frame made here always holds a whole header; a frame read from the network becomes usable
// only after SetPacketSize has checked the datagram (RFC 3550 A.1), so no accessor ever reads
// outside the bytes received.
#pragma once

#include <iosfwd>
#include <utility>
#include <vector>

#include "ptlib/contain.h"

class RTP_DataFrame : public PBYTEArray {
  PCLASSINFO(RTP_DataFrame, PBYTEArray);

public:
  enum { ProtocolVersion = 2, MinHeaderSize = 12, MaxContribSources = 15, MaxPaddingSize = 255 };

  // The static audio payload types of RFC 3551 (table 4) by their RFC names, and the limits of
  // the 7-bit field. 128 marks "no payload type" and never goes out.
  enum PayloadTypes {
    PCMU = 0,
    G726_32 = 2,  // RFC 1890's G721, later G726-32; reserved by RFC 3551, still used by peers
    GSM = 3,
    G723 = 4,
    DVI4_8k = 5,
    DVI4_16k = 6,
    LPC = 7,
    PCMA = 8,
    G722 = 9,
    L16_Stereo = 10,
    L16_Mono = 11,
    QCELP = 12,
    CN = 13,
    MPA = 14,
    G728 = 15,
    DVI4_11k = 16,
    DVI4_22k = 17,
    G729 = 18,
    DynamicBase = 96,
    MaxPayloadType = 127,
    IllegalPayloadType = 128
  };

  // A frame of version 2 with a 12-byte header, everything else 0, and this many payload bytes
  // (zeros).
  explicit RTP_DataFrame(PINDEX payloadSize = 2048);
  // The bytes of a received datagram as they are; SetPacketSize(size) checks them before use.
  RTP_DataFrame(const BYTE* data, PINDEX size);
  // The same in place of what the frame held, in the buffer it has where they fit.
  void SetReceived(const BYTE* data, PINDEX size);

  unsigned GetVersion() const { return data_[0] >> 6; }

  BOOL GetMarker() const { return (data_[1] & 0x80) != 0; }
  void SetMarker(BOOL marker);

  PayloadTypes GetPayloadType() const { return PayloadTypes(data_[1] & 0x7f); }
  // A value above 127 is refused with an assertion; the field stays as it was.
  void SetPayloadType(PayloadTypes type);

  WORD GetSequenceNumber() const { return WORD((data_[2] << 8) | data_[3]); }
  void SetSequenceNumber(WORD n);

  DWORD GetTimestamp() const { return GetDWORD(4); }
  void SetTimestamp(DWORD t) { PutDWORD(4, t); }

  DWORD GetSyncSource() const { return GetDWORD(8); }
  void SetSyncSource(DWORD s) { PutDWORD(8, s); }

  PINDEX GetContribSrcCount() const { return data_[0] & 0x0f; }
  // 0 for an index at or beyond the count.
  DWORD GetContribSource(PINDEX idx) const;
  // Sets a source within the count, or appends one at index == count (up to 15); the payload
  // moves along. False for any other index.
  BOOL SetContribSource(PINDEX idx, DWORD src);

  BOOL GetExtension() const { return (data_[0] & 0x10) != 0; }
  // Without the extension bit: -1.
  int GetExtensionType() const;
  // Adds the extension header when there is none (of zero length); the payload moves along.
  void SetExtensionType(WORD type);
  // Length of the extension data in 32-bit words (0 without an extension).
  PINDEX GetExtensionSizeDWORDs() const;
  // Sets the length (adding the extension of type 0 when there is none); the payload moves
  // along. False for more than 65535 words.
  BOOL SetExtensionSizeDWORDs(PINDEX words);
  // The extension data, null without an extension.
  BYTE* GetExtensionPtr();
  // Removes the extension header and its data.
  void RemoveExtension();

  BOOL GetPadding() const { return (data_[0] & 0x20) != 0; }
  PINDEX GetPaddingSize() const { return paddingSize; }
  // Padding bytes after the payload (the last one holding the count); 0 removes them. False
  // above 255.
  BOOL SetPaddingSize(PINDEX size);

  PINDEX GetHeaderSize() const;
  PINDEX GetPayloadSize() const { return payloadSize; }
  // The header and padding stay; new payload bytes are zeros. False for a negative size.
  BOOL SetPayloadSize(PINDEX size);
  BYTE* GetPayloadPtr() { return data_.data() + GetHeaderSize(); }
  const BYTE* GetPayloadPtr() const { return data_.data() + GetHeaderSize(); }

  // Header, payload and padding: the bytes that go on the wire.
  PINDEX GetPacketSize() const { return GetHeaderSize() + payloadSize + paddingSize; }
  // Takes the first `size` bytes of the buffer as a received datagram and checks it: version 2,
  // the sources and the extension within the datagram, a padding count of 1 up to what follows
  // the header. False (the frame is then not to be used) otherwise.
  BOOL SetPacketSize(PINDEX size);

  // One line: "RTP V=2 M=0 PT=0 SN=1 TS=160 SSRC=0x12345678 CC=0 X=0 P=0 payload=160".
  void PrintOn(std::ostream& strm) const override;
  PObject* Clone() const override { return new RTP_DataFrame(*this); }

private:
  DWORD GetDWORD(PINDEX offset) const;
  void PutDWORD(PINDEX offset, DWORD value);
  // Moves the payload so that the header becomes newHeaderSize bytes long.
  void ResizeHeader(PINDEX newHeaderSize);
  void WritePadding();

  PINDEX payloadSize;
  PINDEX paddingSize = 0;
};

// Buffers of frames one thread is done with, kept for another to fill again: a packet then
// costs no allocation in the thread that receives it and no release in the one that reads it.
// Not locked: its owner's lock guards it.
class RTP_SpareFrames {
public:
  explicit RTP_SpareFrames(size_t most) : most(most) {}
  // Keeps the frame's buffer while fewer than the most are kept; else lets it go.
  void GiveBack(RTP_DataFrame&& frame) {
    if (spares.size() < most)
      spares.push_back(std::move(frame));
  }
  // A kept buffer in place of the frame's (an emptied one, moved from); false when none is kept.
  bool TakeInto(RTP_DataFrame& frame) {
    if (spares.empty())
      return false;
    frame = std::move(spares.back());
    spares.pop_back();
    return true;
  }

private:
  const size_t most;
  std::vector<RTP_DataFrame> spares;
};

// Frames owned by the list (deleted when removed or when the list goes).
class RTP_DataFrameList : public PList<RTP_DataFrame> {
  PCLASSINFO(RTP_DataFrameList, PList<RTP_DataFrame>);
};

// A filter chain passes its continue flag to each filter as the notifier's
// INT argument. Filters get the flag back only through FilterContinueFlag, so
// the way it travels stays in one place.
static_assert(sizeof(INT) >= sizeof(BOOL*),
              "the continue flag's address must fit a notifier argument");

inline INT FilterFlagArgument(BOOL& continueFlag) {
  return reinterpret_cast<INT>(&continueFlag);
}

// Null for an argument of 0 (a caller without a chain).
inline BOOL* FilterContinueFlag(INT argument) {
  return reinterpret_cast<BOOL*>(argument);
}
