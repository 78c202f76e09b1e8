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

TimeLimits::Limit TimeLimits::exceededLimit(Clock::time_point now) const
{
    if (sent_) {
        return Limit::None;
    }
    Clock::duration handshaking = handshakeTime_;
    if (handshakeStart_) {
        const auto current = now - *handshakeStart_;
        if (current > handshakeLimit) {
            return Limit::Handshake;
        }
        handshaking += current;
    }
    // Checked whether or not a handshake is under way: the wait for a proxy's
    // answer to CONNECT comes after the proxy's own handshake.
    if (now - setUpStart_ - handshaking > setUpLimit) {
        return Limit::SetUp;
    }
    return Limit::None;
}
