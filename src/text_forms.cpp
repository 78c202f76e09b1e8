#include "text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr std::uint64_t nanosPerMicro = 1000;
constexpr std::uint64_t nanosPerMilli = 1000 * nanosPerMicro;
constexpr std::uint64_t nanosPerSecond = 1000 * nanosPerMilli;

// `value` as exactly `width` digits with leading zeros, then its trailing
// zeros dropped; `value` is not zero and has at most `width` digits.
std::string fractionDigits(std::uint64_t value, int width)
{
    std::string digits(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

// Whole units, then "." and the fraction only when the remainder is not zero.
std::string unitsText(std::uint64_t nanos, std::uint64_t nanosPerUnit, int fractionWidth, std::string_view unit)
{
    std::string text = std::to_string(nanos / nanosPerUnit);
    if (std::uint64_t remainder = nanos % nanosPerUnit; remainder != 0) {
        text += '.';
        text += fractionDigits(remainder, fractionWidth);
    }
    text += unit;
    return text;
}

std::string magnitudeText(std::uint64_t nanos)
{
    if (nanos == 0) {
        return "0s";
    }
    if (nanos < nanosPerMicro) {
        return unitsText(nanos, 1, 0, "ns");
    }
    if (nanos < nanosPerMilli) {
        return unitsText(nanos, nanosPerMicro, 3, "\u00B5s");
    }
    if (nanos < nanosPerSecond) {
        return unitsText(nanos, nanosPerMilli, 6, "ms");
    }

    std::uint64_t wholeSeconds = nanos / nanosPerSecond;
    const std::uint64_t hours = wholeSeconds / 3600;
    const std::uint64_t minutes = wholeSeconds / 60 % 60;
    wholeSeconds %= 60;

    std::string text;
    if (hours > 0) {
        text += std::to_string(hours);
        text += 'h';
    }
    // "0m" stands between hours and seconds: 1h0m0s, never 1h0s.
    if (hours > 0 || minutes > 0) {
        text += std::to_string(minutes);
        text += 'm';
    }
    text += unitsText(wholeSeconds * nanosPerSecond + nanos % nanosPerSecond, nanosPerSecond, 9, "s");
    return text;
}

// Shortest round-trip digits of a positive finite value with trailing zeros
// dropped, and the decimal exponent of the first digit.
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortestDigits(float magnitude)
{
    // Scientific form of a binary32 is at most "d.dddddddde-XX": 14 bytes.
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
    (void)error;  // cannot fail: the buffer holds every binary32 in scientific form

    const std::size_t e = scientific.find('e');
    ShortestDigits result;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') {
            result.digits += c;
        }
    }
    const std::size_t lastNonZero = result.digits.find_last_not_of('0');
    result.digits.erase(lastNonZero == std::string::npos ? 1 : lastNonZero + 1);

    const std::string_view exponentText = scientific.substr(e + 1);
    const bool negativeExponent = exponentText.front() == '-';
    int exponent = 0;
    for (char c : exponentText.substr(1)) {
        exponent = exponent * 10 + (c - '0');
    }
    result.exponent = negativeExponent ? -exponent : exponent;
    return result;
}

std::string positiveFloatText(float magnitude)
{
    const auto [digits, exponent] = shortestDigits(magnitude);
    const auto count = static_cast<int>(digits.size());
    std::string text;

    // The form follows the exponent of the shortest digits, not of the exact
    // value: the binary32 nearest 0.0001 lies below it yet prints as 0.0001.
    if (exponent < -4 || exponent >= 6) {
        text += digits.front();
        if (count > 1) {
            text += '.';
            text.append(digits, 1);
        }
        text += 'e';
        text += exponent < 0 ? '-' : '+';
        const int exponentMagnitude = exponent < 0 ? -exponent : exponent;
        if (exponentMagnitude < 10) {
            text += '0';
        }
        text += std::to_string(exponentMagnitude);
    } else if (exponent >= 0) {
        const int wholeDigits = exponent + 1;
        if (count <= wholeDigits) {
            text = digits;
            text.append(static_cast<std::size_t>(wholeDigits - count), '0');
        } else {
            text.assign(digits, 0, static_cast<std::size_t>(wholeDigits));
            text += '.';
            text.append(digits, static_cast<std::size_t>(wholeDigits));
        }
    } else {
        text = "0.";
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text += digits;
    }
    return text;
}

}  // namespace

std::string durationText(std::int64_t nanoseconds)
{
    // Unsigned arithmetic: the magnitude of INT64_MIN does not fit int64.
    const auto bits = static_cast<std::uint64_t>(nanoseconds);
    if (nanoseconds < 0) {
        std::string text(1, '-');
        text += magnitudeText(0 - bits);
        return text;
    }
    return magnitudeText(bits);
}

std::string floatText(float value)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    const bool negative = std::signbit(value);
    const float magnitude = negative ? -value : value;
    std::string text = magnitude == 0 ? std::string("0") : positiveFloatText(magnitude);
    return negative ? "-" + text : text;
}
