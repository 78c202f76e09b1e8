#pragma once

#include <cstdint>
#include <string>

// "0s", "999ns", "1.5µs", "312.456789ms", "1h2m3.5s", ...
std::string durationText(std::int64_t nanoseconds);

// Shortest round-trip digits of a binary32 value, in plain form for decimal
// exponents -4..5 and exponent form ("1.048576e+06") outside that.
std::string floatText(float value);
