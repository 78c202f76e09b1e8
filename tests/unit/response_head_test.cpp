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
};

// Feeds every line; stops at the first malformed one.
ResponseHeadReader readAll(const std::vector<Line>& lines, bool& malformed)
{
    ResponseHeadReader reader;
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
        {"HTTP/2 texts come from the code",
         {{"HTTP/2 404 \r\n", 404},
          {"content-encoding: gzip\r\n", 404},
          {"content-encoding: br\r\n", 404},
          {blank, 404}},
         std::nullopt,
         404,
         "404 Not Found",
         std::nullopt,
         "gzip"},
        {"HTTP/2 code without a phrase", {{"HTTP/2 499 \r\n", 499}, {blank, 499}}, std::nullopt, 499, "499 "},
        {"folded line is not a field",
         {{"HTTP/1.1 200 OK\r\n", 200}, {"X-A: a\r\n", 200}, {"  Location: /no\r\n", 200}, {blank, 200}},
         std::nullopt,
         200,
         "200 OK"},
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
    EXPECT_EQ(reader.head().code, 200);
}

}  // namespace
