// Texts that arrive from outside (the remote party's name or number, a SIP reason, the currency
// text, an update's version and message) before they reach a label or a message box.
//
// Control characters (C0, DEL, C1; a line feed only where the caller keeps line feeds) and the
// bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069, which would
// turn the rest of a line around) become U+FFFD, as does every byte that is not well-formed
// UTF-8. A text longer than maxCharacters keeps its first maxCharacters - 1 characters and ends in
// "…". Widgets show the result as plain text; traces keep the text as it came.
#pragma once

#include <cstddef>

#include "ptlib/pstring.h"

enum class LineFeeds { Replace, Keep };

PString SanitizeRemoteText(const PString& text, size_t maxCharacters,
                           LineFeeds lineFeeds = LineFeeds::Replace);
