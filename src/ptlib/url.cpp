#include "ptlib/url.h"

#include <ostream>

namespace {

bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsSchemeChar(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

bool IsUnreserved(unsigned char c) {
  return IsAsciiAlpha(char(c)) || IsAsciiDigit(char(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The length of a scheme at the start of text followed by ':', or 0 when there is none.
size_t SchemeLength(const std::string& text) {
  if (text.empty() || !IsAsciiAlpha(text[0]))
    return 0;
  size_t i = 1;
  while (i < text.size() && IsSchemeChar(text[i]))
    ++i;
  return i < text.size() && text[i] == ':' ? i : 0;
}

// "host:8080/..." is a host and port, not a scheme "host".
bool IsPortAfterColon(const std::string& text, size_t colon) {
  size_t end = text.find_first_of("/?#", colon + 1);
  if (end == std::string::npos)
    end = text.size();
  for (size_t i = colon + 1; i < end; ++i)
    if (!IsAsciiDigit(text[i]))
      return false;
  return true;
}

}  // namespace

PURL::PURL(const char* text, const char* defaultScheme) {
  Parse(PString(text), defaultScheme);
}

PURL::PURL(const PString& text, const char* defaultScheme) {
  Parse(text, defaultScheme);
}

BOOL PURL::Parse(const PString& input, const char* defaultScheme) {
  *this = PURL();
  const std::string text = input.Trim().str();
  if (text.empty())
    return FALSE;

  PURL url;
  size_t pos = 0;
  const size_t schemeLength = SchemeLength(text);
  bool authority;
  if (schemeLength > 0 &&
      (text.compare(schemeLength + 1, 2, "//") == 0 || !IsPortAfterColon(text, schemeLength))) {
    url.scheme_ = PString(text.substr(0, schemeLength)).ToLower();
    pos = schemeLength + 1;
    authority = text.compare(pos, 2, "//") == 0;
    if (authority)
      pos += 2;
  } else {
    url.scheme_ =
        PString(defaultScheme != nullptr && *defaultScheme != '\0' ? defaultScheme : "http")
            .ToLower();
    if (text.compare(0, 2, "//") == 0)
      pos = 2;
    authority = text[pos] != '/';
  }
  url.hasAuthority_ = authority;

  if (authority) {
    size_t end = text.find_first_of("/?#", pos);
    if (end == std::string::npos)
      end = text.size();
    std::string auth = text.substr(pos, end - pos);
    pos = end;
    const size_t at = auth.rfind('@');
    if (at != std::string::npos) {
      const std::string userInfo = auth.substr(0, at);
      auth.erase(0, at + 1);
      const size_t colon = userInfo.find(':');
      url.user_ = PString(userInfo.substr(0, colon));
      if (colon != std::string::npos) {
        url.password_ = PString(userInfo.substr(colon + 1));
        url.hasPassword_ = true;
      }
    }
    size_t portColon;
    if (!auth.empty() && auth[0] == '[') {
      const size_t close = auth.find(']');
      if (close == std::string::npos)
        return FALSE;
      portColon = close + 1 < auth.size() && auth[close + 1] == ':' ? close + 1 : std::string::npos;
      if (portColon == std::string::npos && close + 1 != auth.size())
        return FALSE;
    } else {
      portColon = auth.find(':');
    }
    url.host_ = PString(auth.substr(0, portColon));
    if (portColon != std::string::npos) {
      const std::string port = auth.substr(portColon + 1);
      if (port.size() > 5)
        return FALSE;
      int value = 0;
      for (char c : port) {
        if (!IsAsciiDigit(c))
          return FALSE;
        value = value * 10 + (c - '0');
      }
      if (value > 65535)
        return FALSE;
      url.port_ = value;
    }
  }

  size_t end = text.find_first_of("?#", pos);
  if (end == std::string::npos)
    end = text.size();
  url.path_ = PString(text.substr(pos, end - pos));
  if (authority && url.path_.IsEmpty())
    url.path_ = "/";
  pos = end;
  if (pos < text.size() && text[pos] == '?') {
    end = text.find('#', pos);
    if (end == std::string::npos)
      end = text.size();
    url.query_ = PString(text.substr(pos + 1, end - pos - 1));
    url.hasQuery_ = true;
    pos = end;
  }
  if (pos < text.size() && text[pos] == '#') {
    url.fragment_ = PString(text.substr(pos + 1));
    url.hasFragment_ = true;
  }
  *this = url;
  return TRUE;
}

WORD PURL::GetPort() const {
  if (port_ != 0)
    return WORD(port_);
  if (scheme_ == "http")
    return 80;
  if (scheme_ == "https")
    return 443;
  return 0;
}

PString PURL::Format(UrlFormat format, bool maskPassword) const {
  if (IsEmpty())
    return PString();
  PString text;
  switch (format) {
    case PathOnly:
      text = path_.IsEmpty() ? PString("/") : path_;
      if (hasQuery_)
        text += "?" + query_;
      return text;
    case HostPortOnly: return scheme_ + "://" + host_ + ":" + PString(unsigned(GetPort()));
    case LocationOnly:
    case FullURL: break;
  }
  text = scheme_ + ":";
  if (hasAuthority_) {
    text += "//";
    if (format == FullURL && (!user_.IsEmpty() || hasPassword_)) {
      text += user_;
      if (hasPassword_)
        text += ":" + (maskPassword ? PString("****") : password_);
      text += "@";
    }
    text += host_;
    if (port_ != 0)
      text += ":" + PString(port_);
  }
  text += path_;
  if (format == FullURL) {
    if (hasQuery_)
      text += "?" + query_;
    if (hasFragment_)
      text += "#" + fragment_;
  }
  return text;
}

PString PURL::AsString(UrlFormat format) const {
  return Format(format, false);
}

void PURL::PrintOn(std::ostream& strm) const {
  strm << Format(FullURL, true);
}

PObject::Comparison PURL::Compare(const PObject& obj) const {
  const PURL* other = dynamic_cast<const PURL*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  int r = AsString().str().compare(other->AsString().str());
  return r < 0 ? LessThan : (r > 0 ? GreaterThan : EqualTo);
}

PStringToString PURL::GetQueryVars() const {
  PStringToString vars;
  for (const PString& item : query_.Tokenise("&")) {
    if (item.IsEmpty())
      continue;
    const PINDEX eq = item.Find('=');
    if (eq == P_MAX_INDEX)
      vars.SetAt(UntranslateString(item, true), PString());
    else
      vars.SetAt(UntranslateString(item.Left(eq), true), UntranslateString(item.Mid(eq + 1), true));
  }
  return vars;
}

void PURL::SetQueryVars(const PStringToString& vars) {
  PString query;
  for (const auto& var : vars) {
    if (!query.IsEmpty())
      query += "&";
    query += TranslateString(var.first) + "=" + TranslateString(var.second);
  }
  query_ = query;
  hasQuery_ = !query.IsEmpty();
}

PString PURL::TranslateString(const PString& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size_t(text.GetLength()));
  for (unsigned char c : text.str()) {
    if (IsUnreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return PString(std::move(out));
}

PString PURL::UntranslateString(const PString& text, bool plusIsBlank) {
  const std::string& in = text.str();
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += char(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return PString(std::move(out));
}
