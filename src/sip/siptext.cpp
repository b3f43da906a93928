/*
 * Scans and converts the text of SIP messages without regard to locale. FindOutside is the base of
 * SplitList, and ReadQuoted that of ParseParams and Unquote; both treat a backslash in quotes as
 * hiding the next character, so they agree on where a quoted string ends. Trim and SplitList
 * return views into the caller's text, which must outlive them, while the converters return new
 * strings. Functions that fill a list or string append to it, and after a failure it may hold what
 * was read before the error.
 */
#include "sip/siptext.h"

namespace siptext {

bool IsToken(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!IsTokenChar(c))
      return false;
  return true;
}

// Text of blanks only gives an empty view: b reaches e, and the second loop stops at b.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsLws(s[b]))
    ++b;
  while (e > b && IsLws(s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

// Changes only A to Z, so the bytes of UTF-8 characters pass through unaltered.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    c = ToLower(c);
  return r;
}

bool ParseUnsigned(std::string_view s, uint64_t maxValue, uint64_t& value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count towards
  // this length.
  if (s.empty() || s.size() > 20)
    return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c))
      return false;
    unsigned d = unsigned(c - '0');
    if (v > (maxValue - d) / 10)
      return false;
    v = v * 10 + d;
  }
  // Written only on success; after a failure the caller's value is unchanged.
  value = v;
  return true;
}

// Scanning starts in the unquoted state, so from must not lie inside quotes or angle brackets. bad
// is only ever set, not cleared, so the caller has to start it at false. An unclosed '<' gives
// npos without setting bad.
size_t FindOutside(std::string_view s, char c, size_t from, bool skipAngles, bool* bad) {
  bool quoted = false;
  bool angle = false;
  for (size_t i = from; i < s.size(); ++i) {
    char ch = s[i];
    if (quoted) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        quoted = false;
      continue;
    }
    if (ch == c && !angle)
      return i;
    if (ch == '"')
      quoted = true;
    else if (skipAngles && ch == '<')
      angle = true;
    else if (skipAngles && ch == '>')
      angle = false;
  }
  if (quoted && bad != nullptr)
    *bad = true;
  return std::string_view::npos;
}

// For example, "A, B" <sip:a@h>, <sip:c@h> gives two entries when A, B is quoted, as its comma is
// skipped.
bool SplitList(std::string_view s, std::vector<std::string_view>& out) {
  size_t start = 0;
  for (;;) {
    bool bad = false;
    size_t comma = FindOutside(s, ',', start, true, &bad);
    if (bad)
      return false;
    std::string_view item = Trim(
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty())
      out.push_back(item);
    if (comma == std::string_view::npos)
      return true;
    // After a trailing comma start equals the size, which substr still allows; the last entry is
    // then empty and dropped.
    start = comma + 1;
  }
}

bool ReadQuoted(std::string_view s, size_t& pos, std::string* text) {
  if (pos >= s.size() || s[pos] != '"')
    return false;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // The escaped character is taken as it is, so an escaped quote does not end the string. A
      // backslash at the very end leaves the string unclosed.
      if (++i >= s.size())
        return false;
      if (text != nullptr)
        *text += s[i];
    } else if (c == '"') {
      // pos moves only here, so a failed read leaves it where it was.
      pos = i + 1;
      return true;
    } else if (text != nullptr) {
      *text += c;
    }
  }
  return false;
}

bool ParseParams(std::string_view s, char sep, ParamList& out) {
  size_t i = 0;
  const size_t n = s.size();
  if (out.capacity() < out.size() + 4)
    out.reserve(out.size() + 4);  // one allocation for the usual few
  for (;;) {
    // Skips separators along with blanks, so doubled, leading and trailing ones are harmless.
    while (i < n && (IsLws(s[i]) || s[i] == sep))
      ++i;
    if (i >= n)
      return true;
    size_t nameStart = i;
    while (i < n && !IsLws(s[i]) && s[i] != '=' && s[i] != sep)
      ++i;
    std::string_view name = s.substr(nameStart, i - nameStart);
    // An empty name arises from text such as "=x".
    if (name.empty() || name.find('"') != std::string_view::npos)
      return false;
    while (i < n && IsLws(s[i]))
      ++i;
    std::string value;
    if (i < n && s[i] == '=') {
      ++i;
      while (i < n && IsLws(s[i]))
        ++i;
      size_t valueStart = i;
      if (i < n && s[i] == '"') {
        if (!ReadQuoted(s, i, nullptr))
          return false;
      } else {
        // An unquoted value runs on through '=', so "a=b=c" gives the name "a" and the value
        // "b=c".
        while (i < n && !IsLws(s[i]) && s[i] != sep)
          ++i;
      }
      value.assign(s.substr(valueStart, i - valueStart));
      while (i < n && IsLws(s[i]))
        ++i;
    }
    // Only a separator may follow: "a=b c" is refused. A name alone, such as "lr", is accepted and
    // stored with an empty value, just like "lr=".
    if (i < n && s[i] != sep)
      return false;
    out.emplace_back(std::string(name), std::move(value));
  }
}

std::string Unquote(std::string_view s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"') {
    std::string text;
    size_t pos = 0;
    // If the quote is not closed, the partial text is discarded and the trimmed input is returned
    // with its quote.
    if (ReadQuoted(s, pos, &text))
      return text;
  }
  return std::string(s);
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = ToLower(c);
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, 'A'. Decoded characters are not looked at again, so "%2541"
    // gives "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = HexValue(s[i + 1]), l = HexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        r += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    r += s[i];
  }
  return r;
}

std::string Escape(std::string_view s, std::string_view extra) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c) ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos ||
        extra.find(c) != std::string_view::npos) {
      r += c;
    } else {
      // Made unsigned first, as a negative char would give a negative index into hex. '@' is 0x40
      // and becomes "%40".
      unsigned char u = static_cast<unsigned char>(c);
      r += '%';
      r += hex[u >> 4];
      r += hex[u & 15];
    }
  }
  return r;
}

void AppendUnsigned(std::string& out, uint64_t value) {
  char buf[24];
  int n = 0;
  // The digits come out lowest first and are appended in reverse. The loop runs at least once, so
  // 0 gives "0"; 20 digits at most fit into buf.
  do {
    buf[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0)
    out += buf[--n];
}

}  // namespace siptext
