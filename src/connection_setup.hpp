#pragma once

#include "connection_schedule.hpp"
#include "name_lookup.hpp"
#include "platform/socket_address.hpp"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The tool's own set-up of one connection: the host's name resolved, then
// TCP connects to its addresses as the connection schedule has them, the
// first that connects kept and the others closed. Driven from the transfer's
// loop: its sockets join the loop's wait, and it moves on after every wait.
class ConnectionSetUp {
public:
    using Clock = std::chrono::steady_clock;

    // `host` as the resolver takes it: a name, or a numeric address (IPv6
    // without brackets); `zone` that of a scoped IPv6 address, or empty.
    // `wake` breaks the loop's wait from the resolver's thread.
    ConnectionSetUp(const std::string& host, std::string zone, const std::string& port, Clock::time_point setUpEnds,
                    std::function<void()> wake);
    ~ConnectionSetUp();
    ConnectionSetUp(const ConnectionSetUp&) = delete;
    ConnectionSetUp& operator=(const ConnectionSetUp&) = delete;

    enum class Phase {
        Resolving,
        Connecting,
        Connected,
        NameUnknown,  // the resolver found no address
        Failed,       // every address refused or could not be reached
    };
    // Takes the outcome of the last wait (the descriptors waitFor gave, with
    // what happened to them) and starts or gives up attempts as due at `now`.
    Phase advance(Clock::time_point now, std::span<const curl_waitfd> waited);
    // The attempts' sockets, each waited on until it is writable.
    std::vector<curl_waitfd> waitFor() const;
    // When advance has something to do at the latest, waits aside.
    std::optional<Clock::time_point> nextEvent() const;

    // The connected socket, now the caller's, and the address it reached.
    curl_socket_t takeConnected();
    const SocketAddress& connectedAddress() const;

private:
    struct Attempt {
        std::size_t address;
        curl_socket_t socket;
        Clock::time_point deadline;
    };
    void endAttempt(std::size_t running, Clock::time_point now, bool connected);

    Clock::time_point setUpEnds_;
    std::string zone_;
    NameLookup lookup_;
    Phase phase_ = Phase::Resolving;
    std::vector<SocketAddress> addresses_;
    std::vector<connection_schedule::Family> families_;
    Clock::time_point resolvedAt_{};
    std::vector<connection_schedule::AttemptEnd> ended_;
    std::vector<bool> started_;
    std::vector<Attempt> running_;
    std::optional<Clock::time_point> nextEvent_;
    curl_socket_t connected_ = CURL_SOCKET_BAD;
    std::size_t connectedAddress_ = 0;
};
