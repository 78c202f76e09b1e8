#pragma once

#include <array>
#include <cstddef>
#include <string>

// One address of a host as the resolver gave it: the bytes of the system's
// socket address, whatever its family.
struct SocketAddress {
    bool ipv6 = false;
    std::array<unsigned char, 128> bytes{};  // room for any socket address
    std::size_t length = 0;
};

// The address in numeric form, IPv6 in brackets and without its zone: what
// curl takes in place of a name.
std::string numericHost(const SocketAddress& address);

// Puts an IPv6 address in the scope of `zone`, an interface's name or
// number, as a scoped literal ("[fe80::1%25eth0]") names it: the resolver
// takes no zone on most addresses. False when there is no such interface.
bool setZone(SocketAddress& address, const std::string& zone);
