#include "connection_schedule.hpp"

#include <algorithm>

namespace connection_schedule {

Clock::duration attemptShare(Clock::duration left, std::size_t addressesLeft)
{
    if (left <= Clock::duration::zero() || addressesLeft == 0) {
        return Clock::duration::zero();
    }
    const Clock::duration equal = left / static_cast<Clock::rep>(addressesLeft);
    return std::min(left, std::max<Clock::duration>(equal, attemptFloor));
}

namespace {

std::optional<AttemptEnd> endOf(std::size_t address, std::span<const AttemptEnd> ended)
{
    const auto found =
        std::find_if(ended.begin(), ended.end(), [address](const AttemptEnd& end) { return end.address == address; });
    return found == ended.end() ? std::nullopt : std::optional<AttemptEnd>(*found);
}

}  // namespace

std::vector<std::optional<AttemptTimes>> plan(std::span<const Family> families, Clock::time_point begun,
                                              Clock::time_point setUpEnds, std::span<const AttemptEnd> ended)
{
    std::vector<std::optional<AttemptTimes>> times(families.size());
    if (families.empty()) {
        return times;
    }
    // The earliest connection made; nothing starts at or after it.
    std::optional<Clock::time_point> connectedAt;
    for (const auto& end : ended) {
        if (end.connected && (!connectedAt || end.at < *connectedAt)) {
            connectedAt = end.at;
        }
    }
    const auto startsBeforeConnection = [&](Clock::time_point start) { return !connectedAt || start < *connectedAt; };

    // Each family's attempts in a row: the next starts when the one before
    // it ended, or at its deadline.
    struct Lane {
        std::vector<std::size_t> addresses;
        Clock::time_point free;  // when the lane's next attempt may start
    };
    const Family first = families.front();
    Lane lanes[2];
    for (std::size_t address = 0; address < families.size(); ++address) {
        lanes[families[address] == first ? 0 : 1].addresses.push_back(address);
    }
    const auto runLane = [&](Lane& lane) {
        for (std::size_t position = 0; position < lane.addresses.size(); ++position) {
            const std::size_t address = lane.addresses[position];
            const Clock::time_point start = lane.free;
            const Clock::duration share = attemptShare(setUpEnds - start, lane.addresses.size() - position);
            if (share <= Clock::duration::zero() || !startsBeforeConnection(start)) {
                return;
            }
            Clock::time_point end = start + share;
            times[address] = AttemptTimes{start, end};
            if (const auto early = endOf(address, ended); early && early->at < end) {
                end = std::max(early->at, start);
            }
            lane.free = end;
        }
    };

    lanes[0].free = begun;
    runLane(lanes[0]);
    // The other family waits its 300 ms, unless the first has nothing left
    // to try by then: waiting on no attempt at all would only lose time.
    lanes[1].free = std::min(begun + otherFamilyDelay, std::max(lanes[0].free, begun));
    runLane(lanes[1]);
    return times;
}

}  // namespace connection_schedule
