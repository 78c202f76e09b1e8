#include "name_resolver.hpp"

#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

std::vector<SocketAddress> resolveName(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<SocketAddress> addresses;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return addresses;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addrlen > 128) {
            continue;
        }
        SocketAddress address;
        address.ipv6 = entry->ai_family == AF_INET6;
        address.length = entry->ai_addrlen;
        std::memcpy(address.bytes.data(), entry->ai_addr, entry->ai_addrlen);
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
}
