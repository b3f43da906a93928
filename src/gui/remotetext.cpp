#include "gui/remotetext.h"

#include <cstdint>
#include <string>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kEllipsis[] = "\xE2\x80\xA6";     // U+2026

// Decodes one character at i; false (and one byte consumed) for a malformed sequence.
bool Decode(const std::string& s, size_t& i, uint32_t& cp) {
  unsigned char c = s[i];
  size_t n;
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return false;
  }
  for (size_t k = 1; k <= n; ++k) {
    if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += n + 1;
  return true;
}

bool Unwanted(uint32_t cp, LineFeeds lineFeeds) {
  if (cp == '\n')
    return lineFeeds == LineFeeds::Replace;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

PString SanitizeRemoteText(const PString& text, size_t maxCharacters, LineFeeds lineFeeds) {
  const std::string& in = text.str();
  std::string out;
  size_t characters = 0;
  size_t cutAt = 0;  // where the ellipsis goes once the text proves too long
  for (size_t i = 0; i < in.size();) {
    if (characters == maxCharacters) {
      out.resize(cutAt);
      out += kEllipsis;
      return PString(out);
    }
    if (maxCharacters > 0 && characters == maxCharacters - 1)
      cutAt = out.size();
    const size_t start = i;
    uint32_t cp = 0;
    if (!Decode(in, i, cp) || Unwanted(cp, lineFeeds))
      out += kReplacement;
    else
      out.append(in, start, i - start);
    ++characters;
  }
  return PString(out);
}
