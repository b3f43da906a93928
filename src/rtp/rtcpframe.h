// RTCP compound packets (RFC 3550 section 6): sender and receiver reports, source descriptions
// and goodbyes, built for sending and walked after the checks of RFC 3550 A.2. Packets of other
// types (APP, feedback) are walked over and left to the caller to skip.
//
// The parsed forms are plain values in host order; the builders write exactly what parsing
// reads back, so a compound built here parses to the values it was built from.
#pragma once

#include <vector>

#include "ptlib/contain.h"
#include "ptlib/pstring.h"

class RTP_ControlFrame : public PBYTEArray {
  PCLASSINFO(RTP_ControlFrame, PBYTEArray);

public:
  enum { ProtocolVersion = 2, CommonHeaderSize = 4, MaxReports = 31 };

  enum PayloadTypes {
    e_SenderReport = 200,
    e_ReceiverReport = 201,
    e_SourceDescription = 202,
    e_Goodbye = 203,
    e_ApplDefined = 204
  };

  enum DescriptionTypes {
    e_END = 0,
    e_CNAME = 1,
    e_NAME = 2,
    e_EMAIL = 3,
    e_PHONE = 4,
    e_LOC = 5,
    e_TOOL = 6,
    e_NOTE = 7,
    e_PRIV = 8
  };

  struct SenderInfo {
    DWORD ntpSeconds = 0;   // NTP time of the report, seconds since 1900
    DWORD ntpFraction = 0;  // and the fraction of a second in 1/2^32
    DWORD rtpTimestamp = 0;
    DWORD packetsSent = 0;
    DWORD octetsSent = 0;  // payload octets
    bool operator==(const SenderInfo&) const = default;
  };

  // One report block (RFC 3550 6.4.1).
  struct ReceiverReport {
    DWORD ssrc = 0;
    BYTE fractionLost = 0;       // 1/256 units
    int totalLost = 0;           // 24-bit signed on the wire
    DWORD highestSequence = 0;   // extended
    DWORD jitter = 0;            // timestamp units
    DWORD lastSR = 0;            // middle 32 bits of the NTP time of the last SR received
    DWORD delaySinceLastSR = 0;  // 1/65536 s
    bool operator==(const ReceiverReport&) const = default;
  };
  typedef std::vector<ReceiverReport> ReceiverReportArray;

  struct DescriptionItem {
    BYTE type = e_CNAME;
    PString text;  // at most 255 bytes on the wire
    bool operator==(const DescriptionItem&) const = default;
  };
  struct SourceDescription {
    DWORD ssrc = 0;
    std::vector<DescriptionItem> items;
    bool operator==(const SourceDescription&) const = default;
  };
  typedef std::vector<SourceDescription> SourceDescriptionArray;

  // An empty compound.
  RTP_ControlFrame();

  // ---- building: each call appends one packet to the compound
  // At most 31 report blocks each (the rest are left out).
  void AddSenderReport(DWORD ssrc, const SenderInfo& info, const ReceiverReportArray& reports);
  void AddReceiverReport(DWORD ssrc, const ReceiverReportArray& reports);
  // Texts are cut at 255 bytes, chunks at 31.
  void AddSourceDescription(const SourceDescriptionArray& chunks);
  void AddSourceDescription(DWORD ssrc, const PString& cname);
  // The reason is cut at 255 bytes, the sources at 31.
  void AddGoodbye(const std::vector<DWORD>& sources, const PString& reason = PString());
  PINDEX GetCompoundSize() const { return GetSize(); }

  // ---- walking a received compound
  // Takes the first `size` bytes of the buffer as a received compound and checks it as RFC 3550
  // A.2 does: the first packet a report of version 2 without padding, every packet of version 2,
  // padding only in the last one (a count of 1 up to that packet's body), the lengths adding up
  // to exactly `size`. Rewinds the walk. False (the frame is then not to be used) otherwise.
  BOOL SetPacketSize(PINDEX size);
  // Moves to the next packet of the compound (the first on the first call); false at the end.
  BOOL ReadNextPacket();
  void RewindPackets() { current = -1; }

  // The current packet: its payload type, the 5-bit count (reports, chunks or sources), and the
  // body after the 4-byte common header without any padding.
  unsigned GetPayloadType() const;
  unsigned GetCount() const;
  const BYTE* GetPayloadPtr() const;
  PINDEX GetPayloadSize() const;

  // The current packet read as its type; false when it is of another type or its count does not
  // fit its length. Bytes after the report blocks (profile extensions) are ignored.
  BOOL ParseSenderReport(DWORD& ssrc, SenderInfo& info, ReceiverReportArray& reports) const;
  BOOL ParseReceiverReport(DWORD& ssrc, ReceiverReportArray& reports) const;
  BOOL ParseSourceDescription(SourceDescriptionArray& chunks) const;
  BOOL ParseGoodbye(std::vector<DWORD>& sources, PString& reason) const;

private:
  // Appends a packet header of the type and count and returns its offset; EndPacket pads the
  // body to whole words and writes the length.
  PINDEX StartPacket(unsigned type, unsigned count);
  void EndPacket(PINDEX start);
  void PutDWORD(DWORD value);
  void PutReport(const ReceiverReport& report);
  static DWORD GetDWORD(const BYTE* p);
  static ReceiverReport GetReport(const BYTE* p);

  PINDEX current = -1;     // offset of the current packet, -1 before the first
  PINDEX paddingSize = 0;  // of the last packet
};
