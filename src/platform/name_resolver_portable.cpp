#include "name_resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>

// The static build resolves through c-ares: the C library's resolver would
// need the host's NSS modules, built for another C library.

namespace {

// What the system's resolver takes from /etc/resolv.conf beside the name
// servers, which c-ares reads itself: how long to wait for each server, how
// often to try, and whether to spread the queries over the servers. With the
// C library's defaults and limits, so that a configuration means the same
// here as to the system's programs.
struct ResolverOptions {
    int timeoutSeconds = 5;
    int attempts = 2;
    bool rotate = false;
};

ResolverOptions readResolverOptions()
{
    ResolverOptions options;
    std::ifstream file("/etc/resolv.conf");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word != "options") {
            continue;
        }
        while (words >> word) {
            const auto number = [&word](std::size_t prefix) {
                const std::string digits = word.substr(prefix);
                if (digits.empty() || digits.size() > 6 ||
                    digits.find_first_not_of("0123456789") != std::string::npos) {
                    return -1;
                }
                return std::stoi(digits);
            };
            if (word.rfind("timeout:", 0) == 0 && number(8) >= 0) {
                options.timeoutSeconds = std::clamp(number(8), 1, 30);
            } else if (word.rfind("attempts:", 0) == 0 && number(9) >= 0) {
                options.attempts = std::clamp(number(9), 1, 5);
            } else if (word == "rotate") {
                options.rotate = true;
            }
        }
    }
    return options;
}

struct Answer {
    bool done = false;
    std::vector<SocketAddress> addresses;
};

void onAnswer(void* user, int status, int, ares_addrinfo* result) noexcept
{
    auto& answer = *static_cast<Answer*>(user);
    answer.done = true;
    if (status != ARES_SUCCESS || result == nullptr) {
        if (result != nullptr) {
            ares_freeaddrinfo(result);
        }
        return;
    }
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        if ((node->ai_family != AF_INET && node->ai_family != AF_INET6) || node->ai_addrlen > 128) {
            continue;
        }
        SocketAddress address;
        address.ipv6 = node->ai_family == AF_INET6;
        address.length = node->ai_addrlen;
        std::memcpy(address.bytes.data(), node->ai_addr, node->ai_addrlen);
        try {
            answer.addresses.push_back(address);
        } catch (...) {
        }
    }
    ares_freeaddrinfo(result);
}

// A numeric host is no name: c-ares, told to read only files, would not
// take it, and curl never handed one to it either.
std::vector<SocketAddress> numericAddress(const std::string& host, const std::string& port)
{
    SocketAddress address;
    const auto portNumber = static_cast<std::uint16_t>(std::stoul(port));
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    if (inet_pton(AF_INET, host.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(portNumber);
        address.length = sizeof ipv4;
        std::memcpy(address.bytes.data(), &ipv4, sizeof ipv4);
        return {address};
    }
    if (inet_pton(AF_INET6, host.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(portNumber);
        address.ipv6 = true;
        address.length = sizeof ipv6;
        std::memcpy(address.bytes.data(), &ipv6, sizeof ipv6);
        return {address};
    }
    return {};
}

}  // namespace

std::vector<SocketAddress> resolveName(const std::string& host, const std::string& port)
{
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return {};
    }
    if (auto numeric = numericAddress(host, port); !numeric.empty()) {
        return numeric;
    }
    static std::once_flag initialised;
    std::call_once(initialised, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    const ResolverOptions resolver = readResolverOptions();
    ares_options options{};
    options.timeout = resolver.timeoutSeconds * 1000;
    options.tries = resolver.attempts;
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | (resolver.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) {
        return {};
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    Answer answer;
    ares_getaddrinfo(channel, host.c_str(), port.c_str(), &hints, onAnswer, &answer);
    // This thread is the lookup's alone: it waits on c-ares's sockets until
    // c-ares has its answer or has given up.
    while (!answer.done) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int index = 0; index < ARES_GETSOCK_MAXNUM; ++index) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, index)) {
                events |= POLLIN;
            }
            if (ARES_GETSOCK_WRITABLE(bits, index)) {
                events |= POLLOUT;
            }
            if (events != 0) {
                fds.push_back(pollfd{sockets[index], events, 0});
            }
        }
        timeval longest{1, 0};
        timeval wait{};
        const timeval* next = ares_timeout(channel, &longest, &wait);
        const int waitMs = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
        poll(fds.data(), fds.size(), waitMs);
        if (fds.empty()) {
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
        for (const auto& fd : fds) {
            ares_process_fd(channel, (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ? fd.fd : ARES_SOCKET_BAD,
                            (fd.revents & POLLOUT) != 0 ? fd.fd : ARES_SOCKET_BAD);
        }
    }
    ares_destroy(channel);
    return answer.addresses;
}
