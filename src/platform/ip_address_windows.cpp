/*
 * Parses an address with inet_pton, giving nothing for text it rejects.
 */
#include "ip_address.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

std::optional<IpAddress> ipAddressFromText(IpAddress::Family family, std::string_view text)
{
    // A string_view need not end in a null, which inet_pton relies on.
    const std::string terminated(text);
    IpAddress ip;
    ip.family = family;
    const int systemFamily = family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    if (inet_pton(systemFamily, terminated.c_str(), ip.bytes.data()) != 1) {
        return std::nullopt;
    }
    return ip;
}
