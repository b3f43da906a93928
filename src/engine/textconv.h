// Window texts reach the settings store and the engine through this conversion: the window side
// holds UTF-16 text, the tools layer holds UTF-8.
#pragma once

#include <cstddef>
#include <string>

#include "ptlib/pstring.h"

// UTF-16 to UTF-8, sized for any text (up to 3 bytes per unit, 4 per surrogate pair). A lone
// surrogate becomes U+FFFD. A null text, a text of 2^30 units or more, gives the empty text.
PString CStringToPString(const char16_t* text, std::size_t length);
PString CStringToPString(const std::u16string& text);
