#include "time_limits.hpp"

#include <gtest/gtest.h>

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
    const auto origin = TimeLimits::Clock::time_point{} + 1000s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimeLimits limits;
        for (const auto& step : c.steps) {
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
        EXPECT_EQ(limits.exceededLimit(origin + c.checkedAt), c.expected);
    }
}

}  // namespace
