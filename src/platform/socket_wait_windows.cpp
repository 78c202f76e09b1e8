// Enough room in a descriptor set for every socket the loop waits on; the
// sets are arrays of sockets, not bitmaps, on Windows.
#define FD_SETSIZE 1024

#include "socket_wait.hpp"

#include <winsock2.h>

#include <memory>

// select rather than WSAPoll: WSAPoll does not report a connect that
// failed on the Windows releases before 10 2004, and select names it in the
// exception set.
void waitOnSockets(std::span<SocketWait> sockets, int timeoutMs)
{
    const auto reading = std::make_unique<fd_set>();
    const auto writing = std::make_unique<fd_set>();
    const auto failing = std::make_unique<fd_set>();
    FD_ZERO(reading.get());
    FD_ZERO(writing.get());
    FD_ZERO(failing.get());
    std::size_t watched = 0;
    for (const auto& wanted : sockets) {
        if (watched == FD_SETSIZE) {
            break;
        }
        if (wanted.forReading) {
            FD_SET(wanted.socket, reading.get());
        }
        if (wanted.forWriting) {
            FD_SET(wanted.socket, writing.get());
        }
        FD_SET(wanted.socket, failing.get());
        ++watched;
    }
    if (watched == 0) {
        // select takes no empty sets on Windows.
        Sleep(static_cast<DWORD>(timeoutMs));
        return;
    }
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(0, reading.get(), writing.get(), failing.get(), &timeout) <= 0) {
        return;
    }
    for (auto& wanted : sockets) {
        wanted.readable = FD_ISSET(wanted.socket, reading.get()) != 0;
        wanted.writable = FD_ISSET(wanted.socket, writing.get()) != 0;
        wanted.failed = FD_ISSET(wanted.socket, failing.get()) != 0;
    }
}
