#include "response_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Line {
    std::string text;
    int curlCode = 0;  // what curl reports at this line
};

struct HeadCase {
    const char* name;
    std::vector<Line> lines;
    // Expected once the lines are read: an error text, or the head.
    std::optional<std::string> error;
    int code = 0;
    std::string statusText{};
    std::optional<std::string> location{};
    std::optional<std::string> contentEncoding{};
    std::optional<std::int64_t> contentLength{};
    bool chunked = false;
};

// Feeds every line; stops at the first malformed one.
ResponseHeadReader readAll(const std::vector<Line>& lines, bool& malformed, bool http2 = false)
{
    ResponseHeadReader reader;
    reader.setHttp2(http2);
    malformed = false;
    for (const auto& line : lines) {
        if (reader.feed(line.text, line.curlCode) == ResponseHeadReader::Step::Malformed) {
            malformed = true;
            break;
        }
    }
    return reader;
}

TEST(ResponseHead, ReadsHeads)
{
    const std::string blank = "\r\n";
    const HeadCase cases[] = {
        {"plain 404", {{"HTTP/1.1 404 Not Found\r\n", 404}, {blank, 404}}, std::nullopt, 404, "404 Not Found"},
        {"a header line starting with HTTP/ is a header",
         {{"HTTP/1.1 404 Not Found\r\n", 404},
          {"HTTP/1.1 200 OK: x\r\n", 404},
          {"Content-Length: 5\r\n", 404},
          {blank, 404}},
         std::nullopt,
         404,
         "404 Not Found",
         std::nullopt,
         std::nullopt,
         5},
        {"and inside an interim head too",
         {{"HTTP/1.1 100 Continue\r\n", 100},
          {"HTTP/1.1 200 OK: x\r\n", 100},
          {blank, 100},
          {"HTTP/1.1 404 Not Found\r\n", 404},
          {blank, 404}},
         std::nullopt,
         404,
         "404 Not Found"},
        {"lower-case protocol name, as curl takes it",
         {{"http/1.1 200 OK\r\n", 200}, {blank, 200}},
         std::nullopt,
         200,
         "200 OK"},
        {"interim heads then the final one",
         {{"HTTP/1.1 100 Continue\r\n", 100},
          {blank, 100},
          {"HTTP/1.1 103 Early Hints\r\n", 103},
          {"Location: /early\r\n", 103},
          {blank, 103},
          {"HTTP/1.1 302 Found\r\n", 302},
          {"location:  /next \r\n", 302},
          {"Location: /second\r\n", 302},
          {blank, 302}},
         std::nullopt,
         302,
         "302 Found",
         "/next"},
        {"empty Location is none",
         {{"HTTP/1.1 301 Moved\r\n", 301}, {"Location:\r\n", 301}, {"Location: /x\r\n", 301}, {blank, 301}},
         std::nullopt,
         301,
         "301 Moved",
         "/x"},
        // The connection decides how a status line reads, not its text.
        {"HTTP/2 text on an HTTP/1.1 connection",
         {{"HTTP/2 404 Custom Reason\r\n", 404}, {blank, 404}},
         std::nullopt,
         404,
         "404 Custom Reason"},
        {"a code curl read otherwise",
         {{"HTTP/1.1 404 Not Found\r\n", 200}},
         "HTTP status line read two ways \"HTTP/1.1 404 Not Found\""},
        // curl frames the body without a folded line; what it unfolds to
        // has no single reading, wherever it stands.
        {"folded line makes the head malformed",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"X-A: a\r\n", 200}, {"  Location: /no\r\n", 200}},
         "folded header line \"Location: /no\""},
        {"folded Content-Length",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length: 1\r\n", 200}, {"\t000\r\n", 200}},
         "folded header line \"000\""},
        {"folded line in an interim head",
         {{"HTTP/1.1 103 Early Hints\r\n", 103}, {"Link: </a>,\r\n", 103}, {" </b>\r\n", 103}},
         "folded header line \"</b>\""},
        {"blank before the colon",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length : 5\r\n", 200}},
         "blank before the colon in header line \"Content-Length : 5\""},
        {"tab before the colon, on a field we do not read",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"X-Other\t: x\r\n", 200}},
         "blank before the colon in header line \"X-Other\\t: x\""},
        {"CR inside a header line",
         {{"HTTP/1.1 302 Found\r\n", 302}, {"Location: /a\rX-B: 1\r\n", 302}},
         "carriage return inside header line \"Location: /a\\rX-B: 1\""},
        // Only blanks and tabs are white space in a field line: curl reads
        // any other control byte its own way.
        {"form feed where a blank belongs",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length: 100\r\n", 200}, {"Transfer-Encoding:\fchunked\r\n", 200}},
         "control byte in header line \"Transfer-Encoding:\\fchunked\""},
        {"vertical tab after a value",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Transfer-Encoding: chunked\v\r\n", 200}},
         "control byte in header line \"Transfer-Encoding: chunked\\v\""},
        {"NUL in a field we do not read",
         {{"HTTP/1.1 200 OK\r\n", 200}, {std::string("X-A: a\0b\r\n", 10), 200}},
         "control byte in header line \"X-A: a\\x00b\""},
        {"DEL in a name",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"X-\x7f: b\r\n", 200}},
         "control byte in header line \"X-\\x7f: b\""},
        {"tabs around a value",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length:\t7 \t\r\n", 200}, {blank, 200}},
         std::nullopt,
         200,
         "200 OK",
         std::nullopt,
         std::nullopt,
         7},
        {"chunked overrides a declared length",
         {{"HTTP/1.1 200 OK\r\n", 200},
          {"Content-Length: 5\r\n", 200},
          {"transfer-encoding:  Chunked \r\n", 200},
          {blank, 200}},
         std::nullopt,
         200,
         "200 OK",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         true},
        {"a transfer coding other than chunked",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Transfer-Encoding: gzip, chunked\r\n", 200}},
         "unsupported Transfer-Encoding \"gzip, chunked\""},
        {"Transfer-Encoding twice",
         {{"HTTP/1.1 200 OK\r\n", 200},
          {"Transfer-Encoding: chunked\r\n", 200},
          {"Transfer-Encoding: chunked\r\n", 200}},
         "unsupported Transfer-Encoding \"chunked\""},
        {"a bare CR ends the head",
         {{"HTTP/1.1 302 Found\r\n", 302}, {"\rHTTP/1.1 200 OK\r\n", 302}},
         std::nullopt,
         302,
         "302 Found"},
        {"status line without a phrase, LF only", {{"HTTP/1.0 200\n", 200}, {"\n", 200}}, std::nullopt, 200, "200"},
        {"malformed status line", {{"HTTP/1.1 20 Short\r\n", 20}}, "malformed HTTP status line \"HTTP/1.1 20 Short\""},
        {"status line with control bytes is quoted",
         {{"HTTP/1.1 2\x1b[0 X\r\n", 2}},
         "malformed HTTP status line \"HTTP/1.1 2\\x1b[0 X\""},
        {"header line without a colon",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"junk\r\n", 200}},
         "malformed header line \"junk\""},
        {"same Content-Length twice is one value",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length: 10\r\n", 200}, {"Content-Length: 10\r\n", 200}, {blank, 200}},
         std::nullopt,
         200,
         "200 OK",
         std::nullopt,
         std::nullopt,
         10},
        {"a list of the same value",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length: 7 ,7\r\n", 200}, {blank, 200}},
         std::nullopt,
         200,
         "200 OK",
         std::nullopt,
         std::nullopt,
         7},
        {"Content-Length 5 then 10",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length: 5\r\n", 200}, {"Content-Length: 10\r\n", 200}},
         "conflicting Content-Length values"},
        {"Content-Length 10 then 5",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"Content-Length: 10\r\n", 200}, {"Content-Length: 5\r\n", 200}},
         "conflicting Content-Length values"},
        {"interim head's length does not count",
         {{"HTTP/1.1 100 Continue\r\n", 100},
          {"Content-Length: 3\r\n", 100},
          {blank, 100},
          {"HTTP/1.1 200 OK\r\n", 200},
          {"Content-Length: 4\r\n", 200},
          {blank, 200}},
         std::nullopt,
         200,
         "200 OK",
         std::nullopt,
         std::nullopt,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool malformed = false;
        const auto reader = readAll(c.lines, malformed);
        if (c.error) {
            EXPECT_TRUE(malformed);
            EXPECT_EQ(reader.error(), *c.error);
            EXPECT_FALSE(reader.complete());
            continue;
        }
        ASSERT_FALSE(malformed) << reader.error();
        EXPECT_TRUE(reader.complete());
        EXPECT_EQ(reader.head().code, c.code);
        EXPECT_EQ(reader.head().statusText, c.statusText);
        EXPECT_EQ(reader.head().location, c.location);
        EXPECT_EQ(reader.head().contentEncoding, c.contentEncoding);
        EXPECT_EQ(reader.head().contentLength, c.contentLength);
        EXPECT_EQ(reader.head().chunked, c.chunked);
    }
}

TEST(ResponseHead, Http2TextsComeFromTheCode)
{
    // curl writes the :status field as "HTTP/2 404 "; whatever text an
    // HTTP/2 connection's status line holds, the phrase is ours.
    struct Http2Case {
        const char* line;
        int code;
        const char* text;
    };
    const Http2Case cases[] = {
        {"HTTP/2 404 \r\n", 404, "404 Not Found"},
        {"HTTP/2 499 \r\n", 499, "499 "},
        {"HTTP/1.1 404 Custom Reason\r\n", 404, "404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        bool malformed = false;
        const auto reader =
            readAll({{c.line, c.code}, {"content-encoding: gzip\r\n", c.code}, {"\r\n", c.code}}, malformed, true);
        ASSERT_FALSE(malformed) << reader.error();
        EXPECT_TRUE(reader.complete());
        EXPECT_EQ(reader.head().statusText, c.text);
        EXPECT_EQ(reader.head().contentEncoding, "gzip");
    }
}

TEST(ResponseHead, ContentLengthValues)
{
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"10", 10},
        {"0010", 10},
        {"5, 5", 5},
        {"9223372036854775807", 9223372036854775807},
        {"5, 10", std::nullopt},
        {"+10", std::nullopt},
        {"-1", std::nullopt},
        {"10abc", std::nullopt},
        {"0x10", std::nullopt},
        {"1 0", std::nullopt},
        {"", std::nullopt},
        {"5,", std::nullopt},
        {",5", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parseContentLength(value), expected);
    }
}

TEST(ResponseHead, BodyBytesCloseTheHead)
{
    ResponseHeadReader reader;
    reader.feed("HTTP/1.1 302 Found\r\n", 302);
    EXPECT_FALSE(reader.complete());
    EXPECT_TRUE(reader.bodyStarted());
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.head().statusText, "302 Found");

    // After an interim head, body bytes have no status line to close.
    ResponseHeadReader interim;
    interim.feed("HTTP/1.1 100 Continue\r\n", 100);
    interim.feed("\r\n", 100);
    EXPECT_FALSE(interim.bodyStarted());
    EXPECT_FALSE(interim.complete());
    EXPECT_EQ(interim.error(), "response without a status line");
}

TEST(ResponseHead, ReadsTrailers)
{
    // Trailers come when the head is long settled: well-formed ones are
    // ignored, whatever they name, and any line of theirs that a head would
    // have been refused for breaks the body's framing instead.
    struct TrailerCase {
        const char* name;
        std::vector<std::string> pieces;  // as curl hands them over
        std::optional<std::string> error;
    };
    const TrailerCase cases[] = {
        {"well formed, naming the head's own fields",
         {"Content-Encoding: gzip\r\n", "Content-Length: 1\r\n", "Transfer-Encoding: gzip\r\n",
          "Location: /elsewhere\r\n", "HTTP/1.1 404 Not Found: x\r\n", "X-Empty:\r\n"},
         std::nullopt},
        // curl hands over no blank line after the trailers; one that came would be harmless.
        {"a blank line", {"X-Checksum: none\r\n", "\r\n"}, std::nullopt},
        // libcurl 7.88 joins such a line to the head's last field in its own
        // store and reads the body as whole; later versions refuse it.
        {"folded by a blank onto the head", {" gzip\r\n"}, "folded trailer line \"gzip\""},
        {"folded by a tab onto a trailer", {"X-A: 1\r\n", "\tgzip\r\n"}, "folded trailer line \"gzip\""},
        {"control byte", {"X-A: a\x01z\r\n"}, "control byte in trailer line \"X-A: a\\x01z\""},
        {"form feed where a blank belongs", {"X-A:\fb\r\n"}, "control byte in trailer line \"X-A:\\fb\""},
        {"DEL", {"X-A: \x7f\r\n"}, "control byte in trailer line \"X-A: \\x7f\""},
        {"CR inside", {"X-A: a\rb\r\n"}, "carriage return inside trailer line \"X-A: a\\rb\""},
        {"blank before the colon", {"X-A : b\r\n"}, "blank before the colon in trailer line \"X-A : b\""},
        {"no colon", {"junk\r\n"}, "malformed trailer line \"junk\""},
        // As libcurl 7.88 hands over trailers that came while the body was held back.
        {"several lines in one piece", {"X-A: 1\r\nX-B: 2\r\n"}, std::nullopt},
        {"a folded line among them", {"X-A: 1\r\n gzip\r\nX-B: 2\r\n"}, "folded trailer line \"gzip\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseHeadReader reader;
        reader.feed("HTTP/1.1 200 OK\r\n", 200);
        reader.feed("Transfer-Encoding: chunked\r\n", 200);
        reader.feed("Content-Encoding: identity\r\n", 200);
        ASSERT_EQ(reader.feed("\r\n", 200), ResponseHeadReader::Step::Complete);
        bool refused = false;
        for (const auto& piece : c.pieces) {
            // curl reports the final code all along; a trailer cannot change it.
            if (reader.feed(piece, 200) == ResponseHeadReader::Step::Malformed) {
                refused = true;
                break;
            }
        }
        EXPECT_EQ(refused, c.error.has_value());
        if (c.error) {
            EXPECT_EQ(reader.error(), *c.error);
            EXPECT_EQ(reader.feed("X-After: 1\r\n", 200), ResponseHeadReader::Step::Malformed);
        }
        // The head stays complete and as it was read: the tool acted on it already.
        EXPECT_TRUE(reader.complete());
        EXPECT_EQ(reader.head().code, 200);
        EXPECT_EQ(reader.head().statusText, "200 OK");
        EXPECT_EQ(reader.head().contentEncoding, "identity");
        EXPECT_EQ(reader.head().contentLength, std::nullopt);
        EXPECT_EQ(reader.head().location, std::nullopt);
        EXPECT_TRUE(reader.head().chunked);
    }
}

TEST(ResponseHead, TrailersAreCountedAgainstTheCap)
{
    ResponseHeadReader reader;
    reader.feed("HTTP/1.1 200 OK\r\n", 200);
    reader.feed("Transfer-Encoding: chunked\r\n", 200);
    ASSERT_EQ(reader.feed("\r\n", 200), ResponseHeadReader::Step::Complete);
    const std::string line = "X-Trailer: " + std::string(1000 - 13, 't') + "\r\n";
    std::int64_t total = 0;
    while (total + static_cast<std::int64_t>(line.size()) <= maxTrailerBytes) {
        ASSERT_EQ(reader.feed(line, 200), ResponseHeadReader::Step::Complete);
        total += static_cast<std::int64_t>(line.size());
    }
    EXPECT_EQ(reader.feed(line, 200), ResponseHeadReader::Step::Malformed);
    EXPECT_EQ(reader.error(), "response trailers too large (over 300 KiB)");
    // The head read before the trailers stays as it was.
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.head().code, 200);
}

}  // namespace
