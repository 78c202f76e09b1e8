/*
 * Checks the text that formatLine builds and the way printLine delivers such a line to standard
 * output. Formatting is compared as strings from a table. Delivery is tested on descriptor 1
 * itself, which small guard objects point at a pipe or a device and then restore. The failure
 * tests have no output to compare: they pass if printLine returns and the process survives.
 */
#include "line_printer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

struct LineCase {
    const char* name;
    std::string actual;
    std::string expected;
};

// Items are joined by one space whatever they contain, and a line feed ends the line. Three empty
// literals therefore give two spaces, and a literal that already ends in a space gives a double
// one.
TEST(FormatLine, Table)
{
    const std::vector<LineCase> cases = {
        {"empty list", formatLine({}), "\n"},
        {"one literal", formatLine({"Your network speed is:"}), "Your network speed is:\n"},
        {"literal ending in a space gives two spaces", formatLine({"Time for connection: ", 312'456'789ns}),
         "Time for connection:  312.456789ms\n"},
        {"seconds duration", formatLine({"Time to get file: ", 8'500'000'000ns}), "Time to get file:  8.5s\n"},
        {"float between literals", formatLine({"Total data downloaded: ", 102400.0f, "KiloBytes"}),
         "Total data downloaded:  102400 KiloBytes\n"},
        {"mixed floats and literals",
         formatLine({800.0f / 8.5f, "Mega-Bits/second or ", 100.0f / 8.5f, "Mega-Bytes/second"}),
         "94.117645 Mega-Bits/second or  11.764706 Mega-Bytes/second\n"},
        {"infinite speeds", formatLine({1.0f / 0.0f, "Mega-Bits/second or ", 1.0f / 0.0f, "Mega-Bytes/second"}),
         "+Inf Mega-Bits/second or  +Inf Mega-Bytes/second\n"},
        {"literal beginning with a space", formatLine({"a", " b"}), "a  b\n"},
        {"empty literals still get separators", formatLine({""sv, ""sv, ""sv}), "  \n"},
        {"one empty literal", formatLine({""sv}), "\n"},
        {"duration with micro sign", formatLine({1'500ns}), "1.5\xC2\xB5s\n"},
        {"negative duration and float", formatLine({-1'500ns, -0.0f}), "-1.5\xC2\xB5s -0\n"},
        {"text with its own line feed stays unchanged", formatLine({"a\nb", "c"}), "a\nb c\n"},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << "case: " << c.name;
    }
}

// Points fd 1 somewhere else for the life of the object and puts the
// original back afterwards.
class StdoutRedirect {
public:
    // The original descriptor is duplicated in the initialiser, before dup2 replaces it. The
    // target still belongs to the caller, who must close it separately.
    explicit StdoutRedirect(int target) : saved_(::dup(STDOUT_FILENO)) { ::dup2(target, STDOUT_FILENO); }
    ~StdoutRedirect()
    {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;

private:
    int saved_;
};

// Ignores SIGPIPE for the life of the object, as the tool does from start-up.
class IgnoreSigpipe {
public:
    // std::signal returns the earlier handler, which the destructor puts back. With the default
    // action, writing to a pipe without a reader would kill the whole test process.
    IgnoreSigpipe() : previous_(std::signal(SIGPIPE, SIG_IGN)) { }
    ~IgnoreSigpipe() { std::signal(SIGPIPE, previous_); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    void (*previous_)(int);
};

// On a pipe, read returns 0 only when no write end is open any more, so each copy must be closed
// or this blocks. A read error also ends the loop and returns what has arrived so far.
std::string readAll(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(PrintLine, WritesExactBytesToStandardOutput)
{
    testing::internal::CaptureStdout();
    printLine({"Time for connection: ", 312'456'789ns});
    printLine({});
    printLine({1.0f / 0.0f, "Mega-Bits/second or ", 1.0f / 0.0f, "Mega-Bytes/second"});
    printLine({"Time to get file: ", 1'500ns});
    const std::string captured = testing::internal::GetCapturedStdout();
    EXPECT_EQ(captured,
              "Time for connection:  312.456789ms\n"
              "\n"
              "+Inf Mega-Bits/second or  +Inf Mega-Bytes/second\n"
              "Time to get file:  1.5\xC2\xB5s\n");
}

TEST(PrintLine, WritesThroughAPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // The inner scope matters: while the redirect lives, descriptor 1 is a second write end,
        // and readAll would wait forever.
        StdoutRedirect redirect(fds[1]);
        // 0x1p-10f is 1/1024, which a float holds exactly, so all the digits of 0.0009765625 are
        // expected.
        printLine({"Total data downloaded: ", 0x1p-10f, "KiloBytes"});
    }
    ::close(fds[1]);
    EXPECT_EQ(readAll(fds[0]), "Total data downloaded:  0.0009765625 KiloBytes\n");
    ::close(fds[0]);
}

// A line larger than the pipe's buffer arrives whole while a reader drains it.
TEST(PrintLine, FinishesALongLine)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    // The reader has to run before the line is printed. A megabyte does not fit in the pipe, so
    // without it the write would block for good.
    std::thread reader([&received, readEnd = fds[0]] { received = readAll(readEnd); });
    const std::string longText(1 << 20, 'x');
    {
        StdoutRedirect redirect(fds[1]);
        printLine({longText, "end"});
    }
    ::close(fds[1]);
    // Joining comes after the last write end is closed, which lets the thread finish, and before
    // the main thread looks at received.
    reader.join();
    ::close(fds[0]);
    // The 5 extra bytes are the separating space, "end" and the line feed: 1048576 + 5 = 1048581.
    EXPECT_EQ(received.size(), longText.size() + 5);
    EXPECT_EQ(received, longText + " end\n");
}

TEST(PrintLine, ClosedPipeReturnsQuietly)
{
    IgnoreSigpipe ignore;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    {
        StdoutRedirect redirect(fds[1]);
        printLine({"nobody reads this"});
        // A second line checks that printing still returns quietly after an earlier write has
        // failed.
        printLine({"nor this", 1.5f});
    }
    ::close(fds[1]);
    SUCCEED();
}

TEST(PrintLine, FullDeviceReturnsQuietly)
{
    // Opening this device works, but writes to it fail as if the disk were full.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) {
        GTEST_SKIP() << "no /dev/full here";
    }
    {
        StdoutRedirect redirect(full);
        printLine({"no space for this"});
    }
    ::close(full);
    SUCCEED();
}

TEST(PrintLine, ClosedStandardOutputReturnsQuietly)
{
    const int saved = ::dup(STDOUT_FILENO);
    // Checked before descriptor 1 is closed, since without the copy standard output could not be
    // restored for later tests.
    ASSERT_GE(saved, 0);
    ::close(STDOUT_FILENO);
    printLine({"fd 1 is closed"});
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    SUCCEED();
}

}  // namespace
