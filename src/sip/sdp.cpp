#include "sip/sdp.h"

#include <chrono>
#include <ostream>

#include "ptlib/ptrace.h"
#include "sip/siptext.h"

using namespace siptext;

namespace {

struct StaticFormat {
  unsigned pt;
  const char* name;
  unsigned rate;
};

// RFC 3551 static audio payload types.
const StaticFormat StaticFormats[] = {
    {0, "PCMU", 8000},  {3, "GSM", 8000},   {4, "G723", 8000},   {5, "DVI4", 8000},
    {6, "DVI4", 16000}, {7, "LPC", 8000},   {8, "PCMA", 8000},   {9, "G722", 8000},
    {10, "L16", 44100}, {11, "L16", 44100}, {12, "QCELP", 8000}, {13, "CN", 8000},
    {14, "MPA", 90000}, {15, "G728", 8000}, {16, "DVI4", 11025}, {17, "DVI4", 22050},
    {18, "G729", 8000},
};

const char* const MediaTypeNames[] = {"audio", "video", "application", "image"};

bool IsIPv6(const std::string& ip) {
  return ip.find(':') != std::string::npos;
}

std::string AddressLine(const std::string& ip) {
  return std::string(IsIPv6(ip) ? "IN IP6 " : "IN IP4 ") + (ip.empty() ? "0.0.0.0" : ip);
}

// "udp$<ip>:<port>" with IPv6 brackets.
OpalTransportAddress MediaAddress(const std::string& ip, unsigned port) {
  std::string text = "udp$";
  text += IsIPv6(ip) ? "[" + ip + "]" : (ip.empty() ? std::string("0.0.0.0") : ip);
  text += ':';
  AppendUnsigned(text, port);
  return OpalTransportAddress(PString(std::move(text)));
}

std::string IpOf(const OpalTransportAddress& address) {
  PString ip;
  WORD port = 0;
  return address.GetIpAndPort(ip, port) ? ip.str() : std::string();
}

// Splits at runs of blanks.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsWsp(s[i]))
      ++i;
    size_t start = i;
    while (i < s.size() && !IsWsp(s[i]))
      ++i;
    if (i > start)
      words.push_back(s.substr(start, i - start));
  }
  return words;
}

// "c=IN IP4 <addr>": the address, without a TTL or count suffix.
bool ParseConnection(std::string_view value, std::string& ip) {
  auto words = Words(value);
  if (words.size() < 3 || words[0] != "IN" || (words[1] != "IP4" && words[1] != "IP6"))
    return false;
  // A multicast address may carry "/ttl[/count]" (IPv4) or "/count" (IPv6): not used here.
  std::string_view addr = words[2].substr(0, words[2].find('/'));
  if (addr.empty())
    return false;
  for (char c : addr)
    if (!(IsAlpha(c) || IsDigit(c) || c == '.' || c == ':' || c == '-'))
      return false;
  ip.assign(addr);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SDPMediaFormat::SDPMediaFormat(unsigned payloadType, const char* encodingName, unsigned clockRate,
                               const char* parameters)
    : payloadType_(payloadType), encodingName_(encodingName != nullptr ? encodingName : ""),
      clockRate_(clockRate), parameters_(parameters != nullptr ? parameters : "") {}

SDPMediaFormat::SDPMediaFormat(const PString& nteString, unsigned payloadType)
    : SDPMediaFormat(payloadType, "telephone-event", 8000) {
  SetNTEString(nteString);
}

void SDPMediaFormat::PrintOn(std::ostream& strm) const {
  strm << payloadType_ << ' ' << encodingName_ << '/' << clockRate_;
  if (!parameters_.empty())
    strm << '/' << parameters_;
}

void SDPMediaFormat::SetEncodingName(const PString& name) {
  encodingName_ = name.str();
  if (IsTelephoneEvent() && !fmtp_.empty())
    SetNTEString(PString(fmtp_));
}

BOOL SDPMediaFormat::IsTelephoneEvent() const {
  return IEquals(encodingName_, "telephone-event");
}

PString SDPMediaFormat::GetFMTP() const {
  return PString(fmtp_);
}

void SDPMediaFormat::SetFMTP(const PString& fmtp) {
  if (IsTelephoneEvent())
    SetNTEString(fmtp);
  else
    fmtp_ = fmtp.str();
}

PString SDPMediaFormat::GetNTEString() const {
  std::string out;
  for (unsigned i = 0; i < 256; ++i) {
    if (!events_.test(i))
      continue;
    unsigned j = i;
    while (j + 1 < 256 && events_.test(j + 1))
      ++j;
    if (!out.empty())
      out += ',';
    AppendUnsigned(out, i);
    if (j > i) {
      out += '-';
      AppendUnsigned(out, j);
    }
    i = j;
  }
  return PString(std::move(out));
}

void SDPMediaFormat::SetNTEString(const PString& str) {
  events_.reset();
  AddNTEString(str);
}

void SDPMediaFormat::AddNTEString(const PString& str) {
  std::vector<std::string_view> items;
  SplitList(str.str(), items);
  for (std::string_view item : items) {
    size_t dash = item.find('-');
    uint64_t from = 0, to = 0;
    if (!ParseUnsigned(Trim(item.substr(0, dash)), 255, from))
      continue;
    to = from;
    if (dash != std::string_view::npos && !ParseUnsigned(Trim(item.substr(dash + 1)), 255, to))
      continue;
    for (uint64_t e = from; e <= to; ++e)
      events_.set(size_t(e));
  }
  fmtp_ = GetNTEString().str();
}

// ---------------------------------------------------------------------------------------------

SDPMediaDescription::SDPMediaDescription(const OpalTransportAddress& address, MediaType type)
    : mediaType_(type), transportAddress_(address) {
  mediaName_ = GetMediaTypeName(type);
}

const char* SDPMediaDescription::GetMediaTypeName(MediaType type) {
  return type >= Audio && type <= Image ? MediaTypeNames[type] : "unknown";
}

PString SDPMediaDescription::GetMediaTypeName() const {
  return PString(mediaName_);
}

const char* SDPMediaDescription::GetDirectionName(Direction d) {
  switch (d) {
    case RecvOnly: return "recvonly";
    case SendOnly: return "sendonly";
    case SendRecv: return "sendrecv";
    case Inactive: return "inactive";
    default: return "";
  }
}

const SDPMediaFormat* SDPMediaDescription::FindFormat(unsigned payloadType) const {
  for (const SDPMediaFormat& f : formats_)
    if (f.GetPayloadType() == payloadType)
      return &f;
  return nullptr;
}

void SDPMediaDescription::AddSDPMediaFormat(const SDPMediaFormat& format) {
  for (SDPMediaFormat& f : formats_)
    if (f.GetPayloadType() == format.GetPayloadType()) {
      f = format;
      return;
    }
  formats_.push_back(format);
}

bool SDPMediaDescription::ParseMediaLine(std::string_view value,
                                         const std::string& defaultAddress) {
  auto words = Words(value);
  if (words.size() < 3)
    return false;
  mediaName_.assign(words[0]);
  mediaType_ = Unknown;
  for (int t = Audio; t <= Image; ++t)
    if (IEquals(words[0], MediaTypeNames[t]))
      mediaType_ = MediaType(t);
  uint64_t port = 0;
  if (!ParseUnsigned(words[1].substr(0, words[1].find('/')), 65535, port))
    return false;
  transport_.assign(words[2]);
  if (words.size() - 3 > SDPSessionDescription::MaxFormatsPerMedia)
    return false;
  for (size_t i = 3; i < words.size(); ++i) {
    uint64_t pt = 0;
    if (!ParseUnsigned(words[i], 127, pt)) {
      otherFormats_.emplace_back(words[i]);  // not an RTP payload type (e.g. "t38")
      continue;
    }
    SDPMediaFormat format(unsigned(pt), "", 8000);
    for (const StaticFormat& s : StaticFormats)
      if (s.pt == pt) {
        format.SetEncodingName(s.name);
        format.SetClockRate(s.rate);
      }
    AddSDPMediaFormat(format);
  }
  transportAddress_ = MediaAddress(defaultAddress, unsigned(port));
  return true;
}

SDPMediaDescription SDPMediaDescription::Declined() const {
  SDPMediaDescription line(MediaAddress(std::string(), 0), mediaType_);
  line.mediaName_ = mediaName_;
  line.transport_ = transport_;
  for (const SDPMediaFormat& f : formats_)
    line.formats_.emplace_back(f.GetPayloadType(), "", f.GetClockRate());
  line.otherFormats_ = otherFormats_;
  return line;
}

void SDPMediaDescription::SetConnectAddress(const std::string& ip) {
  connectIp_ = ip;
  transportAddress_ = MediaAddress(ip, transportAddress_.GetPort());
}

bool SDPMediaDescription::ParseAttribute(std::string_view value) {
  size_t colon = value.find(':');
  std::string_view name = value.substr(0, colon);
  std::string_view arg =
      colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);

  if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
    direction_ = name == "sendrecv"   ? SendRecv
                 : name == "sendonly" ? SendOnly
                 : name == "recvonly" ? RecvOnly
                                      : Inactive;
    return true;
  }
  if (name == "ptime") {
    uint64_t ms = 0;
    if (ParseUnsigned(Trim(arg), 10000, ms))
      packetTime_ = unsigned(ms);
    return true;
  }
  if (name == "rtpmap" || name == "fmtp") {
    size_t blank = arg.find(' ');
    uint64_t pt = 0;
    if (blank == std::string_view::npos || !ParseUnsigned(arg.substr(0, blank), 127, pt))
      return false;
    std::string_view rest = Trim(arg.substr(blank + 1));
    SDPMediaFormat* format = nullptr;
    for (SDPMediaFormat& f : formats_)
      if (f.GetPayloadType() == pt)
        format = &f;
    if (format == nullptr) {
      PTRACE(3, "SDP\tIgnoring " << std::string(name) << " for payload type " << pt
                                 << " not on the media line");
      return true;
    }
    if (name == "fmtp") {
      format->SetFMTP(PString(rest));
      return true;
    }
    size_t slash = rest.find('/');
    uint64_t rate = 0;
    if (slash == 0 || slash == std::string_view::npos)
      return false;
    std::string_view rateText = rest.substr(slash + 1);
    size_t slash2 = rateText.find('/');
    if (!ParseUnsigned(rateText.substr(0, slash2), 0xffffffff, rate))
      return false;
    format->SetEncodingName(PString(rest.substr(0, slash)));
    format->SetClockRate(unsigned(rate));
    format->SetParameters(slash2 == std::string_view::npos ? PString()
                                                           : PString(rateText.substr(slash2 + 1)));
    return true;
  }
  otherAttributes_.emplace_back(value);
  return true;
}

void SDPMediaDescription::Append(std::string& out) const {
  out += "m=";
  out += mediaName_;
  out += ' ';
  AppendUnsigned(out, transportAddress_.GetPort());
  out += ' ';
  out += transport_;
  for (const SDPMediaFormat& f : formats_) {
    out += ' ';
    AppendUnsigned(out, f.GetPayloadType());
  }
  for (const std::string& f : otherFormats_)
    out += ' ' + f;
  out += "\r\n";
  if (!connectIp_.empty())
    out += "c=" + AddressLine(connectIp_) + "\r\n";
  for (const SDPMediaFormat& f : formats_) {
    if (f.GetEncodingName().IsEmpty())
      continue;
    out += "a=rtpmap:";
    AppendUnsigned(out, f.GetPayloadType());
    out += ' ' + f.GetEncodingName().str() + '/';
    AppendUnsigned(out, f.GetClockRate());
    if (!f.GetParameters().IsEmpty())
      out += '/' + f.GetParameters().str();
    out += "\r\n";
    if (!f.GetFMTP().IsEmpty()) {
      out += "a=fmtp:";
      AppendUnsigned(out, f.GetPayloadType());
      out += ' ' + f.GetFMTP().str() + "\r\n";
    }
  }
  if (packetTime_ != 0) {
    out += "a=ptime:";
    AppendUnsigned(out, packetTime_);
    out += "\r\n";
  }
  for (const std::string& a : otherAttributes_)
    out += "a=" + a + "\r\n";
  if (direction_ != Undefined)
    out += std::string("a=") + GetDirectionName(direction_) + "\r\n";
}

void SDPMediaDescription::PrintOn(std::ostream& strm) const {
  std::string out;
  Append(out);
  strm << out;
}

// ---------------------------------------------------------------------------------------------

SDPSessionDescription::SDPSessionDescription(const OpalTransportAddress& address)
    : defaultConnectAddress_(address) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string id;
  AppendUnsigned(id, uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  ownerSessionId_ = id;
  ownerVersion_ = id;
  ownerAddress_ = IpOf(address);
}

void SDPSessionDescription::SetDefaultConnectAddress(const OpalTransportAddress& address) {
  defaultConnectAddress_ = address;
  if (ownerAddress_.empty())
    ownerAddress_ = IpOf(address);
}

BOOL SDPSessionDescription::HasSameOwnerVersion(const SDPSessionDescription& other) const {
  return ownerSessionId_ == other.ownerSessionId_ && ownerVersion_ == other.ownerVersion_;
}

SDPMediaDescription*
SDPSessionDescription::GetMediaDescription(SDPMediaDescription::MediaType type) {
  for (SDPMediaDescription& md : media_)
    if (md.GetMediaType() == type)
      return &md;
  return nullptr;
}

void SDPSessionDescription::LayOutAsOffer(const SDPSessionDescription& offer) {
  std::vector<SDPMediaDescription> laid;
  std::vector<bool> used(media_.size(), false);
  std::bitset<SDPMediaDescription::NumMediaTypes> seen;
  for (const SDPMediaDescription& offered : offer.media_) {
    const SDPMediaDescription::MediaType type = offered.GetMediaType();
    const SDPMediaDescription* answer = nullptr;
    if (!seen.test(type) && offered.GetPort() != 0) {
      seen.set(type);
      for (size_t i = 0; i < media_.size() && answer == nullptr; ++i)
        if (!used[i] && media_[i].GetMediaType() == type) {
          used[i] = true;
          answer = &media_[i];
        }
    }
    laid.push_back(answer != nullptr ? *answer : offered.Declined());
  }
  media_ = std::move(laid);
}

const SDPMediaDescription*
SDPSessionDescription::GetMediaDescription(SDPMediaDescription::MediaType type) const {
  return const_cast<SDPSessionDescription*>(this)->GetMediaDescription(type);
}

const SDPMediaDescription*
SDPSessionDescription::GetActiveMediaDescription(SDPMediaDescription::MediaType type) const {
  for (const SDPMediaDescription& md : media_)
    if (md.GetMediaType() == type && md.GetPort() != 0)
      return &md;
  return nullptr;
}

SDPMediaDescription::Direction SDPSessionDescription::GetDirection(unsigned sessionID) const {
  static const SDPMediaDescription::MediaType bySession[] = {
      SDPMediaDescription::Unknown, SDPMediaDescription::Audio, SDPMediaDescription::Video,
      SDPMediaDescription::Image};
  if (sessionID >= 1 && sessionID <= 3) {
    const SDPMediaDescription* md = GetActiveMediaDescription(bySession[sessionID]);
    if (md == nullptr)
      md = GetMediaDescription(bySession[sessionID]);
    if (md != nullptr && md->GetDirection() != SDPMediaDescription::Undefined)
      return md->GetDirection();
  }
  return direction_;
}

BOOL SDPSessionDescription::Decode(const PString& text) {
  SDPSessionDescription sdp;
  sdp.ownerSessionId_.clear();
  sdp.ownerVersion_.clear();
  std::string sessionIp;
  std::string_view s = text.str();
  size_t pos = 0;
  bool first = true;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, (nl == std::string_view::npos ? s.size() : nl) - pos);
    pos = nl == std::string_view::npos ? s.size() : nl + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.empty())
      continue;
    if (line.size() < 2 || line[1] != '=' || !IsAlpha(line[0])) {
      PTRACE(2, "SDP\tMalformed line in description");
      return FALSE;
    }
    char type = line[0];
    std::string_view value = line.substr(2);
    if (first) {
      if (type != 'v' || Trim(value) != "0") {
        PTRACE(2, "SDP\tDescription does not start with v=0");
        return FALSE;
      }
      first = false;
      continue;
    }
    bool ok = true;
    SDPMediaDescription* md = sdp.media_.empty() ? nullptr : &sdp.media_.back();
    switch (type) {
      case 'o': {
        auto words = Words(value);
        ok = words.size() == 6;
        if (ok) {
          sdp.ownerUsername_.assign(words[0]);
          sdp.ownerSessionId_.assign(words[1]);
          sdp.ownerVersion_.assign(words[2]);
          sdp.ownerAddress_.assign(words[5]);
        }
        break;
      }
      case 's': sdp.sessionName_.assign(value); break;
      case 'c': {
        std::string ip;
        ok = ParseConnection(value, ip);
        if (ok && md != nullptr)
          md->SetConnectAddress(ip);
        else if (ok) {
          sessionIp = ip;
          sdp.defaultConnectAddress_ = MediaAddress(ip, 0);
        }
        break;
      }
      case 'm':
        if (sdp.media_.size() >= MaxMediaDescriptions) {
          PTRACE(2, "SDP\tMore than " << MaxMediaDescriptions << " media descriptions");
          return FALSE;
        }
        sdp.media_.emplace_back();
        ok = sdp.media_.back().ParseMediaLine(value, sessionIp);
        break;
      case 'a':
        if (md != nullptr)
          ok = md->ParseAttribute(value);
        else if (value == "sendrecv")
          sdp.direction_ = SDPMediaDescription::SendRecv;
        else if (value == "sendonly")
          sdp.direction_ = SDPMediaDescription::SendOnly;
        else if (value == "recvonly")
          sdp.direction_ = SDPMediaDescription::RecvOnly;
        else if (value == "inactive")
          sdp.direction_ = SDPMediaDescription::Inactive;
        break;
      default: break;  // t=, b=, i=, ... are not used here
    }
    if (!ok) {
      PTRACE(2, "SDP\tMalformed " << type << "= line");
      return FALSE;
    }
  }
  if (first)
    return FALSE;
  *this = std::move(sdp);
  return TRUE;
}

PString SDPSessionDescription::Encode() const {
  // A description read without an o= line still gets a well-formed one.
  std::string out = "v=0\r\no=" + (ownerUsername_.empty() ? std::string("-") : ownerUsername_) +
                    ' ' + (ownerSessionId_.empty() ? std::string("0") : ownerSessionId_) + ' ' +
                    (ownerVersion_.empty() ? std::string("0") : ownerVersion_) + ' ' +
                    AddressLine(ownerAddress_) + "\r\ns=" + sessionName_ + "\r\n";
  std::string connectIp = IpOf(defaultConnectAddress_);
  if (!connectIp.empty())
    out += "c=" + AddressLine(connectIp) + "\r\n";
  out += "t=0 0\r\n";
  if (direction_ != SDPMediaDescription::Undefined)
    out += std::string("a=") + SDPMediaDescription::GetDirectionName(direction_) + "\r\n";
  for (const SDPMediaDescription& md : media_)
    md.Append(out);
  return PString(std::move(out));
}

void SDPSessionDescription::PrintOn(std::ostream& strm) const {
  strm << Encode();
}
