/*
 * Turns the raw sockaddr in an address's bytes into numeric text, bracketed for IPv6 and without
 * port or zone, and writes a zone into those bytes as an interface index.
 */
#include "socket_address.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

std::string numericHost(const SocketAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ipv6) {
        const auto* ip = reinterpret_cast<const sockaddr_in6*>(address.bytes.data());
        inet_ntop(AF_INET6, &ip->sin6_addr, text, sizeof text);
        std::string bracketed = "[";
        bracketed.append(text);
        bracketed.push_back(']');
        return bracketed;
    }
    const auto* ip = reinterpret_cast<const sockaddr_in*>(address.bytes.data());
    inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text);
    return text;
}

bool setZone(SocketAddress& address, const std::string& zone)
{
    unsigned index = if_nametoindex(zone.c_str());
    // An interface's name wins: digits are parsed only when no interface bears them as its name,
    // and nine at most keep the value within 32 bits.
    if (index == 0 && !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos && zone.size() < 10) {
        index = static_cast<unsigned>(std::stoul(zone));
    }
    if (index == 0 || !address.ipv6) {
        return false;
    }
    reinterpret_cast<sockaddr_in6*>(address.bytes.data())->sin6_scope_id = index;
    return true;
}
