// Text helpers shared by the SIP message, URL, authentication and SDP parsers. Internal to the
// SIP layer. Every scanner works on string_views and never reads past their ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace siptext {

inline bool IsWsp(char c) {
  return c == ' ' || c == '\t';
}
inline bool IsLws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline char ToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// RFC 3261 token characters.
inline bool IsTokenChar(char c) {
  if (IsAlpha(c) || IsDigit(c))
    return true;
  switch (c) {
    case '-':
    case '.':
    case '!':
    case '%':
    case '*':
    case '_':
    case '+':
    case '`':
    case '\'':
    case '~': return true;
    default: return false;
  }
}
bool IsToken(std::string_view s);

std::string_view Trim(std::string_view s);
// Every header name and parameter name is compared this way: kept inline.
inline bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i]))
      return false;
  return true;
}
bool IStartsWith(std::string_view s, std::string_view prefix);
std::string Lower(std::string_view s);

// Decimal digits only (no sign, no blanks), at most maxValue. False otherwise.
bool ParseUnsigned(std::string_view s, uint64_t maxValue, uint64_t& value);

// Position of the first `c` at or after `from` that is outside double quotes and (when
// skipAngles) outside <...>; npos when none. An unterminated quote gives npos and sets bad.
size_t FindOutside(std::string_view s, char c, size_t from, bool skipAngles, bool* bad = nullptr);

// Splits a header value at commas outside quotes and angle brackets; entries are trimmed and
// empty ones dropped. False when a quote is not closed.
bool SplitList(std::string_view s, std::vector<std::string_view>& out);

// Reads a quoted string starting at s[pos] == '"'; on success pos is after the closing quote
// and text holds the content with backslash escapes removed.
bool ReadQuoted(std::string_view s, size_t& pos, std::string* text);

// "name=value" parameters separated by `sep`, blanks allowed around names, '=' and separators,
// values may be quoted (quotes kept). Stops at the end of s. False on a malformed parameter.
using ParamList = std::vector<std::pair<std::string, std::string>>;
bool ParseParams(std::string_view s, char sep, ParamList& out);

// Value without surrounding double quotes and without backslash escapes.
std::string Unquote(std::string_view s);

// Percent-escapes: decoding leaves a '%' that is not followed by two hex digits as it is.
std::string Unescape(std::string_view s);
// Escapes every byte outside the unreserved set and `extra`.
std::string Escape(std::string_view s, std::string_view extra);

void AppendUnsigned(std::string& out, uint64_t value);

}  // namespace siptext
