#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

// When each connection attempt of one set-up starts and how long it may run.
// The addresses of one family are tried one after another, each attempt
// taking an equal share of the set-up time left, but at least two seconds
// (all that is left, when that is less); the other family, when the host has
// both, goes its own way from 300 ms in. The first connection made ends the
// set-up. The clock is the caller's, so the schedule is tested without
// waiting, as the time limits are.
namespace connection_schedule {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds attemptFloor{2};
constexpr std::chrono::milliseconds otherFamilyDelay{300};

enum class Family { IPv4, IPv6 };

// An attempt that ended before its deadline: it failed (refused,
// unreachable), handing the rest of its share on, or it connected.
struct AttemptEnd {
    std::size_t address;  // index into the address list
    Clock::time_point at;
    bool connected;
};

struct AttemptTimes {
    Clock::time_point start;
    Clock::time_point deadline;
};

// The share of `left` an attempt gets while `addressesLeft` addresses of its
// family, its own included, wait their turn.
Clock::duration attemptShare(Clock::duration left, std::size_t addressesLeft);

// For each address, in the resolver's order: when its attempt starts and
// when it is given up, or nothing when it never starts (the set-up time ran
// out first, or a connection was made first). `begun` is when the addresses
// were known; `setUpEnds` when the whole set-up runs out. Attempts not in
// `ended` are taken to run to their deadlines.
std::vector<std::optional<AttemptTimes>> plan(std::span<const Family> families, Clock::time_point begun,
                                              Clock::time_point setUpEnds, std::span<const AttemptEnd> ended);

}  // namespace connection_schedule
