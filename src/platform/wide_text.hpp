#pragma once

#include <string>
#include <string_view>

// UTF-8 and the UTF-16 of the Windows wide-character interfaces. Unpaired
// surrogates and invalid bytes become U+FFFD; text too long for the
// interfaces becomes empty.
std::string utf8FromWide(std::wstring_view wide);
std::wstring wideFromUtf8(std::string_view text);
