#include "quote.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

struct QuoteCase {
    std::string_view input;  // sv literals keep embedded NUL bytes
    std::string_view expected;
};

std::string hexBytes(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%02x ", static_cast<unsigned char>(c));
        text += buffer;
    }
    return text;
}

const std::vector<QuoteCase> quoteCases = {
    // ASCII.
    {""sv, R"("")"sv},
    {"abc"sv, R"("abc")"sv},
    {" -url a=b "sv, R"(" -url a=b ")"sv},
    {"say \"hi\" C:\\x"sv, R"("say \"hi\" C:\\x")"sv},
    {"'`~"sv, R"("'`~")"sv},

    // Control characters.
    {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
    {"\0\x01\x1b\x1f\x7f"sv, R"("\x00\x01\x1b\x1f\x7f")"sv},
    {"a\0b"sv, R"("a\x00b")"sv},

    // Printable non-ASCII stays as UTF-8.
    {"\xc3\xa9"sv, "\"\xc3\xa9\""sv},                                  // é
    {"\xe6\x97\xa5\xe6\x9c\xac"sv, "\"\xe6\x97\xa5\xe6\x9c\xac\""sv},  // 日本
    {"\xc2\xb5s"sv, "\"\xc2\xb5s\""sv},                                // µs
    {"\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""sv},                  // U+1F600, So
    {"\xf0\x90\x8d\x88"sv, "\"\xf0\x90\x8d\x88\""sv},                  // U+10348 Gothic letter
    {"\xf0\xa0\x80\x80"sv, "\"\xf0\xa0\x80\x80\""sv},                  // U+20000 CJK extension B
    {"e\xcc\x81"sv, "\"e\xcc\x81\""sv},                                // combining acute, Mn
    {"\xf3\xa0\x84\x80"sv, "\"\xf3\xa0\x84\x80\""sv},                  // U+E0100 variation selector, Mn
    {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},                          // a real U+FFFD is printable

    // Non-printable code points below U+10000.
    {"\xc2\x80"sv, R"("\u0080")"sv},  // C1 controls
    {"\xc2\x85"sv, R"("\u0085")"sv},
    {"\xc2\x9f"sv, R"("\u009f")"sv},
    {"\xc2\xa0"sv, R"("\u00a0")"sv},      // no-break space, Zs
    {"\xc2\xad"sv, R"("\u00ad")"sv},      // soft hyphen, Cf
    {"\xcd\xb8"sv, R"("\u0378")"sv},      // unassigned
    {"\xe2\x80\x8b"sv, R"("\u200b")"sv},  // zero width space, Cf
    {"\xe2\x80\xa8"sv, R"("\u2028")"sv},  // line separator, Zl
    {"\xe3\x80\x80"sv, R"("\u3000")"sv},  // ideographic space, Zs
    {"\xee\x80\x80"sv, R"("\ue000")"sv},  // private use
    {"\xef\xbb\xbf"sv, R"("\ufeff")"sv},  // byte order mark, Cf
    {"\xef\xbf\xbf"sv, R"("\uffff")"sv},  // noncharacter

    // Non-printable code points above U+FFFF.
    {"\xf0\x9d\x85\xb3"sv, R"("\U0001d173")"sv},  // musical symbol begin beam, Cf
    {"\xf0\x9f\xbf\xbe"sv, R"("\U0001fffe")"sv},  // noncharacter
    {"\xf3\xa0\x80\x81"sv, R"("\U000e0001")"sv},  // language tag, Cf
    {"\xf3\xb0\x80\x80"sv, R"("\U000f0000")"sv},  // private use plane 15
    {"\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv},  // last code point

    // Bytes that are not valid UTF-8, one escape each.
    {"\xff"sv, R"("\xff")"sv},
    {"\xfe\xf5"sv, R"("\xfe\xf5")"sv},
    {"\x80"sv, R"("\x80")"sv},  // stray continuation
    {"a\xbf"
     "b"sv,
     R"("a\xbfb")"sv},
    {"\xc0\x80"sv, R"("\xc0\x80")"sv},                  // overlong NUL
    {"\xc1\xbf"sv, R"("\xc1\xbf")"sv},                  // overlong U+007F
    {"\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"sv},          // overlong "/"
    {"\xe0\x9f\xbf"sv, R"("\xe0\x9f\xbf")"sv},          // overlong U+07FF
    {"\xf0\x80\x80\x80"sv, R"("\xf0\x80\x80\x80")"sv},  // overlong 4-byte NUL
    {"\xf0\x8f\xbf\xbf"sv, R"("\xf0\x8f\xbf\xbf")"sv},  // overlong U+FFFF
    {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},          // surrogate U+D800
    {"\xed\xbf\xbf"sv, R"("\xed\xbf\xbf")"sv},          // surrogate U+DFFF
    {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},  // U+110000
    {"\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"sv},
    {"\xc3"sv, R"("\xc3")"sv},  // truncated at the end
    {"\xe6\x97"sv, R"("\xe6\x97")"sv},
    {"\xf0\x9f\x98"sv, R"("\xf0\x9f\x98")"sv},
    {"\xc3(x"sv, R"("\xc3(x")"sv},  // truncated before ASCII
    {"\xe6\x97"
     "x"sv,
     R"("\xe6\x97x")"sv},
    {"\xe6\xe6\x97\xa5"sv, "\"\\xe6\xe6\x97\xa5\""sv},  // resynchronises on the next byte: 日
    {"\xf0\xc3\xa9"sv, "\"\\xf0\xc3\xa9\""sv},          // ... here é
    {"\xed\x9f\xbb"sv, "\"\xed\x9f\xbb\""sv},           // U+D7FB, below the surrogates: valid, printable
    {"\xed\x9f\xbf"sv, R"("\ud7ff")"sv},                // U+D7FF: valid, unassigned

    // Mixed.
    {"\xc3\xa9\xff\n\"\xc2\x80\xf0\x9f\x98\x80"sv, "\"\xc3\xa9\\xff\\n\\\"\\u0080\xf0\x9f\x98\x80\""sv},
};

TEST(Quote, QuotesBytes)
{
    for (const QuoteCase& row : quoteCases) {
        SCOPED_TRACE("input bytes: " + hexBytes(row.input));
        EXPECT_EQ(quote(row.input), row.expected);
    }
}

TEST(Quote, PrintableClasses)
{
    const std::vector<std::pair<char32_t, bool>> cases = {
        {0x0000, false}, {0x001F, false}, {0x0020, true},   {0x0041, true},    {0x007E, true},    {0x007F, false},
        {0x0080, false}, {0x009F, false}, {0x00A0, false},  {0x00A1, true},    {0x00AC, true},    {0x00AD, false},
        {0x00AE, true},  {0x0378, false}, {0x1680, false},  {0x2000, false},   {0x200B, false},   {0x2028, false},
        {0x2029, false}, {0x3000, false}, {0xD7FF, false},  {0xD800, false},   {0xDFFF, false},   {0xE000, false},
        {0xFFFD, true},  {0xFFFE, false}, {0x1F600, true},  {0x1FAF6, true},   {0x20000, true},   {0xE0001, false},
        {0xE0100, true}, {0xE01EF, true}, {0xE01F0, false}, {0x10FFFF, false}, {0x110000, false}, {0xFFFFFFFF, false},
    };
    for (const auto& [codePoint, expected] : cases) {
        SCOPED_TRACE("code point: " + std::to_string(static_cast<unsigned long>(codePoint)));
        EXPECT_EQ(isPrintable(codePoint), expected);
    }
}

// Server text on its way to a terminal: only what a terminal would act on is
// escaped, in quote()'s forms; every other character passes as sent.
TEST(TerminalSafe, EscapesOnlyWhatATerminalActsOn)
{
    const std::vector<QuoteCase> cases = {
        {""sv, ""sv},
        {"404 Not Found"sv, "404 Not Found"sv},
        {"404 say \"hi\" C:\\x \\x1b"sv, "404 say \"hi\" C:\\x \\x1b"sv},        // no quoting of its own
        {"200 \tOK\t"sv, "200 \tOK\t"sv},                                        // tab stays
        {"404 \x1b[2J\x1b[H"sv, R"(404 \x1b[2J\x1b[H)"sv},                       // clear screen
        {"404 \x1b]52;c;ZXZpbA==\a"sv, R"(404 \x1b]52;c;ZXZpbA==\a)"sv},         // OSC 52 ended by BEL
        {"404 \x1b]52;c;ZXZpbA==\x1b\\"sv, R"(404 \x1b]52;c;ZXZpbA==\x1b\)"sv},  // ... by ESC backslash
        {"404 Not Found\rError reading Web resource:  200 OK"sv,
         R"(404 Not Found\rError reading Web resource:  200 OK)"sv},  // fake success line
        {"404 a\nb"sv, R"(404 a\nb)"sv},
        {"\0\x01\b\x7f"sv, R"(\x00\x01\b\x7f)"sv},
        {"\xc2\x9b"
         "31m\xc2\x9d"
         "0;t\xc2\x9c"sv,
         R"(\u009b31m\u009d0;t\u009c)"sv},  // CSI, OSC, ST in UTF-8
        {"\xc2\x80\xc2\x9f"sv, R"(\u0080\u009f)"sv},
        {"\x9b\xff\xc3"sv, R"(\x9b\xff\xc3)"sv},  // not UTF-8: bare C1 byte among them
        {"\xc0\x9b"sv, R"(\xc0\x9b)"sv},          // overlong ESC
        // Printable non-ASCII, and characters quote() escapes but a terminal only shows.
        {"404 Seite nicht gefunden \xc3\xa4\xc3\xb6 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"sv,
         "404 Seite nicht gefunden \xc3\xa4\xc3\xb6 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"sv},
        {"\xc2\xa0\xc2\xad\xe2\x80\x8b"sv, "\xc2\xa0\xc2\xad\xe2\x80\x8b"sv},
    };
    for (const QuoteCase& row : cases) {
        SCOPED_TRACE("input bytes: " + hexBytes(row.input));
        EXPECT_EQ(terminalSafe(row.input), row.expected);
    }
}

// Whatever comes in, nothing a terminal acts on comes out.
TEST(TerminalSafe, NoControlByteSurvivesAnyByte)
{
    for (int first = 0; first < 256; ++first) {
        for (const int second : {0x1b, 0x80, 0x9b, 0x9d, 0xa9, 0xbf, 0xff}) {
            const char input[] = {'x', static_cast<char>(first), static_cast<char>(second), '\x9b'};
            const std::string safe = terminalSafe(std::string_view(input, sizeof input));
            for (const char c : safe) {
                const auto byte = static_cast<unsigned char>(c);
                EXPECT_FALSE(byte < 0x20 && byte != '\t') << hexBytes(std::string_view(input, sizeof input));
                EXPECT_NE(byte, 0x7f);
            }
            EXPECT_EQ(safe.find("\xc2\x9b"), std::string::npos);
            EXPECT_EQ(safe.find("\xc2\x9d"), std::string::npos);
        }
    }
}

}  // namespace
