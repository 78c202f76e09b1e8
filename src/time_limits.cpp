#include "time_limits.hpp"

void TimeLimits::requestStarted(Clock::time_point now)
{
    sent_ = false;
    setUpStart_ = now;
    handshakeTime_ = {};
    handshakeStart_.reset();
}

void TimeLimits::socketOpened(Clock::time_point now)
{
    // Sockets opened during one set-up (other addresses of the host, the
    // second family) share its clock.
    if (sent_) {
        requestStarted(now);
    }
}

void TimeLimits::handshakeStarted(Clock::time_point now)
{
    handshakeStart_ = now;
}

void TimeLimits::handshakeDone(Clock::time_point now)
{
    if (handshakeStart_) {
        handshakeTime_ += now - *handshakeStart_;
        handshakeStart_.reset();
    }
}

void TimeLimits::requestSent()
{
    sent_ = true;
    handshakeStart_.reset();
}

std::optional<TimeLimits::Deadline> TimeLimits::nextDeadline() const
{
    if (sent_) {
        return std::nullopt;
    }
    // The set-up clock stands still while a handshake, which has a limit of
    // its own, runs; it goes on after it (a proxy's answer to CONNECT comes
    // after the proxy's handshake). A set-up that had run out before the
    // handshake began stays run out.
    const Clock::time_point setUpEnds = setUpStart_ + handshakeTime_ + setUpLimit;
    if (!handshakeStart_ || setUpEnds <= *handshakeStart_) {
        return Deadline{setUpEnds, Limit::SetUp};
    }
    return Deadline{*handshakeStart_ + handshakeLimit, Limit::Handshake};
}

TimeLimits::Limit TimeLimits::exceededLimit(Clock::time_point now) const
{
    const auto deadline = nextDeadline();
    return deadline && now >= deadline->at ? deadline->limit : Limit::None;
}
