#pragma once

// Helpers shared by the fuzz targets: the raw input cut into the pieces a
// target needs, and a check that stops the run loudly.

#include <curl/curl.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

inline std::string_view asText(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// What main() sets up before anything parses an address: without the UTF-8
// locale and curl's initialisation, every non-ASCII host fails its IDNA
// conversion and that path goes unfuzzed. For LLVMFuzzerInitialize.
inline void setUpLikeMain()
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

// The input split at every `separator` byte; n separators give n + 1 pieces.
inline std::vector<std::string> splitInput(std::string_view input, char separator)
{
    std::vector<std::string> pieces(1);
    for (const char c : input) {
        if (c == separator) {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

// A broken expectation is a finding, like a crash: libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #condition);                   \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

// True when text holds no blank and no control byte, so it cannot end or
// split a request line or a header line.
inline bool fitsOnARequestLine(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

// True when no byte of text is a C0 control other than tab, DEL, the UTF-8
// form of a C1 control, or part of invalid UTF-8.
inline bool isTerminalInert(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
                return false;
            }
            ++at;
            continue;
        }
        std::size_t width = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
        if (byte < 0xc2 || byte > 0xf4 || at + width > text.size()) {
            return false;
        }
        std::uint32_t codePoint = byte & (width == 2 ? 0x1f : width == 3 ? 0x0f : 0x07);
        for (std::size_t i = 1; i < width; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            codePoint = codePoint << 6 | (next & 0x3f);
        }
        const std::uint32_t smallest = width == 2 ? 0x80 : width == 3 ? 0x800 : 0x10000;
        if (codePoint < smallest || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff) ||
            codePoint <= 0x9f) {
            return false;
        }
        at += width;
    }
    return true;
}
