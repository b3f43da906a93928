/*
 * Steps through UTF-8 text and checks it. Decode holds the rules for a well-formed character and
 * IsValid repeats it to the end; the other two functions test single bytes and validate nothing.
 */
#include "gui/utf8.h"

namespace utf8 {

// The caller ensures i < text.size(). After a false return cp may hold a partial value.
bool Decode(std::string_view text, size_t& i, uint32_t& cp) {
  const unsigned char lead = text[i];
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  }
  size_t trail;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
  } else {
    ++i;
    return false;
  }
  for (size_t k = 1; k <= trail; ++k) {
    if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  // Lead and trail bytes alone let these through: ED A0 80 gives U+D800, F4 90 80 80 gives
  // U+110000.
  if ((trail == 2 && cp < 0x800) || (trail == 3 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return false;
  }
  i += trail + 1;
  return true;
}

bool IsValid(std::string_view text) {
  uint32_t cp = 0;
  for (size_t i = 0; i < text.size();)
    if (!Decode(text, i, cp))
      return false;
  return true;
}

size_t CharacterCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80)
      ++n;
  return n;
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F)
      return true;
  return false;
}

}  // namespace utf8
