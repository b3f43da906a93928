/*
 * Cleans a text one code point at a time and cuts it to a length counted in code points, not
 * bytes.
 */
#include "gui/remotetext.h"

#include <cstdint>
#include <string>

#include "gui/utf8.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kEllipsis[] = "\xE2\x80\xA6";     // U+2026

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
    // Reached only with input left over, so a text of exactly the limit stays whole. With a limit
    // of 4, "abcdef" has cutAt 3 and becomes "abc" plus the ellipsis; a limit of 0 turns non-empty
    // text into the ellipsis alone.
    if (characters == maxCharacters) {
      out.resize(cutAt);
      out += kEllipsis;
      return PString(out);
    }
    if (maxCharacters > 0 && characters == maxCharacters - 1)
      cutAt = out.size();
    const size_t start = i;
    uint32_t cp = 0;
    if (!utf8::Decode(in, i, cp) || Unwanted(cp, lineFeeds))
      out += kReplacement;
    else
      out.append(in, start, i - start);
    ++characters;
  }
  return PString(out);
}
