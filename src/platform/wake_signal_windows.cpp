#include "wake_signal.hpp"

#include <winsock2.h>

// select waits on sockets alone: a UDP socket on loopback that sends to
// itself. One socket serves as both ends; it does not block, so a full
// buffer (wake-ups already pending) loses nothing.
WakeSignal::WakeSignal()
{
    const SOCKET self = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (self == INVALID_SOCKET) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    u_long nonBlocking = 1;
    if (bind(self, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(self, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(self, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ioctlsocket(self, FIONBIO, &nonBlocking) != 0) {
        closesocket(self);
        return;
    }
    read_ = self;
    write_ = self;
}

WakeSignal::~WakeSignal()
{
    if (read_ != CURL_SOCKET_BAD) {
        closesocket(read_);
    }
}

void WakeSignal::wake()
{
    if (write_ != CURL_SOCKET_BAD) {
        const char byte = 1;
        send(write_, &byte, 1, 0);
    }
}

void WakeSignal::drain()
{
    char bytes[64];
    while (read_ != CURL_SOCKET_BAD && recv(read_, bytes, sizeof bytes, 0) > 0) {
    }
}
