/*
 * Checks the text that print_results writes to standard output. Each case captures the output for
 * given times and size, and compares it with a complete report built from the expected figures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

// Declared by hand, so it must match the definition's parameter types, or the test will not link.
void print_results(std::chrono::nanoseconds openTime, std::chrono::nanoseconds getTime, std::int64_t dataSize);

namespace {

using std::chrono::nanoseconds;

std::string reportFor(std::int64_t openNs, std::int64_t getNs, std::int64_t dataSize)
{
    // Capture must begin before the call and be ended by GetCapturedStdout, which also restores
    // normal output.
    testing::internal::CaptureStdout();
    print_results(nanoseconds(openNs), nanoseconds(getNs), dataSize);
    return testing::internal::GetCapturedStdout();
}

std::string report(const std::string& open, const std::string& get, const std::string& kilo, const std::string& speeds)
{
    const std::string rule(52, '-');
    return rule + "\nNetwork download speed test by Larkwell\n" + rule + "\n\nTime for connection:  " + open +
        "\nTime to get file:  " + get + "\nTotal data downloaded:  " + kilo +
        " KiloBytes\nYour network speed is:\n=====================\n" + speeds + "\n\n";
}

TEST(Report, WholeReport)
{
    EXPECT_EQ(reportFor(312456789, 8500000000, 104857600),
              report("312.456789ms", "8.5s", "102400", "94.117645 Mega-Bits/second or  11.764706 Mega-Bytes/second"));
}

TEST(Report, FiguresInSinglePrecision)
{
    // Speeds use whole milliseconds: 1234999999 ns counts as 1.234 s, so 80 megabits give
    // 64.82983, and 999 µs counts as 0, giving +Inf. A float cannot hold 16777217, so it becomes
    // 16777216, exactly 16384 KiloBytes.
    struct Case {
        std::int64_t openNs, getNs, dataSize;
        const char *get, *kilo, *speeds;
    } cases[] = {
        {1500, 999000, 10485760, "999µs", "10240", "+Inf Mega-Bits/second or  +Inf Mega-Bytes/second"},
        {1500, 1234999999, 10485760, "1.234999999s", "10240",
         "64.82983 Mega-Bits/second or  8.103728 Mega-Bytes/second"},
        {1500, 12000000000, 1073741824, "12s", "1.048576e+06",
         "682.6667 Mega-Bits/second or  85.333336 Mega-Bytes/second"},
        {1500, 1000000, 1073741824, "1ms", "1.048576e+06",
         "8.1919995e+06 Mega-Bits/second or  1.02399994e+06 Mega-Bytes/second"},
        {1500, 3000000, 1, "3ms", "0.0009765625", "0.0025431316 Mega-Bits/second or  0.00031789145 Mega-Bytes/second"},
        {1500, 1000000000, 16777217, "1s", "16384", "128 Mega-Bits/second or  16 Mega-Bytes/second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.get);
        EXPECT_EQ(reportFor(c.openNs, c.getNs, c.dataSize), report("1.5µs", c.get, c.kilo, c.speeds));
    }
}

TEST(Report, NothingForAnEmptyOrFailedRead)
{
    EXPECT_EQ(reportFor(0, 0, 0), "");
    // A negative size prints nothing, even with nonzero times.
    EXPECT_EQ(reportFor(5, 5, -5), "");
}

}  // namespace
