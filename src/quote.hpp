#pragma once

#include <string>
#include <string_view>

// A double-quoted, escaped form of arbitrary bytes for messages: printable
// characters stay as they are, everything else becomes an escape.
std::string quote(std::string_view bytes);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t codePoint);
