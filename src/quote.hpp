#pragma once

#include <string>
#include <string_view>

// A double-quoted, escaped form of arbitrary bytes for messages: printable
// characters stay as they are, everything else becomes an escape.
std::string quote(std::string_view bytes);

// Server text made safe to show on a terminal: C0 controls other than tab,
// DEL, C1 controls and bytes that are not valid UTF-8 become the escapes
// quote() writes; everything else, non-ASCII letters included, stays as sent.
// Unlike quote() it adds no quotation marks and leaves '"' and '\\' alone, so
// an ordinary status text reads exactly as the server wrote it.
std::string terminalSafe(std::string_view bytes);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t codePoint);
