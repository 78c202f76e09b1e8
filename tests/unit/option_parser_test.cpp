/*
 * Checks an option parser through tables of argument lists and single values, comparing results
 * and messages exactly. A small struct binds three variables to an option set; parsing writes into
 * those variables, records which options were given and returns an outcome with acceptance, exit
 * status and error text. Each row gets a fresh struct, so nothing carries over between rows.
 * Further tests cover the usage layout and the integer and boolean rules by themselves.
 */
#include "option_parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

// Serves as the first argument and appears unchanged in the listing's title, backslashes included.
constexpr const char* programPath = "C:\\tools\\speed.exe";

// Byte for byte the usage listing of this program.
const std::string expectedListing = "Usage of C:\\tools\\speed.exe:\n"
                                    "  -help\n"
                                    "    \tPrint help message\n"
                                    "  -size int\n"
                                    "    \tSize in MB to test. Currently valid values are 10 and 100. (default 10)\n"
                                    "  -url string\n"
                                    "    \tEnter URL of a web page or file to download.\n";

// The three options bound the way parse_commandline binds them.
struct Program {
    // The starting values differ from the defaults on purpose: a test that then finds 10, an empty
    // string and false knows that the define calls stored them.
    std::int64_t downloadSize = -1;
    std::string url = "unset";
    bool help = true;
    OptionSet options;

    Program()
    {
        // Options are defined in a different order from the listing, which sorts them by name. Of
        // the three defaults only 10 is shown there; the empty string and false are left out.
        options.defineInteger("size", &downloadSize, 10, "Size in MB to test. Currently valid values are 10 and 100.");
        options.defineText("url", &url, "", "Enter URL of a web page or file to download.");
        options.defineBoolean("help", &help, false, "Print help message");
    }
};

// UsageRequest and Rejected both mean that the outcome is not accepted. They differ in exit
// status, 0 against 2, and in whether a message precedes the listing.
enum class Result { Accepted, UsageRequest, Rejected };

// The value fields hold the state expected after parsing, for rejected lists too: options handled
// before the failure keep their new values, and the failing one keeps its old value.
struct ParseCase {
    std::vector<std::string> args;  // after the program path
    std::int64_t downloadSize;
    std::string url;
    bool help;
    // Names of the options set successfully, without dashes and whichever spelling was used. An
    // option left at its default, or whose value failed to parse, is missing.
    std::set<std::string> given;
    Result result;
    std::string messageLine;  // only for Rejected
};

// The brackets keep empty arguments and stray spaces visible in a failure trace.
std::string describe(const std::vector<std::string>& args)
{
    std::string text = "args:";
    for (const auto& arg : args) {
        text += " [" + arg + "]";
    }
    return text;
}

// Number prefixes choose the base: 0x64 is 6*16 + 4 = 100, and 0144 is octal, 64 + 4*8 + 4 = 100.
// A boolean never takes the next argument as its value, so in "-help false" the word false is the
// first non-option; it ends parsing and help stays true. An integer or text option does take the
// next argument, even "--" or another option's name.
const std::vector<ParseCase> parseCases = {
    // Defaults and the four spellings of one option.
    {{}, 10, "", false, {}, Result::Accepted, ""},
    {{"-size", "100"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"-size=100"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"--size", "100"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"--size=100"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"-url", "http://example.test/f", "-size", "100"},
     100,
     "http://example.test/f",
     false,
     {"size", "url"},
     Result::Accepted,
     ""},

    // Number forms.
    {{"-size", "0x64"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "0X64"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "0o144"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "0144"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "1_00"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "0b1010"}, 10, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "+10"}, 10, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "010"}, 8, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "0"}, 0, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "08"}, 10, "", false, {}, Result::Rejected, "invalid value \"08\" for flag -size: parse error"},
    {{"-size", "0x"}, 10, "", false, {}, Result::Rejected, "invalid value \"0x\" for flag -size: parse error"},
    {{"-size", "10.0"}, 10, "", false, {}, Result::Rejected, "invalid value \"10.0\" for flag -size: parse error"},
    {{"-size", "1e3"}, 10, "", false, {}, Result::Rejected, "invalid value \"1e3\" for flag -size: parse error"},
    {{"-size", "_10"}, 10, "", false, {}, Result::Rejected, "invalid value \"_10\" for flag -size: parse error"},
    {{"-size", "10_"}, 10, "", false, {}, Result::Rejected, "invalid value \"10_\" for flag -size: parse error"},
    {{"-size", "1__0"}, 10, "", false, {}, Result::Rejected, "invalid value \"1__0\" for flag -size: parse error"},
    {{"-size="}, 10, "", false, {}, Result::Rejected, "invalid value \"\" for flag -size: parse error"},
    {{"-size", ""}, 10, "", false, {}, Result::Rejected, "invalid value \"\" for flag -size: parse error"},
    {{"-size", "1 0"}, 10, "", false, {}, Result::Rejected, "invalid value \"1 0\" for flag -size: parse error"},
    {{"-size", "\t10\n"},
     10,
     "",
     false,
     {},
     Result::Rejected,
     "invalid value \"\\t10\\n\" for flag -size: parse error"},

    // Range.
    {{"-size", "9223372036854775807"}, INT64_MAX, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "-9223372036854775808"}, INT64_MIN, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "9223372036854775808"},
     10,
     "",
     false,
     {},
     Result::Rejected,
     "invalid value \"9223372036854775808\" for flag -size: value out of range"},
    {{"-size", "-9223372036854775809"},
     10,
     "",
     false,
     {},
     Result::Rejected,
     "invalid value \"-9223372036854775809\" for flag -size: value out of range"},
    {{"-size", "99999999999999999999x"},
     10,
     "",
     false,
     {},
     Result::Rejected,
     "invalid value \"99999999999999999999x\" for flag -size: value out of range"},

    // A value argument is taken whatever it looks like.
    {{"-size", "-10"}, -10, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "-url"}, 10, "", false, {}, Result::Rejected, "invalid value \"-url\" for flag -size: parse error"},
    {{"-url", "-size"}, 10, "-size", false, {"url"}, Result::Accepted, ""},
    {{"-url", "--"}, 10, "--", false, {"url"}, Result::Accepted, ""},
    {{"-size"}, 10, "", false, {}, Result::Rejected, "flag needs an argument: -size"},
    {{"-url"}, 10, "", false, {}, Result::Rejected, "flag needs an argument: -url"},
    {{"--url"}, 10, "", false, {}, Result::Rejected, "flag needs an argument: -url"},
    {{"-url="}, 10, "", false, {"url"}, Result::Accepted, ""},
    {{"-url=a=b"}, 10, "a=b", false, {"url"}, Result::Accepted, ""},
    {{"-url", ""}, 10, "", false, {"url"}, Result::Accepted, ""},

    // The boolean.
    {{"-help"}, 10, "", true, {"help"}, Result::Accepted, ""},
    {{"--help"}, 10, "", true, {"help"}, Result::Accepted, ""},
    {{"-help=true"}, 10, "", true, {"help"}, Result::Accepted, ""},
    {{"-help=1"}, 10, "", true, {"help"}, Result::Accepted, ""},
    {{"-help=T"}, 10, "", true, {"help"}, Result::Accepted, ""},
    {{"-help=false"}, 10, "", false, {"help"}, Result::Accepted, ""},
    {{"-help=0"}, 10, "", false, {"help"}, Result::Accepted, ""},
    {{"-help=yes"}, 10, "", false, {}, Result::Rejected, "invalid boolean value \"yes\" for -help: parse error"},
    {{"-help="}, 10, "", false, {}, Result::Rejected, "invalid boolean value \"\" for -help: parse error"},
    {{"-help", "false"}, 10, "", true, {"help"}, Result::Accepted, ""},
    {{"-help", "-size", "100"}, 100, "", true, {"help", "size"}, Result::Accepted, ""},

    // The parser's own usage request.
    {{"-h"}, 10, "", false, {}, Result::UsageRequest, ""},
    {{"--h"}, 10, "", false, {}, Result::UsageRequest, ""},
    {{"-h=1"}, 10, "", false, {}, Result::UsageRequest, ""},
    {{"-size", "100", "-h", "-x"}, 100, "", false, {"size"}, Result::UsageRequest, ""},

    // Undefined names and bad syntax.
    {{"-file", "x"}, 10, "", false, {}, Result::Rejected, "flag provided but not defined: -file"},
    {{"--file=//server/share/f"}, 10, "", false, {}, Result::Rejected, "flag provided but not defined: -file"},
    {{"-Size", "10"}, 10, "", false, {}, Result::Rejected, "flag provided but not defined: -Size"},
    {{"-help", "-x"}, 10, "", true, {"help"}, Result::Rejected, "flag provided but not defined: -x"},
    {{"-x", "-help"}, 10, "", false, {}, Result::Rejected, "flag provided but not defined: -x"},
    {{"---size"}, 10, "", false, {}, Result::Rejected, "bad flag syntax: ---size"},
    {{"-=5"}, 10, "", false, {}, Result::Rejected, "bad flag syntax: -=5"},
    {{"--=5"}, 10, "", false, {}, Result::Rejected, "bad flag syntax: --=5"},
    {{"-size=100", "---x", "-size", "7"}, 100, "", false, {"size"}, Result::Rejected, "bad flag syntax: ---x"},

    // Where parsing stops.
    {{"--", "-size", "100"}, 10, "", false, {}, Result::Accepted, ""},
    {{"-", "-size", "100"}, 10, "", false, {}, Result::Accepted, ""},
    {{"x", "-size", "100"}, 10, "", false, {}, Result::Accepted, ""},
    {{"-size", "100", "x", "-bogus"}, 100, "", false, {"size"}, Result::Accepted, ""},
    {{"-size", "100", "--", "-bogus"}, 100, "", false, {"size"}, Result::Accepted, ""},

    // The last one wins, and is recorded once.
    {{"-size", "100", "-size", "10"}, 10, "", false, {"size"}, Result::Accepted, ""},
    {{"-url", "a", "--url=b"}, 10, "b", false, {"url"}, Result::Accepted, ""},
};

TEST(OptionParser, ParsesArgumentLists)
{
    for (const ParseCase& row : parseCases) {
        SCOPED_TRACE(describe(row.args));
        // Built anew for each row, because parsing changes the bound variables.
        Program program;
        // Looked at before parsing, to show that the defaults are already in place once the
        // options are defined.
        EXPECT_EQ(program.downloadSize, 10);
        EXPECT_EQ(program.url, "");
        EXPECT_FALSE(program.help);

        // The argument list starts with the program path, as in main; the rows hold what follows
        // it.
        std::vector<std::string> args{programPath};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::set<std::string> given;
        const OptionSet::Outcome outcome = program.options.parse(args, given);

        // An accepted list must produce no error text at all. A usage request gives the listing
        // alone with status 0, while a rejection puts its message line first and ends with status
        // 2.
        std::string expectedError;
        int expectedStatus = 0;
        if (row.result == Result::UsageRequest) {
            expectedError = expectedListing;
        } else if (row.result == Result::Rejected) {
            expectedError = row.messageLine + "\n" + expectedListing;
            expectedStatus = 2;
        }
        EXPECT_EQ(outcome.accepted, row.result == Result::Accepted);
        // The exit status is compared only when the caller is meant to stop, so the test demands
        // nothing of it for an accepted list.
        if (!outcome.accepted) {
            EXPECT_EQ(outcome.exitStatus, expectedStatus);
        }
        EXPECT_EQ(outcome.errorOutput, expectedError);
        // Checked for all three results, since a list that fails halfway must still show what was
        // applied before: "-size=100 ---x -size 7" leaves 100, and the 7 is never reached.
        EXPECT_EQ(program.downloadSize, row.downloadSize);
        EXPECT_EQ(program.url, row.url);
        EXPECT_EQ(program.help, row.help);
        EXPECT_EQ(given, row.given);
    }
}

TEST(OptionParser, UsageListingIsByteExact)
{
    const Program program;
    EXPECT_EQ(program.options.usage(programPath), expectedListing);
}

TEST(OptionParser, UsageListingLayoutRules)
{
    // Short names, back-quoted type words, multi-line usage and quoted text
    // defaults: the parts of the layout this program's own options never reach.
    std::int64_t n = 0;
    std::string name;
    std::string empty;
    bool verbose = false;
    bool on = false;
    OptionSet options;
    // The back-quoted word replaces the type name after the option, and the quotes vanish from the
    // text: "-n count" and "a count of things". The default 0 is not shown.
    options.defineInteger("n", &n, 0, "a `count` of things");
    // A text default is printed in quotes with its own quotes and line feeds escaped, so it stays
    // on one line. A line feed in the usage text does start a new line, indented like the first.
    options.defineText("name", &name, "a \"b\"\n", "first line\nsecond line");
    options.defineText("e", &empty, "", "no default note");
    // A boolean with a one-byte name has its text on the same line after a tab. One-letter options
    // that take a value, such as n and e, still use a second line.
    options.defineBoolean("v", &verbose, false, "verbose");
    options.defineBoolean("on", &on, true, "on by default");
    // This name is one character but two bytes, so it gets the two-line form. It shares its
    // variable with "on" and resets it to false, yet "on" must still be listed with default true:
    // the listing shows the default given at definition, not the variable's present value.
    options.defineBoolean("\xc3\xa9", &on, false, "sorted by byte, after ASCII");
    EXPECT_EQ(options.usage("prog"),
              "Usage of prog:\n"
              "  -e string\n"
              "    \tno default note\n"
              "  -n count\n"
              "    \ta count of things\n"
              "  -name string\n"
              "    \tfirst line\n"
              "    \tsecond line (default \"a \\\"b\\\"\\n\")\n"
              "  -on\n"
              "    \ton by default (default true)\n"
              "  -v\tverbose\n"
              "  -\xc3\xa9\n"
              "    \tsorted by byte, after ASCII\n");
}

// One input for parseInteger. Depending on ok, either value or reason is compared and the other
// field is ignored.
struct IntegerCase {
    std::string text;
    bool ok;
    std::int64_t value;  // when ok
    std::string reason;  // when not ok
};

// The sign comes first, then the base prefix, then the digits, so "-0x10" is -16. An underscore
// may stand between digits or right after a prefix, and the leading 0 of an octal number counts as
// one: "0_10" is 8. The range is not symmetric: 0x8000000000000000, which is 2^63, is accepted
// with a minus sign only.
const std::vector<IntegerCase> integerCases = {
    {"0", true, 0, ""},
    {"00", true, 0, ""},
    {"-0", true, 0, ""},
    {"-0x10", true, -16, ""},
    {"0B101", true, 5, ""},
    {"0O17", true, 15, ""},
    {"0xFF_ff", true, 65535, ""},
    {"0x_ff", true, 255, ""},  // prefix then underscore then digit
    {"0_10", true, 8, ""},
    {"1_000_000", true, 1000000, ""},
    {"0x7fffffffffffffff", true, INT64_MAX, ""},
    {"-0x8000000000000000", true, INT64_MIN, ""},
    {"", false, 0, "parse error"},
    {"+", false, 0, "parse error"},
    {"-", false, 0, "parse error"},
    {"+-5", false, 0, "parse error"},
    {"--5", false, 0, "parse error"},
    {"0b", false, 0, "parse error"},  // too short for a prefix: octal "b"
    {"0b2", false, 0, "parse error"},
    {"0o8", false, 0, "parse error"},
    {"0x_", false, 0, "parse error"},
    {"0xg", false, 0, "parse error"},
    {"z", false, 0, "parse error"},
    {" 10", false, 0, "parse error"},
    {"10 ", false, 0, "parse error"},
    {"1,000", false, 0, "parse error"},
    {"_", false, 0, "parse error"},
    {"0x1_", false, 0, "parse error"},
    {"9223372036854775808", false, 0, "value out of range"},
    {"18446744073709551615", false, 0, "value out of range"},  // fits unsigned, not signed
    {"18446744073709551616", false, 0, "value out of range"},
    {"-18446744073709551616", false, 0, "value out of range"},
    {"0x1_0000_0000_0000_0000", false, 0, "value out of range"},
    // Overflow is reported before characters after it, and before underscores are checked.
    {"_99999999999999999999", false, 0, "value out of range"},
    {"99999999999999999999.5", false, 0, "value out of range"},
};

TEST(OptionParser, IntegerRule)
{
    for (const IntegerCase& row : integerCases) {
        SCOPED_TRACE("text: [" + row.text + "]");
        // No row expects 12345, so a call that reports success without storing a result is caught.
        // What the variable holds after a failure is not checked.
        std::int64_t value = 12345;
        std::string reason;
        const bool ok = parseInteger(row.text, value, reason);
        EXPECT_EQ(ok, row.ok);
        if (row.ok) {
            EXPECT_EQ(value, row.value);
        } else {
            EXPECT_EQ(reason, row.reason);
        }
    }
}

TEST(OptionParser, BooleanRule)
{
    // The accepted set is a fixed list of spellings, not a comparison that ignores case: True and
    // TRUE pass, while tRUE and fAlse must fail.
    const std::vector<std::pair<std::string, bool>> accepted = {
        {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
        {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
    };
    for (const auto& [text, expected] : accepted) {
        SCOPED_TRACE("text: [" + text + "]");
        // Starting from the opposite value makes the check fail if parseBoolean returns true
        // without writing the result.
        bool value = !expected;
        EXPECT_TRUE(parseBoolean(text, value));
        EXPECT_EQ(value, expected);
    }
    for (const std::string text : {"", "yes", "no", "tRUE", "on", " true", "2", "fAlse"}) {
        SCOPED_TRACE("text: [" + text + "]");
        bool value = false;
        EXPECT_FALSE(parseBoolean(text, value));
    }
}

}  // namespace
