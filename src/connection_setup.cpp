/*
 * Runs one connection set-up as a state machine that the caller steps with advance. Name lookup
 * comes first, then every call recomputes the whole schedule from the lookup's finish time and the
 * attempts recorded as ended, and brings the open sockets into line with it. Between calls the
 * caller waits on the sockets from waitFor, no longer than nextEvent, and hands the results to the
 * next advance. On success takeConnected passes the winning socket on; any socket still held is
 * closed on destruction.
 */
#include "connection_setup.hpp"

#include "platform/connect_attempt.hpp"
#include "platform/socket_close.hpp"

#include <algorithm>
#include <utility>

ConnectionSetUp::ConnectionSetUp(const std::string& host, std::string zone, const std::string& port,
                                 Clock::time_point setUpEnds, std::function<void()> wake)
    : setUpEnds_(setUpEnds), zone_(std::move(zone)), lookup_(host, port, std::move(wake))
{ }

ConnectionSetUp::~ConnectionSetUp()
{
    // Attempts still running when another one connected stay in the list until here.
    for (const auto& attempt : running_) {
        closeSocketSeeingReset(attempt.socket);
    }
    if (connected_ != CURL_SOCKET_BAD) {
        closeSocketSeeingReset(connected_);
    }
}

void ConnectionSetUp::endAttempt(std::size_t running, Clock::time_point now, bool connected)
{
    // Copied, not referenced: the erase below shifts later attempts into this slot.
    const Attempt attempt = running_[running];
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(running));
    ended_.push_back({attempt.address, now, connected});
    if (connected) {
        connected_ = attempt.socket;
        connectedAddress_ = attempt.address;
    } else {
        closeSocketSeeingReset(attempt.socket);
    }
}

ConnectionSetUp::Phase ConnectionSetUp::advance(Clock::time_point now, std::span<const curl_waitfd> waited)
{
    if (phase_ == Phase::Resolving) {
        auto answer = lookup_.answer();
        if (!answer) {
            return phase_;
        }
        if (answer->empty()) {
            return phase_ = Phase::NameUnknown;
        }
        addresses_ = std::move(*answer);
        if (!zone_.empty()) {
            // curl's own rule for a zone naming no interface: the address
            // goes unscoped.
            for (auto& address : addresses_) {
                setZone(address, zone_);
            }
        }
        for (const auto& address : addresses_) {
            families_.push_back(address.ipv6 ? connection_schedule::Family::IPv6 : connection_schedule::Family::IPv4);
        }
        started_.assign(addresses_.size(), false);
        // Set once, since every later plan counts from it; a moving start would push back the
        // attempts still to come.
        resolvedAt_ = now;
        phase_ = Phase::Connecting;
    }
    // Connected, NameUnknown and Failed are final: further calls change nothing.
    if (phase_ != Phase::Connecting) {
        return phase_;
    }

    // Attempts whose sockets the wait found writable or in error have ended.
    for (const auto& fd : waited) {
        const auto attempt = std::find_if(running_.begin(), running_.end(),
                                          [&](const Attempt& running) { return running.socket == fd.fd; });
        if (attempt != running_.end() && fd.revents != 0) {
            endAttempt(static_cast<std::size_t>(attempt - running_.begin()), now, connectSucceeded(fd.fd));
            if (connected_ != CURL_SOCKET_BAD) {
                return phase_ = Phase::Connected;
            }
        }
    }

    // Until the plan stands still: an attempt that fails at once lets the
    // next start at once.
    for (bool changed = true; changed;) {
        changed = false;
        // Each recorded end shifts what follows. With 10 s left and two addresses of one family,
        // the first gets 5 s; if it fails after 1 s, the second starts then and has the remaining
        // 9 s.
        const auto plan = connection_schedule::plan(families_, resolvedAt_, setUpEnds_, ended_);
        nextEvent_.reset();
        const auto wakeAt = [this](Clock::time_point at) {
            if (!nextEvent_ || at < *nextEvent_) {
                nextEvent_ = at;
            }
        };
        for (std::size_t running = 0; running < running_.size();) {
            const auto& times = plan[running_[running].address];
            if (times && now < times->deadline) {
                wakeAt(times->deadline);
                ++running;
            } else {
                // Given up at its deadline: the plan already counts it so.
                closeSocketSeeingReset(running_[running].socket);
                running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(running));
            }
        }
        for (std::size_t address = 0; address < addresses_.size(); ++address) {
            const auto& times = plan[address];
            // The plan keeps listing an address after its attempt is over, so the flag prevents a
            // second try. An address whose whole slot passed between two calls is skipped.
            if (!times || started_[address] || now >= times->deadline) {
                continue;
            }
            if (times->start > now) {
                wakeAt(times->start);
                continue;
            }
            started_[address] = true;
            const curl_socket_t socket = startConnect(addresses_[address]);
            if (socket == CURL_SOCKET_BAD) {
                // The times at hand are outdated by this failure, so the pass stops and plans
                // again. Each repeat has used up one address, which bounds the loop.
                ended_.push_back({address, now, false});
                changed = true;
                break;
            }
            running_.push_back({address, socket, times->deadline});
            wakeAt(times->deadline);
        }
    }
    // With every attempt over before the set-up time ran out, each ended in
    // a failure of its own; at the end of the time, the loop's limit speaks.
    if (running_.empty() && !nextEvent_ && now < setUpEnds_) {
        phase_ = Phase::Failed;
    }
    return phase_;
}

std::vector<curl_waitfd> ConnectionSetUp::waitFor() const
{
    std::vector<curl_waitfd> fds;
    for (const auto& attempt : running_) {
        fds.push_back(curl_waitfd{attempt.socket, CURL_WAIT_POLLOUT, 0});
    }
    return fds;
}

std::optional<ConnectionSetUp::Clock::time_point> ConnectionSetUp::nextEvent() const
{
    // A time left over from connecting would mean nothing in a later phase.
    return phase_ == Phase::Connecting ? nextEvent_ : std::nullopt;
}

curl_socket_t ConnectionSetUp::takeConnected()
{
    // Leaves the empty value behind, so the destructor does not close a socket the caller now
    // owns.
    return std::exchange(connected_, CURL_SOCKET_BAD);
}

const SocketAddress& ConnectionSetUp::connectedAddress() const
{
    // Meaningful only once connected: before that the index is 0 and the list may be empty. The
    // reference lives as long as this object.
    return addresses_[connectedAddress_];
}
