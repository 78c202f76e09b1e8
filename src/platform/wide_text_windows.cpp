/*
 * Converts in two calls each way: the first, given no buffer, returns the size needed, and the
 * second fills a string of that size. A failure gives an empty string, just as empty input does.
 */
#include "wide_text.hpp"

#include "windows_headers.hpp"

#include <climits>

std::string utf8FromWide(std::wstring_view wide)
{
    if (wide.empty() || wide.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int wideCount = static_cast<int>(wide.size());
    // With an explicit length no terminating null is needed or counted: the two characters of "µs"
    // give 3 bytes.
    const int byteCount = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideCount, nullptr, 0, nullptr, nullptr);
    if (byteCount <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(byteCount), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideCount, text.data(), byteCount, nullptr, nullptr) !=
        byteCount) {
        return {};
    }
    return text;
}

std::wstring wideFromUtf8(std::string_view text)
{
    // The interface takes the length as an int and treats 0 as an error.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int byteCount = static_cast<int>(text.size());
    // With flags 0, invalid bytes are replaced instead of failing the call.
    const int wideCount = MultiByteToWideChar(CP_UTF8, 0, text.data(), byteCount, nullptr, 0);
    if (wideCount <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(wideCount), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), byteCount, wide.data(), wideCount) != wideCount) {
        return {};
    }
    return wide;
}
