#include "body_sink.hpp"
#include "gzip_members.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
    bool accepted;  // every piece was taken
    std::int64_t bytes;
    bool complete;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    return out << "{accepted " << o.accepted << ", bytes " << o.bytes << ", complete " << o.complete << "}";
}

struct SinkCase {
    std::string_view name;
    std::optional<std::string_view> encoding;
    BodySink::End end;  // what tells where the body ends
    bool overTls;
    std::string body;
    bool reset;       // the connection's close met a reset
    bool transferOk;  // curl's own verdict
    Outcome expected;
};

const std::string text(5000, 't');
const std::string packed = member(text, {.level = Z_BEST_SPEED});

std::vector<SinkCase> cases()
{
    using namespace std::string_view_literals;
    using enum BodySink::End;
    const auto gzip = std::optional("gzip"sv);
    const auto none = std::optional<std::string_view>{};
    return {
        // The choice between gzip and the bytes as they came.
        {"raw body counted as received", none, Length, false, "hello", false, true, {true, 5, true}},
        {"gzip decoded", gzip, Length, false, packed, false, true, {true, 5000, true}},
        {"gzip in any letter case", std::optional("GZip"sv), Length, false, packed, false, true, {true, 5000, true}},
        {"another coding left as it came",
         std::optional("br"sv),
         Length,
         false,
         packed,
         false,
         true,
         {true, static_cast<std::int64_t>(packed.size()), true}},
        {"empty gzip body", gzip, Length, false, "", false, true, {true, 0, true}},
        {"gzip cut before its trailer",
         gzip,
         Close,
         false,
         packed.substr(0, packed.size() - 4),
         false,
         true,
         {true, 5000, false}},
        {"bytes that are no gzip", gzip, Close, false, "plain text", false, true, {false, 0, false}},

        // The cut-short rule: a reset ends a body only the close delimits.
        {"close delimits the body, no reset", none, Close, false, "hello", false, true, {true, 5, true}},
        {"close delimits the body, reset", none, Close, false, "hello", true, true, {true, 5, false}},
        {"reset after a declared length", none, Length, false, "hello", true, true, {true, 5, true}},
        {"reset after the last chunk", none, LastChunk, false, "hello", true, true, {true, 5, true}},
        {"reset after the last chunk of gzip", gzip, LastChunk, false, packed, true, true, {true, 5000, true}},
        {"reset after TLS ended the body", none, Close, true, "hello", true, true, {true, 5, true}},
        {"gzip body cut by a reset", gzip, Close, false, packed, true, true, {true, 5000, false}},

        // curl's verdict stands whatever the sink saw.
        {"curl reports an error", none, Length, false, "hello", false, false, {true, 5, false}},
        {"curl reports an error on whole gzip", gzip, Length, true, packed, false, false, {true, 5000, false}},
        {"curl missed the last chunk", none, LastChunk, false, "hello", true, false, {true, 5, false}},
    };
}

TEST(BodySink, TableOfCases)
{
    for (const SinkCase& c : cases()) {
        for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
            BodySink sink({c.encoding, c.end, c.overTls});
            bool accepted = true;
            for (std::size_t at = 0; at < c.body.size() && accepted; at += step) {
                accepted = sink.feed(c.body.data() + at, std::min(step, c.body.size() - at));
            }
            if (c.reset) {
                sink.connectionReset();
            }
            EXPECT_EQ(c.expected, (Outcome{accepted, sink.bytes(), sink.complete(c.transferOk)}))
                << "case: " << c.name << ", pieces of " << step;
        }
    }
}

}  // namespace
