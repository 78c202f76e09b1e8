/*
 * Checks that GzipCounter counts the decoded bytes of a gzip body and tells whole streams from
 * broken ones. The bodies are built in memory, and feedAll() drives a fresh counter through
 * feed(), then finish(), then decodedBytes(). The good bodies go in at several piece sizes and
 * must give the same count each time; the damaged ones must be refused by feed() or by finish().
 */
#include "gzip_counter.hpp"
#include "gzip_members.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string gzipMember(const std::string& data)
{
    return member(data, {.level = Z_BEST_SPEED});
}

struct Fed {
    bool accepted;
    bool finished;
    std::int64_t decoded;
};

// Feeds in pieces of `step` bytes, as a network would deliver them.
Fed feedAll(const std::string& body, std::size_t step)
{
    GzipCounter counter;
    bool accepted = true;
    for (std::size_t at = 0; at < body.size() && accepted; at += step) {
        // The last piece is shorter when step does not divide the body: 10 bytes at step 7 go in
        // as 7 and 3.
        accepted = counter.feed(body.data() + at, std::min(step, body.size() - at));
    }
    return {accepted, counter.finish(), counter.decodedBytes()};
}

TEST(GzipCounter, CountsDecodedBytesAcrossMembersAndSplits)
{
    const std::string big(300000, 'x');
    const std::string one = gzipMember(big);
    const std::string two = gzipMember("hello") + gzipMember(std::string(70000, 'y'));
    for (std::size_t step : {1u, 7u, 4096u, 1000000u}) {
        SCOPED_TRACE(step);
        const auto single = feedAll(one, step);
        EXPECT_TRUE(single.accepted && single.finished);
        EXPECT_EQ(single.decoded, 300000);
        const auto joined = feedAll(two, step);
        EXPECT_TRUE(joined.accepted && joined.finished);
        EXPECT_EQ(joined.decoded, 70005);
    }
}

TEST(GzipCounter, RejectsBrokenStreams)
{
    const std::string good = gzipMember(std::string(5000, 'z'));
    std::string badCrc = good;
    // A member ends in eight bytes, CRC-32 then length, so size - 6 hits the CRC and size - 2 the
    // length.
    badCrc[badCrc.size() - 6] ^= 0x01;
    std::string badLength = good;
    badLength[badLength.size() - 2] ^= 0x01;
    std::string badHeader = good;
    badHeader[0] = 0x00;

    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"crc mismatch", badCrc},
        {"length mismatch", badLength},
        {"not gzip", badHeader},
        {"truncated member", good.substr(0, good.size() - 3)},
        {"garbage after a member", good + "junk"},
        {"second member cut short", good + good.substr(0, 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fed = feedAll(c.body, 512);
        // Either call may report the damage: a cut-off member can look fine until finish() says no
        // more bytes are coming.
        EXPECT_FALSE(fed.accepted && fed.finished);
    }
}

TEST(GzipCounter, EmptyBodyIsAnEmptyStream)
{
    GzipCounter counter;
    EXPECT_TRUE(counter.finish());
    EXPECT_EQ(counter.decodedBytes(), 0);
}

}  // namespace
