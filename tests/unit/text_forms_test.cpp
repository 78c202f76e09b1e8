#include "text_forms.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

struct DurationCase {
    const char* name;
    std::int64_t nanoseconds;
    std::string expected;
};

// Every row of the documented duration table, then the unit boundaries, the
// fraction widths and the negative forms.
const std::vector<DurationCase> durationCases = {
    {"table: zero", 0, "0s"},
    {"table: 999ns", 999, "999ns"},
    {"table: 1.5us", 1'500, "1.5\xC2\xB5s"},
    {"table: 999.999us", 999'999, "999.999\xC2\xB5s"},
    {"table: 1ms", 1'000'000, "1ms"},
    {"table: 312.456789ms", 312'456'789, "312.456789ms"},
    {"table: 1s", 1'000'000'000, "1s"},
    {"table: 8.500999999s", 8'500'999'999, "8.500999999s"},
    {"table: 1m0s", 60'000'000'000, "1m0s"},
    {"table: 1h0m0s", 3'600'000'000'000, "1h0m0s"},
    {"table: 1h2m3.5s", 3'723'500'000'000, "1h2m3.5s"},
    {"table: 25h1m1.001s", 90'061'001'000'000, "25h1m1.001s"},

    {"1ns", 1, "1ns"},
    {"first microsecond", 1'000, "1\xC2\xB5s"},
    {"microsecond fraction keeps leading zeros", 1'001, "1.001\xC2\xB5s"},
    {"microsecond fraction trimmed", 1'010, "1.01\xC2\xB5s"},
    {"999us", 999'000, "999\xC2\xB5s"},
    {"millisecond fraction keeps leading zeros", 1'000'001, "1.000001ms"},
    {"millisecond fraction trimmed", 2'500'000, "2.5ms"},
    {"last nanosecond below a second", 999'999'999, "999.999999ms"},
    {"second fraction keeps leading zeros", 1'000'000'001, "1.000000001s"},
    {"59 seconds has no minutes", 59'000'000'000, "59s"},
    {"minutes without hours", 61'500'000'000, "1m1.5s"},
    {"59m59s", 3'599'000'000'000, "59m59s"},
    {"zero minutes between hours and seconds", 3'601'000'000'000, "1h0m1s"},
    {"hours beyond a day, no days", 360'000'000'000'000, "100h0m0s"},
    {"largest count", std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},

    {"negative ns", -999, "-999ns"},
    {"negative us", -1'500, "-1.5\xC2\xB5s"},
    {"negative ms", -312'456'789, "-312.456789ms"},
    {"negative s", -1'000'000'000, "-1s"},
    {"negative h", -3'723'500'000'000, "-1h2m3.5s"},
    {"INT64_MIN, whose magnitude does not fit int64", std::numeric_limits<std::int64_t>::min(),
     "-2562047h47m16.854775808s"},
};

TEST(DurationText, Table)
{
    for (const DurationCase& c : durationCases) {
        EXPECT_EQ(durationText(c.nanoseconds), c.expected) << "case: " << c.name << " (" << c.nanoseconds << " ns)";
    }
}

TEST(DurationText, MicroSignIsTwoBytesC2B5)
{
    const std::string text = durationText(1'500);
    ASSERT_EQ(text.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(text[3]), 0xC2);
    EXPECT_EQ(static_cast<unsigned char>(text[4]), 0xB5);
}

struct FloatCase {
    const char* name;
    float value;
    std::string expected;
};

// Each expression is evaluated in single precision, as the report does it.
const std::vector<FloatCase> floatCases = {
    {"table: 102400", 102400.0f, "102400"},
    {"table: 10240", 10240.0f, "10240"},
    {"table: 2^20", 0x1p20f, "1.048576e+06"},
    {"table: 999999.9375", 999999.9375f, "999999.94"},
    {"table: 10^6", 1e6f, "1e+06"},
    {"table: 16777216", 16777216.0f, "1.6777216e+07"},
    {"table: 2^-10", 0x1p-10f, "0.0009765625"},
    {"table: 2^-20", 0x1p-20f, "9.536743e-07"},
    {"table: nearest 0.1", 0.1f, "0.1"},
    {"table: nearest 0.00001", 0.00001f, "1e-05"},
    {"table: nearest 1/3", 1.0f / 3.0f, "0.33333334"},
    {"table: 800 / 8.5", 800.0f / 8.5f, "94.117645"},
    {"table: 100 / 8.5", 100.0f / 8.5f, "11.764706"},
    {"table: largest finite", std::numeric_limits<float>::max(), "3.4028235e+38"},
    {"table: smallest positive", std::numeric_limits<float>::denorm_min(), "1e-45"},
    {"table: +Inf", std::numeric_limits<float>::infinity(), "+Inf"},

    {"-Inf", -std::numeric_limits<float>::infinity(), "-Inf"},
    {"quiet NaN", std::numeric_limits<float>::quiet_NaN(), "NaN"},
    {"negative NaN", -std::numeric_limits<float>::quiet_NaN(), "NaN"},
    {"zero", 0.0f, "0"},
    {"negative zero", -0.0f, "-0"},
    {"negative value", -1.5f, "-1.5"},
    {"negative exponent form", -0x1p20f, "-1.048576e+06"},
    {"one", 1.0f, "1"},
    {"whole number padded with zeros", 100000.0f, "100000"},
    {"last plain exponent, all digits whole", 123456.0f, "123456"},
    {"first exponent form with digits", 1234567.0f, "1.234567e+06"},
    {"plain with fraction at x = 5", 123456.5f, "123456.5"},
    {"nearest 0.0001 lies below it, digits have x = -4", 0.0001f, "0.0001"},
    {"nearest 0.00012", 0.00012f, "0.00012"},
    {"nearest 0.001", 0.001f, "0.001"},
    {"nearest 1.5e-5", 1.5e-5f, "1.5e-05"},
    {"two-digit exponent", 1e10f, "1e+10"},
    {"two-digit negative exponent", 1e-10f, "1e-10"},
    {"smallest normal", std::numeric_limits<float>::min(), "1.1754944e-38"},
    {"largest denormal", 0x0.fffffep-126f, "1.1754942e-38"},
    {"denormal 2^-140", 0x1p-140f, "7.17e-43"},

    // Figures from the report's edge cases.
    {"8192 / 0.001", 8192.0f / 0.001f, "8.1919995e+06"},
    {"80 / 1.234", 80.0f / (1234.0f / 1000.0f), "64.82983"},
    {"10 / 1.234", 10.0f / (1234.0f / 1000.0f), "8.103728"},
    {"8192 / 12", 8192.0f / 12.0f, "682.6667"},
    {"1024 / 12", 1024.0f / 12.0f, "85.333336"},
    {"8 bits in 3 ms", (8.0f / 0x1p20f) / (3.0f / 1000.0f), "0.0025431316"},
    {"1 byte in 3 ms", (1.0f / 0x1p20f) / (3.0f / 1000.0f), "0.00031789145"},
    {"16777217 bytes in KiB", static_cast<float>(std::int64_t{16'777'217}) / 1024.0f, "16384"},
    {"1 GiB in KiB", 0x1p30f / 1024.0f, "1.048576e+06"},
};

TEST(FloatText, Table)
{
    for (const FloatCase& c : floatCases) {
        EXPECT_EQ(floatText(c.value), c.expected) << "case: " << c.name;
    }
}

}  // namespace
