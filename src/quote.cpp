#include "quote.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "printable_table.inc"

constexpr char hexDigits[] = "0123456789abcdef";

// One decoded step over the input: a code point and the bytes it took, or
// (valid == false) a single byte that does not start valid UTF-8.
struct DecodedCharacter {
    char32_t codePoint = 0;
    std::size_t width = 1;
    bool valid = false;
};

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF)
{
    return byte >= low && byte <= high;
}

// Strict UTF-8: the narrowed ranges for the second byte reject overlong forms,
// surrogates and code points above U+10FFFF. Any failure consumes one byte
// only, so decoding resynchronises on the next byte.
DecodedCharacter decodeAt(std::string_view bytes, std::size_t at)
{
    const auto byte = [&](std::size_t offset) { return static_cast<unsigned char>(bytes[at + offset]); };
    const std::size_t left = bytes.size() - at;
    const unsigned char lead = byte(0);

    if (lead < 0x80) {
        return {lead, 1, true};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left >= 2 && isContinuation(byte(1))) {
            return {static_cast<char32_t>((lead & 0x1F) << 6 | (byte(1) & 0x3F)), 2, true};
        }
        return {};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (left >= 3 && isContinuation(byte(1), low, high) && isContinuation(byte(2))) {
            return {static_cast<char32_t>((lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3, true};
        }
        return {};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (left >= 4 && isContinuation(byte(1), low, high) && isContinuation(byte(2)) && isContinuation(byte(3))) {
            return {static_cast<char32_t>((lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                                          (byte(3) & 0x3F)),
                    4, true};
        }
        return {};
    }
    return {};
}

void appendHex(std::string& out, char32_t value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += hexDigits[(value >> shift) & 0xF];
    }
}

void appendEscaped(std::string& out, char32_t codePoint)
{
    switch (codePoint) {
    case U'"':
        out += "\\\"";
        return;
    case U'\\':
        out += "\\\\";
        return;
    case U'\a':
        out += "\\a";
        return;
    case U'\b':
        out += "\\b";
        return;
    case U'\f':
        out += "\\f";
        return;
    case U'\n':
        out += "\\n";
        return;
    case U'\r':
        out += "\\r";
        return;
    case U'\t':
        out += "\\t";
        return;
    case U'\v':
        out += "\\v";
        return;
    default:
        break;
    }
    if (codePoint < 0x20 || codePoint == 0x7F) {
        out += "\\x";
        appendHex(out, codePoint, 2);
    } else if (codePoint < 0x10000) {
        out += "\\u";
        appendHex(out, codePoint, 4);
    } else {
        out += "\\U";
        appendHex(out, codePoint, 8);
    }
}

// What a terminal may act on rather than show: C0 controls (tab aside, which
// only moves the cursor forward), DEL and the C1 controls, CSI U+009B and
// OSC U+009D among them.
bool isTerminalControl(char32_t codePoint)
{
    return (codePoint < 0x20 && codePoint != U'\t') || (codePoint >= 0x7F && codePoint <= 0x9F);
}

// Each character of bytes as it is when keep() says so, else as an escape;
// a byte that does not start valid UTF-8 always becomes \xNN.
template <typename Keep> void appendText(std::string& out, std::string_view bytes, Keep keep)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const DecodedCharacter decoded = decodeAt(bytes, at);
        if (!decoded.valid) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(bytes[at]), 2);
        } else if (keep(decoded.codePoint)) {
            out.append(bytes.substr(at, decoded.width));
        } else {
            appendEscaped(out, decoded.codePoint);
        }
        at += decoded.width;
    }
}

}  // namespace

bool isPrintable(char32_t codePoint)
{
    // The first range whose last code point is not below codePoint is the only
    // one that can hold it.
    const auto* range = std::lower_bound(std::begin(printableRanges), std::end(printableRanges), codePoint,
                                         [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return range != std::end(printableRanges) && range->first <= codePoint;
}

std::string quote(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    appendText(out, bytes, [](char32_t c) { return c != U'"' && c != U'\\' && isPrintable(c); });
    out += '"';
    return out;
}

std::string terminalSafe(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    appendText(out, bytes, [](char32_t c) { return !isTerminalControl(c); });
    return out;
}
