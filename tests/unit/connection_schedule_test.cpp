#include "connection_schedule.hpp"
#include "time_limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace connection_schedule;

const auto origin = Clock::time_point{} + 1000s;

struct Expected {
    std::chrono::milliseconds start;
    std::chrono::milliseconds deadline;
};

struct End {
    std::size_t address;
    std::chrono::milliseconds at;
    bool connected;
};

struct ScheduleCase {
    const char* name;
    std::vector<Family> families;
    std::chrono::milliseconds begun;  // when the resolver had answered
    std::vector<End> ended;
    // One row per address; nullopt for one that never starts.
    std::vector<std::optional<Expected>> expected;
};

std::vector<Family> ipv4Times(std::size_t count)
{
    return std::vector<Family>(count, Family::IPv4);
}

std::vector<std::optional<Expected>> twoSecondsEach(std::size_t started, std::size_t count)
{
    std::vector<std::optional<Expected>> rows(count);
    for (std::size_t address = 0; address < started; ++address) {
        const auto start = std::chrono::milliseconds(2000 * address);
        rows[address] = Expected{start, start + 2s};
    }
    return rows;
}

std::string shown(const std::optional<AttemptTimes>& times)
{
    if (!times) {
        return "never";
    }
    const auto ms = [](Clock::time_point at) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - origin).count());
    };
    return ms(times->start) + ".." + ms(times->deadline);
}

TEST(ConnectionSchedule, Plans)
{
    using enum Family;
    const ScheduleCase cases[] = {
        {"one address takes all 30 s", {IPv4}, 0ms, {}, {Expected{0ms, 30s}}},
        {"four addresses: equal shares of what is left",
         ipv4Times(4),
         0ms,
         {},
         {Expected{0ms, 7500ms}, Expected{7500ms, 15s}, Expected{15s, 22500ms}, Expected{22500ms, 30s}}},
        {"fifteen addresses: two seconds each", ipv4Times(15), 0ms, {}, twoSecondsEach(15, 15)},
        {"seventeen addresses: the floor leaves the last two out", ipv4Times(17), 0ms, {}, twoSecondsEach(15, 17)},
        {"resolution took part of the set-up", ipv4Times(2), 10s, {}, {Expected{10s, 20s}, Expected{20s, 30s}}},
        {"less than the floor left: all of it", ipv4Times(2), 29s, {}, {Expected{29s, 30s}, std::nullopt}},
        {"a refused attempt hands its time on",
         ipv4Times(4),
         0ms,
         {{0, 1500ms, false}},
         {Expected{0ms, 7500ms}, Expected{1500ms, 11s}, Expected{11s, 20500ms}, Expected{20500ms, 30s}}},
        {"the first connection made ends the set-up",
         ipv4Times(4),
         0ms,
         {{1, 8s, true}},
         {Expected{0ms, 7500ms}, Expected{7500ms, 15s}, std::nullopt, std::nullopt}},
        {"the other family 300 ms after the first", {IPv6, IPv4}, 0ms, {}, {Expected{0ms, 30s}, Expected{300ms, 30s}}},
        {"no other family once a connection is made",
         {IPv6, IPv4},
         0ms,
         {{0, 100ms, true}},
         {Expected{0ms, 30s}, std::nullopt}},
        {"the other family at once when the first has nothing left",
         {IPv6, IPv4},
         0ms,
         {{0, 50ms, false}},
         {Expected{0ms, 30s}, Expected{50ms, 30s}}},
        {"families mixed: each in its own row, shares within the family",
         {IPv6, IPv4, IPv6, IPv4},
         0ms,
         {},
         {Expected{0ms, 15s}, Expected{300ms, 15150ms}, Expected{15s, 30s}, Expected{15150ms, 30s}}},
        {"mixed: the first connection of either family wins",
         {IPv6, IPv4, IPv6, IPv4},
         0ms,
         {{1, 2s, true}},
         {Expected{0ms, 15s}, Expected{300ms, 15150ms}, std::nullopt, std::nullopt}},
        {"no addresses", {}, 0ms, {}, {}},
    };
    for (const auto& row : cases) {
        std::vector<AttemptEnd> ended;
        for (const auto& end : row.ended) {
            ended.push_back({end.address, origin + end.at, end.connected});
        }
        const auto times = plan(row.families, origin + row.begun, origin + TimeLimits::setUpLimit, ended);
        ASSERT_EQ(times.size(), row.expected.size()) << row.name;
        for (std::size_t address = 0; address < times.size(); ++address) {
            std::optional<AttemptTimes> expected;
            if (row.expected[address]) {
                expected =
                    AttemptTimes{origin + row.expected[address]->start, origin + row.expected[address]->deadline};
            }
            EXPECT_EQ(shown(times[address]), shown(expected)) << row.name << ", address " << address;
        }
    }
}

TEST(ConnectionSchedule, Shares)
{
    EXPECT_EQ(attemptShare(30s, 4), 7500ms);
    EXPECT_EQ(attemptShare(30s, 16), 2s);
    EXPECT_EQ(attemptShare(1500ms, 3), 1500ms);
    EXPECT_EQ(attemptShare(0s, 3), Clock::duration::zero());
    EXPECT_EQ(attemptShare(-1s, 1), Clock::duration::zero());
}

}  // namespace
