// Texts held as UTF-8 bytes, as the window side reads them. Well-formed UTF-8 has no overlong
// forms, no surrogates (U+D800-U+DFFF) and nothing above U+10FFFF; the bytes C0, C1 and F5-FF
// never start a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utf8 {

// Decodes the character at i into cp and moves i past it. A malformed sequence gives false and
// moves i by one byte only, so that a caller going on picks up again at the next byte.
bool Decode(std::string_view text, size_t& i, uint32_t& cp);

// Every byte of the text belongs to a well-formed character.
bool IsValid(std::string_view text);

// The characters of a well-formed text: every byte that does not continue a character.
size_t CharacterCount(std::string_view text);

// A byte U+0000-U+001F or U+007F, which no name, number or title may hold.
bool HasControlCharacter(std::string_view text);

}  // namespace utf8
