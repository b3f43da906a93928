/*
 * Parses, writes, compares and edits SIP addresses, either as a bare URI or as a header field with
 * display name and angle brackets. Parse splits off the display name and the field parameters and
 * leaves what lies between to ParseURI, which fills the members directly; if either fails, the
 * object goes back to empty. Parameters live in two lists, those of the URI and those that follow
 * the closing bracket, and lookups search the URI's list first. An empty scheme marks an empty
 * address, for which the writing methods produce nothing.
 */
#include "sip/sipurl.h"

#include <algorithm>
#include <ostream>

#include "sip/siptext.h"

using namespace siptext;

namespace {

bool IsKnownScheme(std::string_view s) {
  return IEquals(s, "sip") || IEquals(s, "sips") || IEquals(s, "tel") || IEquals(s, "pres") ||
         IEquals(s, "im");
}

bool IsHostChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_';
}

bool IsIPv6Char(char c) {
  return IsDigit(c) || (ToLower(c) >= 'a' && ToLower(c) <= 'f') || c == ':' || c == '.';
}

// RFC 3261 paramchar, without the escapes' own check.
bool IsParamChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-_.!~*'()%[]/:&+$").find(c) != std::string_view::npos;
}

// A name is required but a value is not, so a flag such as "lr" passes.
bool ValidUriParams(const SIPURL::Params& params) {
  for (const auto& p : params) {
    if (p.first.empty())
      return false;
    for (char c : p.first)
      if (!IsParamChar(c))
        return false;
    for (char c : p.second)
      if (!IsParamChar(c))
        return false;
  }
  return true;
}

// Field parameters: token names; token, quoted-string or bracketed-address values.
bool ValidFieldParams(const SIPURL::Params& params) {
  for (const auto& p : params) {
    if (!IsToken(p.first))
      return false;
    // A value that opens with a quote is not checked character by character, since a quoted string
    // may hold blanks and separators.
    if (!p.second.empty() && p.second.front() != '"')
      for (char c : p.second)
        if (!IsTokenChar(c) && c != ':' && c != '[' && c != ']')
          return false;
  }
  return true;
}

// A byte that cannot stand inside a URI.
bool IsBadUriChar(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused as
  // control characters.
  unsigned char u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == '"';
}

// Names match without regard to case and the first of several wins. The pointer is valid until the
// list changes.
const std::pair<std::string, std::string>* FindParam(const SIPURL::Params& params,
                                                     std::string_view name) {
  for (const auto& p : params)
    if (IEquals(p.first, name))
      return &p;
  return nullptr;
}

void AppendParams(std::string& out, const SIPURL::Params& params) {
  for (const auto& p : params) {
    out += ';';
    out += p.first;
    // A parameter without a value is written as its name alone, so "lr=" read in comes out as
    // ";lr".
    if (!p.second.empty()) {
      out += '=';
      out += p.second;
    }
  }
}

PStringToString ToDictionary(const SIPURL::Params& params) {
  PStringToString dict;
  for (const auto& p : params)
    dict.SetAt(PString(p.first), PString(p.second));
  return dict;
}

// Header part of a URI as a sorted list of (lower-case name, value).
std::vector<std::pair<std::string, std::string>> HeaderSet(const std::string& headers) {
  // Sorting makes the order irrelevant: "a=1&B=2" and "b=2&A=1" give the same list. Names are
  // lowered after unescaping, while values keep their case. A trailing '&' adds an empty pair, so
  // "a=1&" differs from "a=1".
  std::vector<std::pair<std::string, std::string>> set;
  size_t start = 0;
  while (start <= headers.size() && !headers.empty()) {
    size_t amp = headers.find('&', start);
    std::string_view item = std::string_view(headers).substr(
        start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = item.find('=');
    set.emplace_back(Lower(Unescape(item.substr(0, eq))),
                     eq == std::string_view::npos ? std::string() : Unescape(item.substr(eq + 1)));
    if (amp == std::string::npos)
      break;
    start = amp + 1;
  }
  std::sort(set.begin(), set.end());
  return set;
}

}  // namespace

SIPURL::SIPURL(const char* str, const char* defaultScheme) {
  Parse(str, defaultScheme);
}

SIPURL::SIPURL(const PString& str, const char* defaultScheme) {
  Parse(str.c_str(), defaultScheme);
}

SIPURL::SIPURL(const PString& name, const OpalTransportAddress& address, WORD port) {
  std::string text = "sip:" + name.str();
  PString ip;
  WORD addrPort = 0;
  bool hasIp = address.GetIpAndPort(ip, addrPort);
  if (name.Find('@') == P_MAX_INDEX && hasIp) {
    std::string host = ip.str();
    // An IPv6 address needs brackets, or the parser would take its first colon for the start of a
    // port.
    if (host.find(':') != std::string::npos)
      host = "[" + host + "]";
    text += "@" + host;
  }
  if (port == 0)
    port = addrPort;
  if (Parse(text.c_str()) && port != 0 && port_ == 0)
    port_ = port;
}

BOOL SIPURL::Parse(const char* cstr, const char* defaultScheme) {
  *this = SIPURL();
  std::string_view s = Trim(cstr != nullptr ? std::string_view(cstr) : std::string_view());
  if (s.empty())
    return FALSE;

  bool ok = true;
  size_t pos = 0;
  std::string display;
  // A quoted name is read first because it may itself contain '<'; after it, only blanks may come
  // before the bracket.
  if (s[0] == '"') {
    ok = ReadQuoted(s, pos, &display);
    while (ok && pos < s.size() && IsLws(s[pos]))
      ++pos;
    ok = ok && pos < s.size() && s[pos] == '<';
  } else {
    // Without quotes, everything before the bracket is the display name. With no bracket at all,
    // pos stays 0 and the text is taken as a bare URI.
    size_t lt = s.find('<');
    if (lt != std::string_view::npos) {
      display = std::string(Trim(s.substr(0, lt)));
      pos = lt;
    }
  }

  std::string_view rest;
  if (ok && pos < s.size() && s[pos] == '<') {
    size_t gt = s.find('>', pos);
    ok = gt != std::string_view::npos && ParseURI(s.substr(pos + 1, gt - pos - 1), defaultScheme);
    if (ok)
      rest = s.substr(gt + 1);
  } else if (ok) {
    // Bare URI: it ends at the first blank; parameters after a blank are field parameters.
    size_t end = 0;
    while (end < s.size() && !IsLws(s[end]))
      ++end;
    ok = ParseURI(s.substr(0, end), defaultScheme);
    if (ok)
      rest = s.substr(end);
  }

  if (ok) {
    rest = Trim(rest);
    // Nothing but parameters may follow the address; other trailing text makes the whole parse
    // fail.
    if (!rest.empty())
      ok = rest[0] == ';' && ParseParams(rest, ';', fieldParams_) && ValidFieldParams(fieldParams_);
  }
  if (!ok) {
    *this = SIPURL();
    return FALSE;
  }
  display_ = std::move(display);
  return TRUE;
}

// Writes to the members as it goes and may leave them half filled when it returns false; Parse
// then clears them.
bool SIPURL::ParseURI(std::string_view uri, const char* defaultScheme) {
  for (char c : uri)
    if (IsBadUriChar(c))
      return false;

  size_t colon = uri.find(':');
  std::string_view rest;
  if (colon != std::string_view::npos && IsKnownScheme(uri.substr(0, colon))) {
    scheme_ = Lower(uri.substr(0, colon));
    rest = uri.substr(colon + 1);
  } else {
    scheme_ = defaultScheme != nullptr && *defaultScheme != '\0' ? Lower(defaultScheme) : "sip";
    if (!IsToken(scheme_))
      return false;
    rest = uri;
  }

  // The headers are cut off before the user is looked for, so an '@' in a header value is not
  // taken for the end of the user part. They are kept as written, with their escapes.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    headers_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // A tel URI has no host: "tel:+123;ext=4" gives user "+123" and one parameter, and host and port
  // stay empty.
  if (scheme_ == "tel") {
    size_t semi = rest.find(';');
    user_ = Unescape(rest.substr(0, semi));
    if (user_.empty())
      return false;
    return semi == std::string_view::npos ||
           (ParseParams(rest.substr(semi), ';', params_) && ValidUriParams(params_));
  }

  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    // Split first and unescaped afterwards, so an escaped ':' or '@' stays part of the user or
    // password instead of dividing it.
    size_t pw = userinfo.find(':');
    user_ = Unescape(userinfo.substr(0, pw));
    if (user_.empty())
      return false;
    if (pw != std::string_view::npos)
      password_ = Unescape(userinfo.substr(pw + 1));
    rest = rest.substr(at + 1);
  }

  size_t i = 0;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    // The shortest accepted form is "[::]", where the closing bracket is at index 3. Only the
    // characters are checked, not the structure of the address.
    if (close == std::string_view::npos || close < 3)
      return false;
    for (size_t k = 1; k < close; ++k)
      if (!IsIPv6Char(rest[k]))
        return false;
    i = close + 1;
  } else {
    while (i < rest.size() && IsHostChar(rest[i]))
      ++i;
    if (i == 0)
      return false;
  }
  // The brackets of an IPv6 address stay in host_, so the writing methods need not add them.
  host_ = std::string(rest.substr(0, i));

  if (i < rest.size() && rest[i] == ':') {
    // 65535 is the highest port accepted. A written port of 0 is stored like a missing one and is
    // not written out again.
    size_t start = ++i;
    while (i < rest.size() && IsDigit(rest[i]))
      ++i;
    uint64_t port = 0;
    if (!ParseUnsigned(rest.substr(start, i - start), 65535, port))
      return false;
    port_ = WORD(port);
  }
  if (i < rest.size()) {
    if (rest[i] != ';')
      return false;
    if (!ParseParams(rest.substr(i), ';', params_) || !ValidUriParams(params_))
      return false;
  }
  return true;
}

void SIPURL::AppendURI(std::string& out, bool maskPassword) const {
  if (scheme_.empty())
    return;
  out += scheme_;
  out += ':';
  if (!user_.empty()) {
    // '?' may stand bare in a user part, but a reader that looks for the headers first would cut
    // the address there: it is written escaped, as any character may be. In a tel number a ';'
    // would start its parameters: there it is escaped too.
    out += Escape(user_, scheme_ == "tel" ? "&=+$,/" : "&=+$,;/");
    if (scheme_ != "tel") {
      if (maskPassword && !password_.empty())
        out += ":****";
      out += '@';
    }
  }
  out += host_;
  if (port_ != 0) {
    out += ':';
    AppendUnsigned(out, port_);
  }
  AppendParams(out, params_);
  if (!headers_.empty()) {
    out += '?';
    out += headers_;
  }
}

// The URI always goes inside angle brackets; otherwise a reader could not tell its parameters from
// the field parameters that follow.
void SIPURL::AppendQuoted(std::string& out, bool maskPassword) const {
  if (scheme_.empty())
    return;
  if (!display_.empty()) {
    out += '"';
    for (char c : display_) {
      // Quote and backslash get a backslash in front, or the name would end early when it is read
      // back.
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    out += "\" ";
  }
  out += '<';
  AppendURI(out, maskPassword);
  out += '>';
  AppendParams(out, fieldParams_);
}

PString SIPURL::AsString() const {
  std::string out;
  AppendURI(out, false);
  return PString(std::move(out));
}

PString SIPURL::AsQuotedString() const {
  std::string out;
  AppendQuoted(out, false);
  return PString(std::move(out));
}

void SIPURL::PrintOn(std::ostream& strm) const {
  std::string out;
  AppendQuoted(out, true);
  strm << out;
}

// Equality follows the URI rules of RFC 3261, not the text; display name and field parameters play
// no part. Unequal addresses are ordered by their text.
PObject::Comparison SIPURL::Compare(const PObject& obj) const {
  const SIPURL* other = dynamic_cast<const SIPURL*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);

  bool equal = IEquals(scheme_, other->scheme_) && user_ == other->user_ &&
               password_ == other->password_ && IEquals(host_, other->host_) &&
               port_ == other->port_;
  if (equal) {
    // user, ttl, method, maddr and transport must match when either side has them; other
    // parameters only when both have them.
    static const char* const mustMatch[] = {"user", "ttl", "method", "maddr", "transport"};
    for (const char* name : mustMatch) {
      auto a = FindParam(params_, name), b = FindParam(other->params_, name);
      // With transport=udp on one side and no transport on the other, the addresses differ,
      // although UDP is the usual default.
      if ((a == nullptr) != (b == nullptr) || (a != nullptr && !IEquals(a->second, b->second)))
        equal = false;
    }
    // Going through one side is enough, because a parameter that the other side lacks is skipped
    // here anyway.
    for (const auto& p : params_) {
      // A name written twice counts with its first value on both sides.
      auto a = FindParam(params_, p.first), b = FindParam(other->params_, p.first);
      if (b != nullptr && !IEquals(Unescape(a->second), Unescape(b->second)))
        equal = false;
    }
    if (equal && (!headers_.empty() || !other->headers_.empty()))
      equal = HeaderSet(headers_) == HeaderSet(other->headers_);
  }
  if (equal)
    return EqualTo;
  int c = AsString().str().compare(other->AsString().str());
  // Different addresses can still produce the same text. The object addresses then decide, so that
  // the result is not EqualTo and swapping the two sides reverses it.
  if (c == 0)
    c = (this < other) ? -1 : 1;
  return c < 0 ? LessThan : GreaterThan;
}

BOOL SIPURL::HasParameter(const PString& name) const {
  return FindParam(params_, name.str()) != nullptr ||
         FindParam(fieldParams_, name.str()) != nullptr;
}

// An absent parameter and one without a value both give an empty string; HasParameter tells them
// apart.
PString SIPURL::GetParameter(const PString& name) const {
  auto p = FindParam(params_, name.str());
  if (p == nullptr)
    p = FindParam(fieldParams_, name.str());
  return p != nullptr ? PString(Unquote(p->second)) : PString();
}

// Replaces the first parameter of that name where it stands, in either list. A new one goes by its
// name: tag, expires and q describe the header field and go after the bracket, others into the
// URI. The value is stored unchecked.
void SIPURL::SetParameter(const PString& name, const PString& value) {
  for (Params* list : {&params_, &fieldParams_})
    for (auto& p : *list)
      if (IEquals(p.first, name.str())) {
        p.second = value.str();
        return;
      }
  bool field =
      IEquals(name.str(), "tag") || IEquals(name.str(), "expires") || IEquals(name.str(), "q");
  (field ? fieldParams_ : params_).emplace_back(name.str(), value.str());
}

// Removes every occurrence from both lists, unlike SetParameter, which changes just the first it
// finds.
void SIPURL::RemoveParameter(const PString& name) {
  for (Params* list : {&params_, &fieldParams_})
    list->erase(std::remove_if(list->begin(), list->end(),
                               [&](const auto& p) { return IEquals(p.first, name.str()); }),
                list->end());
}

PStringToString SIPURL::GetParamVars() const {
  return ToDictionary(params_);
}

PStringToString SIPURL::GetFieldParamVars() const {
  return ToDictionary(fieldParams_);
}

OpalTransportAddress SIPURL::GetHostAddress() const {
  if (scheme_.empty() || host_.empty())
    return OpalTransportAddress();
  std::string proto = "udp";
  if (auto t = FindParam(params_, "transport"); t != nullptr && IsToken(t->second))
    proto = Lower(t->second);
  std::string host = host_;
  if (auto m = FindParam(params_, "maddr"); m != nullptr && !m->second.empty())
    host = m->second;
  WORD port = port_ != 0 ? port_ : WORD(scheme_ == "sips" ? 5061 : 5060);
  std::string text = proto + "$" + host + ":";
  AppendUnsigned(text, port);
  return OpalTransportAddress(PString(std::move(text)));
}

// Strips what belongs to a header field or to a link but not to a request line. The URI's own
// parameters, such as transport or lr, stay, since they affect where the request goes.
void SIPURL::AdjustForRequestURI() {
  display_.clear();
  fieldParams_.clear();
  headers_.clear();
  for (const char* name : {"tag", "expires", "q", "method"})
    RemoveParameter(name);
}
