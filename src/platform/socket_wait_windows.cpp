// Enough room in a descriptor set for every socket the loop waits on; the
// sets are arrays of sockets, not bitmaps, on Windows.
#define FD_SETSIZE 1024

#include "socket_wait.hpp"

#include <winsock2.h>

// select rather than WSAPoll: WSAPoll does not report a connect that
// failed on the Windows releases before 10 2004, and select names it in the
// exception set.
void waitOnSockets(std::span<SocketWait> sockets, int timeoutMs)
{
    // On the stack, as the loop waits once a read: three sets of FD_SETSIZE
    // sockets are 24 KiB, and FD_ZERO only resets their counts.
    fd_set reading;
    fd_set writing;
    fd_set failing;
    FD_ZERO(&reading);
    FD_ZERO(&writing);
    FD_ZERO(&failing);
    std::size_t watched = 0;
    for (const auto& wanted : sockets) {
        if (watched == FD_SETSIZE) {
            break;
        }
        if (wanted.forReading) {
            FD_SET(wanted.socket, &reading);
        }
        if (wanted.forWriting) {
            FD_SET(wanted.socket, &writing);
        }
        FD_SET(wanted.socket, &failing);
        ++watched;
    }
    if (watched == 0) {
        // select takes no empty sets on Windows.
        Sleep(static_cast<DWORD>(timeoutMs));
        return;
    }
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(0, &reading, &writing, &failing, &timeout) <= 0) {
        return;
    }
    for (auto& wanted : sockets) {
        wanted.readable = FD_ISSET(wanted.socket, &reading) != 0;
        wanted.writable = FD_ISSET(wanted.socket, &writing) != 0;
        wanted.failed = FD_ISSET(wanted.socket, &failing) != 0;
    }
}
