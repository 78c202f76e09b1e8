#include "time_limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

enum class Event { RequestStarted, SocketOpened, HandshakeStarted, HandshakeDone, RequestSent };

struct Step {
    std::chrono::milliseconds at;
    Event event;
};

struct LimitCase {
    const char* name;
    std::vector<Step> steps;
    std::chrono::milliseconds checkedAt;
    TimeLimits::Limit expected;
};

const auto origin = TimeLimits::Clock::time_point{} + 1000s;

TimeLimits replay(const std::vector<Step>& steps)
{
    using enum Event;
    TimeLimits limits;
    for (const auto& step : steps) {
        const auto now = origin + step.at;
        switch (step.event) {
        case RequestStarted:
            limits.requestStarted(now);
            break;
        case SocketOpened:
            limits.socketOpened(now);
            break;
        case HandshakeStarted:
            limits.handshakeStarted(now);
            break;
        case HandshakeDone:
            limits.handshakeDone(now);
            break;
        case RequestSent:
            limits.requestSent();
            break;
        }
    }
    return limits;
}

TEST(TimeLimits, SetUpAndHandshake)
{
    using enum Event;
    using enum TimeLimits::Limit;
    const LimitCase cases[] = {
        {"slow connect within 30 s", {{0ms, RequestStarted}, {0ms, SocketOpened}}, 29s, None},
        {"connect past 30 s", {{0ms, RequestStarted}, {0ms, SocketOpened}}, 31s, SetUp},
        {"handshake within 10 s", {{0ms, RequestStarted}, {1s, HandshakeStarted}}, 10s, None},
        {"handshake past 10 s", {{0ms, RequestStarted}, {1s, HandshakeStarted}}, 11500ms, Handshake},
        {"handshake time is not set-up time",
         {{0ms, RequestStarted}, {25s, HandshakeStarted}, {34s, HandshakeDone}},
         38s,
         None},
        {"waiting for CONNECT after a proxy's handshake",
         {{0ms, RequestStarted}, {1s, HandshakeStarted}, {2s, HandshakeDone}},
         32s,
         SetUp},
        {"nothing limited once the request went out",
         {{0ms, RequestStarted}, {1s, HandshakeStarted}, {2s, HandshakeDone}, {2s, RequestSent}},
         600s,
         None},
        {"a fresh connection after the request went out is limited again",
         {{0ms, RequestStarted}, {1s, RequestSent}, {100s, SocketOpened}, {100s, HandshakeStarted}},
         111s,
         Handshake},
        {"and its set-up too", {{0ms, RequestStarted}, {1s, RequestSent}, {100s, SocketOpened}}, 131s, SetUp},
        {"another address of the same set-up keeps the clock",
         {{0ms, RequestStarted}, {0ms, SocketOpened}, {20s, SocketOpened}},
         31s,
         SetUp},
        {"a new request starts afresh",
         {{0ms, RequestStarted}, {1s, HandshakeStarted}, {2s, HandshakeDone}, {2s, RequestSent}, {50s, RequestStarted}},
         79s,
         None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(c.steps).exceededLimit(origin + c.checkedAt), c.expected);
    }
}

struct DeadlineCase {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::chrono::milliseconds> at;  // none: nothing left to run out
    TimeLimits::Limit limit;
};

// The loop waits until the deadline and no longer: a limit runs out exactly
// there, not a moment before.
TEST(TimeLimits, NextDeadline)
{
    using enum Event;
    using enum TimeLimits::Limit;
    const DeadlineCase cases[] = {
        {"set-up from the start of the request", {{0ms, RequestStarted}, {2s, SocketOpened}}, 30s, SetUp},
        {"the handshake's own limit while it runs", {{0ms, RequestStarted}, {4s, HandshakeStarted}}, 14s, Handshake},
        {"set-up moved on by the handshake's time",
         {{0ms, RequestStarted}, {4s, HandshakeStarted}, {7s, HandshakeDone}},
         33s,
         SetUp},
        {"a proxy's and then the server's handshake",
         {{0ms, RequestStarted}, {4s, HandshakeStarted}, {7s, HandshakeDone}, {20s, HandshakeStarted}},
         30s,
         Handshake},
        {"set-up run out before a handshake began", {{0ms, RequestStarted}, {31s, HandshakeStarted}}, 30s, SetUp},
        {"none once the request went out",
         {{0ms, RequestStarted}, {1s, HandshakeStarted}, {2s, HandshakeDone}, {2s, RequestSent}},
         std::nullopt,
         None},
        {"a fresh connection after the request went out",
         {{0ms, RequestStarted}, {1s, RequestSent}, {100s, SocketOpened}},
         130s,
         SetUp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TimeLimits limits = replay(c.steps);
        const auto deadline = limits.nextDeadline();
        ASSERT_EQ(deadline.has_value(), c.at.has_value());
        if (!deadline) {
            continue;
        }
        EXPECT_EQ(deadline->at, origin + *c.at);
        EXPECT_EQ(deadline->limit, c.limit);
        EXPECT_EQ(limits.exceededLimit(deadline->at - 1ns), None);
        EXPECT_EQ(limits.exceededLimit(deadline->at), c.limit);
    }
}

}  // namespace
