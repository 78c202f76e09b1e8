// The text forms of single-precision numbers and durations: every value has
// one, and that text reads back as the same value.

#include "fuzz_input.hpp"
#include "text_forms.hpp"

#include <cmath>
#include <cstring>
#include <optional>

namespace {

// Reads a duration in the form durationText writes ("1h2m3.5s", "-1.5µs");
// empty for anything else.
std::optional<__int128> readDuration(std::string_view text)
{
    // The sign is taken off once and applied to the finished sum, so in "-1h2m" it covers both
    // parts.
    bool negative = false;
    if (text.starts_with("-")) {
        negative = true;
        text.remove_prefix(1);
    }
    struct Unit {
        std::string_view suffix;
        __int128 nanos;
    };
    // "ms" ahead of "m", so the longer suffix wins.
    static constexpr Unit units[] = {{"h", 3600'000'000'000}, {"ms", 1'000'000}, {"m", 60'000'000'000},
                                     {"\u00B5s", 1'000},      {"ns", 1},         {"s", 1'000'000'000}};
    // Each pass takes one number and its unit off the front and adds them up. The sum is 128 bits
    // wide because the lowest 64-bit count has a magnitude one above the highest.
    __int128 total = 0;
    while (!text.empty()) {
        std::size_t length = 0;
        while (length < text.size() && ((text[length] >= '0' && text[length] <= '9') || text[length] == '.')) {
            ++length;
        }
        const std::string_view number = text.substr(0, length);
        text.remove_prefix(length);
        const Unit* unit = nullptr;
        for (const Unit& candidate : units) {
            if (text.starts_with(candidate.suffix)) {
                unit = &candidate;
                break;
            }
        }
        // Also refuses digits with no unit after them, such as a bare "5".
        if (number.empty() || unit == nullptr) {
            return std::nullopt;
        }
        text.remove_prefix(unit->suffix.size());
        __int128 whole = 0;
        __int128 fraction = 0;
        // Worth of the current digit place, in nanoseconds. For "1.5µs" it drops from 1000 to 100,
        // so the 5 adds 500 to the whole part's 1000. Once it reaches 0, further digits add
        // nothing.
        __int128 scale = unit->nanos;
        bool inFraction = false;
        for (const char c : number) {
            if (c == '.') {
                if (inFraction) {
                    return std::nullopt;
                }
                inFraction = true;
            } else if (inFraction) {
                scale /= 10;
                fraction += (c - '0') * scale;
            } else {
                whole = whole * 10 + (c - '0');
            }
        }
        total += whole * unit->nanos + fraction;
    }
    return negative ? -total : total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size >= 4) {
        float value = 0;
        // Copying raw bytes reaches every bit pattern, including NaNs, subnormals and negative
        // zero.
        std::memcpy(&value, data, 4);
        const std::string text = floatText(value);
        FUZZ_CHECK(!text.empty() && isTerminalInert(text));
        // A NaN is judged by its text alone, since "NaN" carries neither its sign nor its payload.
        if (std::isnan(value)) {
            FUZZ_CHECK(text == "NaN");
        } else if (std::isinf(value)) {
            FUZZ_CHECK(text == (value > 0 ? "+Inf" : "-Inf"));
        } else {
            const float back = std::strtof(text.c_str(), nullptr);
            // Comparing bytes tells -0 from +0, which == would not.
            FUZZ_CHECK(std::memcmp(&back, &value, 4) == 0 ||
                       (value == 0 && back == 0 && std::signbit(back) == std::signbit(value)));
        }
    }
    if (size >= 8) {
        std::int64_t nanos = 0;
        // Taken from the end, so from 12 bytes on the duration shares nothing with the float
        // above.
        std::memcpy(&nanos, data + size - 8, 8);
        const std::string text = durationText(nanos);
        const auto back = readDuration(text);
        // Compared at 128 bits, so an oversized result cannot wrap round to a match.
        FUZZ_CHECK(back.has_value() && *back == nanos);
    }
    return 0;
}
