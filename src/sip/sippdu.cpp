/*
 * Turns bytes into a SIP message, turns a message back into bytes, and works out the addresses and
 * the transaction key that follow from its headers. Parse runs in a fixed order: start line,
 * header block, mandatory headers, body. Each step stops the parse through Fail, which keeps the
 * reason. The free functions above the class handle Via and CSeq text and are shared by parsing,
 * Via adjustment, reply routing and transaction matching. A method of NumMethods marks a response
 * throughout. The session description is a cache decoded from the body, so the setters for body
 * and description must keep the two in step.
 */
#include "sip/sippdu.h"

#include <ostream>

#include "ptlib/ptrace.h"
#include "sip/sdp.h"
#include "sip/siptext.h"

using namespace siptext;

namespace {

// Indexed by SIP_PDU::Methods, so the order here must match the enum exactly; a new method needs
// its entry at the same position in both.
const char* const MethodNames[SIP_PDU::NumMethods] = {
    "INVITE",    "ACK",    "OPTIONS", "BYE",     "CANCEL", "REGISTER",
    "SUBSCRIBE", "NOTIFY", "REFER",   "MESSAGE", "INFO",   "PING",
};

// Compares with letter case, so "invite" is not INVITE. NumMethods doubles as "not found", which
// ParseRequestLine then has to tell apart from a response.
SIP_PDU::Methods MethodFromName(std::string_view name) {
  for (int m = 0; m < SIP_PDU::NumMethods; ++m)
    if (name == MethodNames[m])
      return SIP_PDU::Methods(m);
  return SIP_PDU::NumMethods;
}

// One entry of a Via header: "SIP/2.0/UDP host:port;params".
struct ViaEntry {
  std::string transport;  // upper case as written
  std::string host;       // IPv6 keeps brackets
  unsigned port = 0;      // 0: not given
  ParamList params;

  // The pointer goes into params and may dangle once SetParam appends an entry. An empty string
  // means the parameter is there without a value, null that it is absent.
  const std::string* Param(std::string_view name) const {
    for (const auto& p : params)
      if (IEquals(p.first, name))
        return &p.second;
    return nullptr;
  }
  // Replaces in place, so an existing parameter keeps its position and spelling; a new one goes to
  // the end.
  void SetParam(const char* name, const std::string& value) {
    for (auto& p : params)
      if (IEquals(p.first, name)) {
        p.second = value;
        return;
      }
    params.emplace_back(name, value);
  }
};

// Reads one token from i on and skips blanks on both sides, leaving i at the next significant
// character. That is why "SIP / 2.0 / UDP host" reads the same as "SIP/2.0/UDP host".
bool ExpectWord(std::string_view s, size_t& i, std::string_view& word) {
  while (i < s.size() && IsLws(s[i]))
    ++i;
  size_t start = i;
  while (i < s.size() && IsTokenChar(s[i]))
    ++i;
  word = s.substr(start, i - start);
  while (i < s.size() && IsLws(s[i]))
    ++i;
  return !word.empty();
}

// Consumes the entry from left to right with i as the cursor. "SIP/2.0/UDP
// pc.example:5070;branch=x" gives transport "UDP", host "pc.example", port 5070 and one parameter.
// On false, via may already hold the parts read so far.
bool ParseVia(std::string_view s, ViaEntry& via) {
  size_t i = 0;
  std::string_view name, version, transport;
  // The i++ sits last in the condition, so the slash is stepped over only after the bounds check
  // has passed.
  if (!ExpectWord(s, i, name) || !IEquals(name, "SIP") || i >= s.size() || s[i++] != '/')
    return false;
  if (!ExpectWord(s, i, version) || version != "2.0" || i >= s.size() || s[i++] != '/')
    return false;
  if (!ExpectWord(s, i, transport))
    return false;
  via.transport = std::string(transport);
  size_t hostStart = i;
  // A bracketed host is taken whole up to "]", because the colons inside it would otherwise be
  // read as the start of a port.
  if (i < s.size() && s[i] == '[') {
    size_t close = s.find(']', i);
    if (close == std::string_view::npos)
      return false;
    i = close + 1;
  } else {
    while (i < s.size() &&
           (IsAlpha(s[i]) || IsDigit(s[i]) || s[i] == '-' || s[i] == '.' || s[i] == '_'))
      ++i;
  }
  via.host = std::string(s.substr(hostStart, i - hostStart));
  if (via.host.empty())
    return false;
  // Blanks are allowed on both sides of the colon, so "host : 5070" is accepted.
  while (i < s.size() && IsLws(s[i]))
    ++i;
  if (i < s.size() && s[i] == ':') {
    ++i;
    while (i < s.size() && IsLws(s[i]))
      ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i]))
      ++i;
    uint64_t port = 0;
    if (!ParseUnsigned(s.substr(start, i - start), 65535, port))
      return false;
    via.port = unsigned(port);
  }
  std::string_view rest = Trim(s.substr(i));
  if (rest.empty())
    return true;
  // Whatever follows host and port must start with ";"; stray text there makes the entire entry
  // invalid.
  return rest[0] == ';' && ParseParams(rest, ';', via.params);
}

// Inverse of ParseVia, but in normalized form: blanks around the separators are gone, and a
// parameter with an empty value is written as a bare name, as in ";rport".
std::string PrintVia(const ViaEntry& via) {
  std::string out = "SIP/2.0/" + via.transport + " " + via.host;
  if (via.port != 0) {
    out += ':';
    AppendUnsigned(out, via.port);
  }
  for (const auto& p : via.params) {
    out += ';' + p.first;
    if (!p.second.empty())
      out += '=' + p.second;
  }
  return out;
}

// False both when there is no Via and when its first entry does not parse; callers that ignore the
// result work with a default or partly filled entry.
bool TopVia(const SIPMIMEInfo& mime, ViaEntry& via) {
  std::string_view top;
  return mime.GetFirstListEntry("Via", top) && ParseVia(top, via);
}

// "<number> <method>" of a CSeq header.
bool ParseCSeq(std::string_view value, uint64_t& number, std::string_view& method) {
  value = Trim(value);
  size_t i = 0;
  while (i < value.size() && IsDigit(value[i]))
    ++i;
  if (!ParseUnsigned(value.substr(0, i), 0x7fffffff, number))
    return false;
  method = Trim(value.substr(i));
  return i < value.size() && IsLws(value[i]) && IsToken(method);
}

// The blank line that ends the header block, from pos on: where it starts and where the body
// starts after it. False when there is none.
bool FindBlankLine(std::string_view msg, size_t pos, size_t& headerEnd, size_t& bodyStart) {
  // Walks line by line, so both "\r\n" and a bare "\n" count as a blank line. In "A:
  // b\r\n\r\nbody" the first line ends at 5, the blank line starts at 6 (headerEnd) and the body
  // at 8 (bodyStart).
  while (pos < msg.size()) {
    size_t nl = msg.find('\n', pos);
    if (nl == std::string_view::npos)
      return false;
    size_t len = nl - pos;
    if (len == 0 || (len == 1 && msg[pos] == '\r')) {
      headerEnd = pos;
      bodyStart = nl + 1;
      return true;
    }
    pos = nl + 1;
  }
  return false;
}

}  // namespace

SIP_PDU::SIP_PDU() : method(NumMethods), statusCode(IllegalStatusCode) {}

SIP_PDU::SIP_PDU(Methods method, const SIPURL& uri)
    : method(method), statusCode(IllegalStatusCode), uri(uri) {}

SIP_PDU::SIP_PDU(const SIP_PDU& request, int code, const char* contact, const char* extra)
    : method(NumMethods), statusCode(code), info(GetStatusCodeDescription(code)) {
  // An answer leaves from the interface its request came in on.
  receivedLocalAddress = request.receivedLocalAddress;
  // Via and Record-Route fields are copied as they are written, line for line.
  const SIPMIMEInfo& from = request.GetMIME();
  // One Add per field keeps their number and order, which the response needs to travel back along
  // the same hops; Set would leave a single Via.
  for (const PString& via : from.GetAll("Via"))
    mime.Add("Via", via);
  // A header the request lacks is left out of the response instead of being added empty.
  for (const char* name : {"From", "To", "Call-ID", "CSeq"}) {
    PString value = from.Get(name);
    if (!value.IsEmpty())
      mime.Set(name, value);
  }
  if (code > 100 && code < 300)
    for (const PString& rr : from.GetAll("Record-Route"))
      mime.Add("Record-Route", rr);
  if (contact != nullptr && *contact != '\0')
    mime.SetContact(PString(contact));
  // Runs after the contact argument was applied and uses Set semantics, so for a 3xx with both
  // arguments extra wins.
  if (code >= 300 && code < 400 && extra != nullptr && *extra != '\0')
    mime.SetContact(SIPURL(extra).AsQuotedString());
}

SIP_PDU::SIP_PDU(const SIP_PDU& other) : PSafeObject(other) {
  *this = other;
}

// The description is cloned, so the two messages never share one, and sdpChecked goes with it so
// that a body already found undecodable is not tried again. The PSafeObject base is not assigned
// here.
SIP_PDU& SIP_PDU::operator=(const SIP_PDU& other) {
  if (this == &other)
    return *this;
  method = other.method;
  statusCode = other.statusCode;
  uri = other.uri;
  info = other.info;
  mime = other.mime;
  entityBody = other.entityBody;
  parseError = other.parseError;
  unknownMethod = other.unknownMethod;
  sdp.reset(other.sdp ? new SDPSessionDescription(*other.sdp) : nullptr);
  sdpChecked = other.sdpChecked;
  receivedLocalAddress = other.receivedLocalAddress;
  receivedFromAddress = other.receivedFromAddress;
  return *this;
}

// Defined here and not in the header, where SDPSessionDescription is only declared: the unique_ptr
// needs the complete type to delete it.
SIP_PDU::~SIP_PDU() = default;

const char* SIP_PDU::GetMethodName(Methods method) {
  return method >= Method_INVITE && method < NumMethods ? MethodNames[method] : "";
}

// Codes without an entry, among them the local 703 and 704, give "", so a response built with one
// has an empty reason text.
const char* SIP_PDU::GetStatusCodeDescription(int code) {
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return "";
  }
}

void SIP_PDU::PrintOn(std::ostream& strm) const {
  if (method != NumMethods)
    strm << MethodNames[method] << ' ' << uri.AsString();
  else
    strm << statusCode << ' ' << info;
}

// Always returns false, so that a parsing step can record its reason and leave in one statement.
bool SIP_PDU::Fail(const char* why) {
  parseError = why;
  PTRACE(2, "SIP\tMalformed message: " << why);
  return false;
}

// The received addresses are wiped too, so they have to be recorded after Parse, not before it.
void SIP_PDU::Clear() {
  method = NumMethods;
  statusCode = IllegalStatusCode;
  uri = SIPURL();
  info = PString();
  mime = SIPMIMEInfo();
  entityBody = PString();
  parseError = PString();
  unknownMethod = PString();
  sdp.reset();
  sdpChecked = false;
  receivedLocalAddress = OpalTransportAddress();
  receivedFromAddress = OpalTransportAddress();
}

// After a failure the members read up to that point stay filled, which lets a caller still answer
// a request whose method is unknown. The views used in between point into data, so it must stay
// unchanged during the call.
BOOL SIP_PDU::Parse(const void* data, size_t size) {
  Clear();
  // Null data ends as "empty message", whatever size was passed.
  if (data == nullptr)
    size = 0;
  if (size > MaxMessageSize)
    return Fail("message larger than a datagram");
  std::string_view msg(static_cast<const char*>(data), size);
  // Carried through the remaining steps instead of failing at once, so that unknownMethod is set
  // only when everything else in the request was in order.
  std::string_view unknownName;  // a request's method that is a token but not one of ours

  size_t pos = 0;
  while (pos < msg.size() && (msg[pos] == '\r' || msg[pos] == '\n'))
    ++pos;
  if (pos >= msg.size())
    return Fail("empty message");
  if (!ParseStartLine(msg, pos, unknownName))
    return FALSE;

  // ---- header block up to the blank line
  const size_t headerStart = pos;
  size_t headerEnd = 0, bodyStart = 0;
  if (!FindBlankLine(msg, pos, headerEnd, bodyStart))
    return Fail("no blank line after the headers");
  std::string error;
  // The header parser supplies its own reason, so the reason is stored directly here.
  if (!mime.Parse(msg.substr(headerStart, headerEnd - headerStart), error)) {
    parseError = PString(error);
    PTRACE(2, "SIP\tMalformed message: " << error);
    return FALSE;
  }

  if (!CheckMandatoryHeaders(unknownName))
    return FALSE;
  return ParseBody(msg.substr(bodyStart), unknownName);
}

bool SIP_PDU::ParseStartLine(std::string_view msg, size_t& pos, std::string_view& unknownName) {
  size_t eol = msg.find('\n', pos);
  if (eol == std::string_view::npos)
    return Fail("no end of the start line");
  std::string_view line = msg.substr(pos, eol - pos);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  // From here pos is the start of the header block, which Parse picks up.
  pos = eol + 1;
  // Only one trailing CR was removed, so a second one is refused here, as is a tab; the parsers
  // below can therefore split on the space character alone.
  for (char c : line) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return Fail("control character in the start line");
  }
  return line.substr(0, 4) == "SIP/" ? ParseStatusLine(line) : ParseRequestLine(line, unknownName);
}

// "SIP/2.0 200 OK" splits at 7, then "200 OK" at 3. Without a second space, as in "SIP/2.0 200",
// the rest is the code and the reason text is empty.
bool SIP_PDU::ParseStatusLine(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !IEquals(line.substr(0, sp), "SIP/2.0"))
    return Fail("bad version in the status line");
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  uint64_t value = 0;
  // The length check refuses padded forms such as "0200"; with the range check only 100 to 699
  // remain, so the local codes above 699 can never come from the network.
  if (code.size() != 3 || !ParseUnsigned(code, 699, value) || value < 100)
    return Fail("bad status code");
  statusCode = int(value);
  info = PString(sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1));
  method = NumMethods;
  return true;
}

// Exactly two spaces are allowed. For "OPTIONS sip:a SIP/2.0" they are at 7 and 13, so the target
// is the 5 characters from 8. A doubled space makes the line malformed.
bool SIP_PDU::ParseRequestLine(std::string_view line, std::string_view& unknownName) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Fail("request line is not three parts");
  std::string_view name = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IEquals(version, "SIP/2.0"))
    return Fail("bad version in the request line");
  method = MethodFromName(name);
  if (method == NumMethods) {
    if (!IsToken(name))
      return Fail("bad method");
    unknownName = name;  // read on: an otherwise sound request gets its 501 answer
  }
  // The target must be a bare URI with its own scheme. Comparing the parsed scheme with the text
  // before the first colon refuses targets whose scheme the URL parser did not take from there,
  // and "<" rules out the name-addr form.
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || target[0] == '<' ||
      !uri.Parse(std::string(target).c_str()) ||
      !IEquals(uri.GetScheme().str(), target.substr(0, colon)))
    return Fail("bad Request-URI");
  return true;
}

bool SIP_PDU::CheckMandatoryHeaders(std::string_view unknownName) {
  // Must come first: the checks below dereference FindValue without testing it for null.
  for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
    if (mime.FindValue(name) == nullptr)
      return Fail("a mandatory header is missing");
  if (Trim(*mime.FindValue("Call-ID")).empty())
    return Fail("empty Call-ID");
  uint64_t cseq = 0;
  std::string_view cseqMethod;
  if (!ParseCSeq(*mime.FindValue("CSeq"), cseq, cseqMethod))
    return Fail("bad CSeq");
  // Methods compare with letter case. A response has neither a method nor an unknownName, so its
  // CSeq method passes both tests and is left for transaction matching.
  if (method != NumMethods && cseqMethod != MethodNames[method])
    return Fail("CSeq method differs from the request method");
  if (!unknownName.empty() && cseqMethod != unknownName)
    return Fail("CSeq method differs from the request method");
  ViaEntry via;
  if (!TopVia(mime, via))
    return Fail("bad Via");
  // The parsed URL is thrown away; this only establishes that the headers can be parsed.
  for (const char* name : {"From", "To"}) {
    SIPURL url;
    if (!url.Parse(mime.FindValue(name)->c_str()))
      return Fail("bad From or To");
  }
  return true;
}

bool SIP_PDU::ParseBody(std::string_view body, std::string_view unknownName) {
  // With a length of 5 and 8 bytes of data the last 3 are dropped; with a length of 9 the message
  // is refused. Without the header the body is all that remains.
  if (mime.FindValue("Content-Length") != nullptr) {
    PINDEX length = mime.GetContentLength();
    if (length < 0)
      return Fail("bad Content-Length");
    if (size_t(length) > body.size())
      return Fail("Content-Length beyond the data");
    body = body.substr(0, size_t(length));
  }
  entityBody = PString(body);
  // Last step on purpose: headers and body are complete by now, so the caller has all it needs for
  // a 501.
  if (!unknownName.empty()) {
    unknownMethod = PString(unknownName);
    return Fail("unknown method");
  }
  return true;
}

// Replaces the content of out, so a caller can reuse one string for several messages. The
// description is not consulted: only entityBody is written.
void SIP_PDU::Build(std::string& out) const {
  out.clear();
  // A rough estimate to save reallocations; a longer message just makes the string grow.
  out.reserve(256 + size_t(entityBody.GetLength()) + size_t(mime.GetSize()) * 48);
  if (method != NumMethods) {
    out += MethodNames[method];
    out += ' ';
    out += uri.AsString().str();
    out += " SIP/2.0\r\n";
  } else {
    out += "SIP/2.0 ";
    AppendUnsigned(out, unsigned(statusCode));
    out += ' ';
    out += info.str();
    out += "\r\n";
  }
  mime.Append(out, long(entityBody.GetLength()));
  out += "\r\n";
  out += entityBody.str();
}

PString SIP_PDU::Build() const {
  std::string out;
  Build(out);
  return PString(std::move(out));
}

// Drops the cached description so that the next GetSDP reads the new body. Content-Type is not
// touched and has to be set by the caller.
void SIP_PDU::SetEntityBody(const PString& body) {
  entityBody = body;
  sdp.reset();
  sdpChecked = false;
}

// Const, yet the first call fills the cache. A Content-Type changed after that call goes unnoticed
// until SetEntityBody or SetSDP runs. Edits made through the returned pointer do not reach the
// body; pass the description to SetSDP for that.
SDPSessionDescription* SIP_PDU::GetSDP() const {
  if (!sdpChecked) {
    // Set before decoding, so a body that fails is tried and traced only once.
    sdpChecked = true;
    if (!entityBody.IsEmpty() &&
        IStartsWith(Trim(mime.GetContentType().str()), "application/sdp")) {
      auto decoded = std::make_unique<SDPSessionDescription>();
      if (decoded->Decode(entityBody))
        sdp = std::move(decoded);
      else
        PTRACE(2, "SIP\tSession description in the body does not parse; treated as absent");
    }
  }
  return sdp.get();
}

// With null, a body of another type stays as it is, and GetSDP gives null from then on until a new
// body or description is set.
void SIP_PDU::SetSDP(const SDPSessionDescription* description) {
  if (description == nullptr) {
    sdp.reset();
    sdpChecked = true;
    if (IStartsWith(Trim(mime.GetContentType().str()), "application/sdp")) {
      entityBody.MakeEmpty();
      mime.Remove("Content-Type");
    }
    return;
  }
  // The copy is made before the old description is released, so passing the result of GetSDP back
  // in is fine and re-encodes it after edits.
  sdp = std::make_unique<SDPSessionDescription>(*description);
  sdpChecked = true;
  entityBody = sdp->Encode();
  mime.SetContentType("application/sdp");
}

void SIP_PDU::AdjustVia(const OpalTransportAddress& remote) {
  // Only the first entry of the first Via field changes; the rest stays as written.
  PINDEX field = 0;
  while (field < mime.GetSize() && !(mime.GetNameAt(field) *= "Via"))
    ++field;
  std::vector<std::string_view> entries;
  // The entries are views into this string, so it has to live until the last of them has been
  // joined again below.
  std::string value = mime.GetValueAt(field).str();
  ViaEntry via;
  PString ip;
  WORD port = 0;
  // When anything is missing or does not parse, the message stays unchanged and the caller is not
  // told.
  if (field >= mime.GetSize() || !SplitList(value, entries) || entries.empty() ||
      !ParseVia(entries[0], via) || !remote.GetIpAndPort(ip, port))
    return;
  std::string host = via.host;
  if (host.size() > 2 && host.front() == '[')
    host = host.substr(1, host.size() - 2);
  const std::string* rport = via.Param("rport");
  // A sender that asks for rport gets both parameters even when its host already matches. From
  // port 40000, ";rport;branch=x" becomes ";rport=40000;branch=x" followed by received with the
  // sender's IP. Without rport, received is added only when the host differs from that IP, which
  // includes any host given as a name.
  if (rport != nullptr) {
    std::string portText;
    AppendUnsigned(portText, port);
    via.SetParam("rport", portText);
    via.SetParam("received", ip.str());
  } else if (!IEquals(host, ip.str())) {
    via.SetParam("received", ip.str());
  } else {
    return;
  }
  std::string adjusted = PrintVia(via);
  for (size_t i = 1; i < entries.size(); ++i)
    adjusted += ", " + std::string(entries[i]);
  mime.SetValueAt(field, PString(std::move(adjusted)));
}

// For "SIP/2.0/UDP a.example:5070;received=b.example;rport=40000" the result is
// "udp$b.example:40000". With maddr the port stays that of the Via itself and rport is ignored. An
// unusable top Via gives an empty address.
OpalTransportAddress SIP_PDU::GetViaAddress() const {
  ViaEntry via;
  if (!TopVia(mime, via))
    return OpalTransportAddress();
  std::string host = via.host;
  unsigned port = via.port;
  if (const std::string* maddr = via.Param("maddr"); maddr != nullptr && !maddr->empty()) {
    host = *maddr;
  } else {
    if (const std::string* received = via.Param("received");
        received != nullptr && !received->empty())
      host = *received;
    // An rport without a value is only a request for one, so the port written in the Via stays in
    // force.
    uint64_t rport = 0;
    if (const std::string* r = via.Param("rport");
        r != nullptr && ParseUnsigned(*r, 65535, rport) && rport != 0)
      port = unsigned(rport);
  }
  // A received value can be a bare IPv6 address; without brackets its colons would run into the
  // one before the port.
  if (host.find(':') != std::string::npos && host.front() != '[')
    host = "[" + host + "]";
  if (port == 0)
    port = IEquals(via.transport, "TLS") ? 5061 : 5060;
  std::string text = Lower(via.transport) + "$" + host + ":";
  AppendUnsigned(text, port);
  return OpalTransportAddress(PString(std::move(text)));
}

OpalTransportAddress SIP_PDU::GetSendAddress(const SIPURL& requestURI,
                                             const PStringList& routeSet) {
  // Only the first route counts: when it yields an empty URL the request goes to the Request-URI,
  // not to the next route.
  if (!routeSet.IsEmpty()) {
    SIPURL first(routeSet[0]);
    if (!first.IsEmpty())
      return first.GetHostAddress();
  }
  return requestURI.GetHostAddress();
}

// Requests and responses of one transaction give the same key because a response carries the
// request's Via, Call-ID, CSeq and From. Branch "z9hG4bKabc" with CSeq "1 ACK" gives
// "z9hG4bKabc;INVITE". Without a usable Via there is no branch, and the longer key is built.
PString SIP_PDU::GetTransactionID() const {
  ViaEntry via;
  TopVia(mime, via);
  uint64_t number = 0;
  std::string cseqText = mime.GetCSeq().str();
  std::string_view cseqMethod;
  ParseCSeq(cseqText, number, cseqMethod);
  std::string cseqName(cseqMethod);
  // An ACK has to find the INVITE transaction it acknowledges. CANCEL keeps its own name, so it
  // gets a key apart from the INVITE whose branch it shares.
  if (cseqName == "ACK")
    cseqName = "INVITE";

  const std::string* branch = via.Param("branch");
  std::string id;
  // The prefix is the RFC 3261 mark of a branch that is unique by itself; other branches cannot be
  // relied on, so several headers are combined instead.
  if (branch != nullptr && IStartsWith(*branch, "z9hG4bK")) {
    id = *branch + ";" + cseqName;
  } else {
    id = mime.GetCallID().str() + ";";
    AppendUnsigned(id, number);
    id += ";" + SIPMIMEInfo::GetFieldParameter("tag", mime.GetFrom()).str() + ";" + via.host + ";" +
          cseqName;
  }
  return PString(std::move(id));
}
