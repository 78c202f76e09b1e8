#include "socket_wait.hpp"

#include <poll.h>

#include <array>
#include <vector>

void waitOnSockets(std::span<SocketWait> sockets, int timeoutMs)
{
    // The loop waits once a read: the usual few sockets need no allocation.
    std::array<pollfd, 8> few{};
    std::vector<pollfd> many;
    std::span<pollfd> fds(few.data(), sockets.size());
    if (sockets.size() > few.size()) {
        many.resize(sockets.size());
        fds = many;
    }
    for (std::size_t index = 0; index < sockets.size(); ++index) {
        const auto& wanted = sockets[index];
        const short events = static_cast<short>((wanted.forReading ? POLLIN : 0) | (wanted.forWriting ? POLLOUT : 0));
        fds[index] = pollfd{wanted.socket, events, 0};
    }
    // A signal cutting the wait short is a wait that ended early: the loop
    // judges its time and waits again.
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0) {
        return;
    }
    for (std::size_t index = 0; index < fds.size(); ++index) {
        const short ready = fds[index].revents;
        sockets[index].readable = (ready & POLLIN) != 0;
        sockets[index].writable = (ready & POLLOUT) != 0;
        sockets[index].failed = (ready & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
}
