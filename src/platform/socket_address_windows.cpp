/*
 * Works on the sockaddr held in an address's bytes through Winsock: numeric text comes out,
 * bracketed for IPv6, and a decimal zone goes in as the scope id.
 */
#include "socket_address.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

std::string numericHost(const SocketAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ipv6) {
        auto ip = reinterpret_cast<const sockaddr_in6*>(address.bytes.data())->sin6_addr;
        inet_ntop(AF_INET6, &ip, text, sizeof text);
        std::string bracketed = "[";
        bracketed.append(text);
        bracketed.push_back(']');
        return bracketed;
    }
    auto ip = reinterpret_cast<const sockaddr_in*>(address.bytes.data())->sin_addr;
    inet_ntop(AF_INET, &ip, text, sizeof text);
    return text;
}

// Windows names its interfaces' zones by number ("fe80::1%12").
bool setZone(SocketAddress& address, const std::string& zone)
{
    // Checked before the write, so a refused zone leaves the address unchanged. Nine digits, at
    // most 999999999, fit a ULONG and keep stoul from throwing.
    if (zone.empty() || zone.size() >= 10 || zone.find_first_not_of("0123456789") != std::string::npos ||
        !address.ipv6) {
        return false;
    }
    reinterpret_cast<sockaddr_in6*>(address.bytes.data())->sin6_scope_id = static_cast<ULONG>(std::stoul(zone));
    return true;
}
