#pragma once

#include <array>
#include <optional>
#include <string_view>

// An IP address in binary, in network byte order.
struct IpAddress {
    enum class Family { V4, V6 };
    Family family = Family::V4;
    std::array<unsigned char, 16> bytes{};  // an IPv4 address in the first four

    bool operator==(const IpAddress&) const = default;
};

// The address `text` writes in the standard notation of `family` (dotted
// decimal, or IPv6), as the system's inet_pton reads it; nothing for any
// other text.
std::optional<IpAddress> ipAddressFromText(IpAddress::Family family, std::string_view text);
