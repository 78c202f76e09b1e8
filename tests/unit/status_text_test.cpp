#include "status_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct StatusCase {
    const char* line;
    std::optional<std::pair<int, std::string>> expected;  // empty: malformed
};

TEST(StatusText, Http1StatusLines)
{
    const StatusCase cases[] = {
        {"HTTP/1.1 404 Not Found\r\n", {{404, "404 Not Found"}}},
        {"HTTP/1.1 200 OK", {{200, "200 OK"}}},
        {"HTTP/1.0 500\r\n", {{500, "500"}}},
        {"HTTP/1.1    302   Found  \r\n", {{302, "302   Found  "}}},
        {"HTTP/1.1 299 Whatever you like\n", {{299, "299 Whatever you like"}}},
        {"HTTP/1.1 +99 Odd\r\n", {{99, "+99 Odd"}}},
        {"HTTP/1.1 20 Short\r\n", std::nullopt},
        {"HTTP/1.1 2000 Long\r\n", std::nullopt},
        {"HTTP/1.1 -20 Negative\r\n", std::nullopt},
        {"HTTP/1.1 2x0 Letters\r\n", std::nullopt},
        {"HTTP/1.1\r\n", std::nullopt},
        {"HTTP/1.1 \r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto status = parseStatusLine(c.line);
        SCOPED_TRACE(c.line);
        ASSERT_EQ(status.has_value(), c.expected.has_value());
        if (status) {
            EXPECT_EQ(status->code, c.expected->first);
            EXPECT_EQ(status->text, c.expected->second);
        }
    }
}

TEST(StatusText, Http2TextsUseOurPhrases)
{
    EXPECT_EQ(http2Status(200).text, "200 OK");
    EXPECT_EQ(http2Status(404).text, "404 Not Found");
    EXPECT_EQ(http2Status(418).text, "418 I'm a teapot");
    EXPECT_EQ(http2Status(511).text, "511 Network Authentication Required");
    // No phrase: the code and a trailing space.
    EXPECT_EQ(http2Status(499).text, "499 ");
    EXPECT_EQ(http2Status(306).text, "306 ");
}

}  // namespace
