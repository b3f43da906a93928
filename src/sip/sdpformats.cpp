// The catalogue's formats in session descriptions.
//
// Reading a format (SDPMediaFormat::GetMediaFormat): by encoding name, ignoring case, at a clock
// rate of 8000 and one channel; other rates, channel counts and names give nothing.
//   PCMU, PCMA, G729, G723, GSM        the static types of RFC 3551; a static number without an
//                                      rtpmap reads as its RFC 3551 name (0, 3, 4, 8, 18), and
//                                      2 as "G.726-32k"
//   G726-16/24/32/40                   "G.726-16k" ... "G.726-40k" (RFC 3551 bit order); the
//                                      AAL2-G726-xx orders are not ours and are ignored
//   G729 with any annexb               "G.729": our encoder never sends Annex B frames and our
//                                      decoder takes them
//   iLBC (RFC 3952)                    "mode=30" or no mode: "iLBC-13k3"; "mode=20":
//                                      "iLBC-15k2"; another mode: nothing. An "iLBC-15k2"
//                                      rtpmap also reads as "iLBC-15k2".
//   telephone-event                    "UserInput/RFC2833"
//
// Writing (AddMediaFormat): an rtpmap for every format, static ones too; iLBC as "iLBC" with its
// mode; telephone events with "0-15"; G.729 without annexb (RFC 4856 would read its absence as
// yes, which our decoder honours), except that an answer repeats "annexb=no" when the offer had
// it. No ptime: the packet sizes follow from the formats. Numbers: the payload-type map's (an
// answer reuses the offer's numbers, RFC 3264 6.1), else the format's own unless it is the
// placeholder 96, else the first number from 96 up that neither the line nor the map gives to a
// format, never 101 (kept for telephone events): a number the peer chose for one format is never
// handed to another, whichever is added first.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "opal/mediafmts.h"
#include "ptlib/ptrace.h"
#include "sip/sdp.h"
#include "sip/siptext.h"

using namespace siptext;

namespace {

constexpr unsigned kClockRate = 8000;
constexpr unsigned kTelephoneEventType = 101;
constexpr unsigned kDefaultPacketTimeMs = 20;

// The value of a "name=value" parameter of an fmtp text ("mode=20; x=y"), empty when absent.
std::string_view FmtpParameter(std::string_view fmtp, std::string_view name) {
  size_t pos = 0;
  while (pos <= fmtp.size()) {
    size_t end = fmtp.find(';', pos);
    if (end == std::string_view::npos)
      end = fmtp.size();
    std::string_view item = Trim(fmtp.substr(pos, end - pos));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && IEquals(Trim(item.substr(0, eq)), name))
      return Trim(item.substr(eq + 1));
    pos = end + 1;
  }
  return {};
}

struct WireName {
  const OpalMediaFormat& (*format)();
  const char* encoding;  // as written in rtpmap
  const char* fmtp;      // always written with it, or null
};

const OpalMediaFormat& ULaw() {
  return GetOpalG711_ULAW_64K();
}
const OpalMediaFormat& ALaw() {
  return GetOpalG711_ALAW_64K();
}
const OpalMediaFormat& G729() {
  return GetOpalG729();
}
const OpalMediaFormat& G7231() {
  return GetOpalG7231();
}
const OpalMediaFormat& Gsm() {
  return GetOpalGSM0610();
}
const OpalMediaFormat& G726_16() {
  return GetOpalG726_16K();
}
const OpalMediaFormat& G726_24() {
  return GetOpalG726_24K();
}
const OpalMediaFormat& G726_32() {
  return GetOpalG726_32K();
}
const OpalMediaFormat& G726_40() {
  return GetOpalG726_40K();
}
const OpalMediaFormat& ILBC13() {
  return GetOpaliLBC_13k3();
}
const OpalMediaFormat& ILBC15() {
  return GetOpaliLBC_15k2();
}

// How each of our formats is written.
const WireName kWireNames[] = {
    {ULaw, "PCMU", nullptr},       {ALaw, "PCMA", nullptr},       {G729, "G729", nullptr},
    {G7231, "G723", nullptr},      {Gsm, "GSM", nullptr},         {G726_16, "G726-16", nullptr},
    {G726_24, "G726-24", nullptr}, {G726_32, "G726-32", nullptr}, {G726_40, "G726-40", nullptr},
    {ILBC13, "iLBC", "mode=30"},   {ILBC15, "iLBC", "mode=20"},
};

// Our format for an SDP format's name and parameters; the empty format when none.
OpalMediaFormat Lookup(const SDPMediaFormat& sdp) {
  const PString encoding = sdp.GetEncodingName();
  if (encoding.IsEmpty())
    return sdp.GetPayloadType() == RTP_DataFrame::G726_32 ? G726_32() : OpalMediaFormat();
  if (sdp.GetClockRate() != kClockRate)
    return OpalMediaFormat();
  const std::string channels = sdp.GetParameters().str();
  if (!channels.empty() && Trim(channels) != "1")
    return OpalMediaFormat();
  if (sdp.IsTelephoneEvent())
    return GetOpalRFC2833();
  if (IEquals(encoding.str(), "iLBC")) {
    const PString fmtp = sdp.GetFMTP();
    std::string_view mode = FmtpParameter(fmtp.str(), "mode");
    if (mode.empty() || mode == "30")
      return ILBC13();
    return mode == "20" ? ILBC15() : OpalMediaFormat();
  }
  if (IEquals(encoding.str(), GetOpaliLBC_15k2().GetEncodingName().str()))
    return ILBC15();
  for (const WireName& w : kWireNames)
    if (w.fmtp == nullptr && IEquals(encoding.str(), w.encoding))
      return w.format();
  return OpalMediaFormat();
}

// What we send to a peer is packed as it asks: its ptime, else 20 ms or one frame, whichever is
// longer (RFC 3551 4.5), whatever the format's own default (GSM's is 40 ms). A peer such as
// baresip plays only the first frame of a longer packet than it expects.
void SetPacketFrames(OpalMediaFormat& format, unsigned packetTimeMs) {
  const unsigned frameTime = format.GetFrameTime(), clockRate = format.GetClockRate();
  if (frameTime == 0 || clockRate == 0)
    return;
  const unsigned ms = packetTimeMs != 0 ? packetTimeMs : kDefaultPacketTimeMs;
  const uint64_t frames = std::max<uint64_t>(1, uint64_t(ms) * clockRate / 1000 / frameTime);
  for (PINDEX i = 0; i < format.GetOptionCount(); ++i) {
    const OpalMediaOption& option = format.GetOption(i);
    if (option.GetName() == OpalAudioFormat::TxFramesPerPacketOption())
      format.SetOptionInteger(option.GetName(),
                              int(std::min<uint64_t>(frames, uint64_t(option.GetMaximum()))));
  }
}

}  // namespace

OpalMediaFormat SDPMediaFormat::GetMediaFormat() const {
  OpalMediaFormat format = Lookup(*this);
  if (format.IsValid())
    format.SetPayloadType(RTP_DataFrame::PayloadTypes(payloadType_));
  return format;
}

OpalMediaFormatList SDPMediaDescription::GetMediaFormats(unsigned sessionID) const {
  OpalMediaFormatList formats;
  for (const SDPMediaFormat& sdp : formats_) {
    OpalMediaFormat format = sdp.GetMediaFormat();
    if (format.IsValid() && format.GetDefaultSessionID() == sessionID) {
      SetPacketFrames(format, packetTime_);
      formats += format;  // a second number for the same format is ignored
    } else if (!format.IsValid())
      PTRACE(4, "SDP\tIgnoring payload type " << sdp.GetPayloadType() << " \""
                                              << sdp.GetEncodingName() << "\"");
  }
  return formats;
}

void SDPMediaDescription::CreateRTPMap(unsigned sessionID, OpalRTPPayloadMap& map) const {
  for (const SDPMediaFormat& sdp : formats_) {
    OpalMediaFormat format = sdp.GetMediaFormat();
    if (format.IsValid() &&
        (format.GetDefaultSessionID() == sessionID || format.GetDefaultSessionID() == 0) &&
        !map.Contains(format.GetName()))
      map.SetAt(format.GetName(), format.GetPayloadType(), sdp.GetFMTP());
  }
}

BOOL SDPMediaDescription::AddMediaFormat(const OpalMediaFormat& format,
                                         const OpalRTPPayloadMap& map) {
  const bool telephoneEvent = format == GetOpalRFC2833();
  const WireName* wire = nullptr;
  for (const WireName& w : kWireNames)
    if (format == w.format())
      wire = &w;
  if (wire == nullptr && !telephoneEvent) {
    PTRACE(4, "SDP\tFormat " << format << " has no RTP form");
    return FALSE;
  }

  unsigned type = map.GetPayloadType(format.GetName());
  if (type > RTP_DataFrame::MaxPayloadType && format.GetPayloadType() != RTP_DataFrame::DynamicBase)
    type = format.GetPayloadType();
  if (type > RTP_DataFrame::MaxPayloadType) {
    for (unsigned t = RTP_DataFrame::DynamicBase; t <= RTP_DataFrame::MaxPayloadType; ++t)
      if (t != kTelephoneEventType && FindFormat(t) == nullptr &&
          !map.UsesPayloadType(RTP_DataFrame::PayloadTypes(t))) {
        type = t;
        break;
      }
    if (type > RTP_DataFrame::MaxPayloadType) {
      PTRACE(2, "SDP\tNo dynamic payload type left for " << format);
      return FALSE;
    }
  }

  SDPMediaFormat sdp = telephoneEvent ? SDPMediaFormat(PString("0-15"), type)
                                      : SDPMediaFormat(type, wire->encoding, kClockRate);
  if (wire != nullptr && wire->fmtp != nullptr)
    sdp.SetFMTP(wire->fmtp);
  const PString offered = map.GetFMTP(format.GetName());
  if (format == G729() && IEquals(FmtpParameter(offered.str(), "annexb"), "no"))
    sdp.SetFMTP("annexb=no");

  if (const SDPMediaFormat* taken = FindFormat(type); taken != nullptr) {
    if (taken->GetMediaFormat() != format) {
      PTRACE(2, "SDP\tPayload type " << type << " of " << format << " is taken by "
                                     << taken->GetEncodingName());
      return FALSE;
    }
  }
  AddSDPMediaFormat(sdp);
  return TRUE;
}

void SDPMediaDescription::AddMediaFormats(const OpalMediaFormatList& formats, unsigned sessionID,
                                          const OpalRTPPayloadMap& map) {
  for (const OpalMediaFormat& format : formats)
    if (format.GetDefaultSessionID() == sessionID)
      AddMediaFormat(format, map);
}
