#pragma once

#include <chrono>
#include <optional>

// The two limits on getting a request out: 30 s for connection set-up (name
// resolution, TCP and any proxy tunnel) and 10 s for each TLS handshake. Fed
// by the socket and TLS events of the transfer; the clock is the caller's, so
// the rules are tested without waiting.
class TimeLimits {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds setUpLimit{30};
    static constexpr std::chrono::seconds handshakeLimit{10};

    // A request (the first, or one redirect hop) is about to start.
    void requestStarted(Clock::time_point now);
    // curl opened a socket for a new connection. When the request had gone out
    // already, curl is sending it again on a fresh connection (the reused one
    // died), and that set-up is limited like the first.
    void socketOpened(Clock::time_point now);
    void handshakeStarted(Clock::time_point now);
    void handshakeDone(Clock::time_point now);
    // The connection is ready and the request goes out; from here on nothing
    // is limited, neither the wait for the response nor the body.
    void requestSent();

    enum class Limit { None, SetUp, Handshake };
    struct Deadline {
        Clock::time_point at;
        Limit limit;
    };
    // When the nearest limit runs out unless an event comes first; none once
    // the request went out. A point already passed when one has run out.
    std::optional<Deadline> nextDeadline() const;
    // Which limit has run out at `now`.
    Limit exceededLimit(Clock::time_point now) const;

private:
    bool sent_ = false;
    Clock::time_point setUpStart_{};
    // Time spent in finished handshakes of this set-up, which the set-up
    // limit does not count: they have a limit of their own.
    Clock::duration handshakeTime_{};
    std::optional<Clock::time_point> handshakeStart_;
};
