#include "wake_signal.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace {

bool sameAddress(const sockaddr_in& one, const sockaddr_in& other)
{
    return one.sin_family == other.sin_family && one.sin_port == other.sin_port &&
        one.sin_addr.s_addr == other.sin_addr.s_addr;
}

}  // namespace

// select waits on sockets alone, so the wake-up is a connected pair of TCP
// sockets on loopback, made as curl makes its own: listen, connect, accept.
// The accepted end must be the one connected here, not another program's
// that came first, so its peer is checked against the connecting end.
WakeSignal::WakeSignal()
{
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET writer = INVALID_SOCKET;
    SOCKET reader = INVALID_SOCKET;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 && listen(listener, 1) == 0) {
        writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    }
    if (writer != INVALID_SOCKET && connect(writer, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        reader = accept(listener, nullptr, nullptr);
    }
    closesocket(listener);

    sockaddr_in writerAddress{};
    sockaddr_in readerPeer{};
    int writerLength = sizeof writerAddress;
    int peerLength = sizeof readerPeer;
    u_long nonBlocking = 1;
    const BOOL noDelay = TRUE;
    if (reader == INVALID_SOCKET ||
        getsockname(writer, reinterpret_cast<sockaddr*>(&writerAddress), &writerLength) != 0 ||
        getpeername(reader, reinterpret_cast<sockaddr*>(&readerPeer), &peerLength) != 0 ||
        !sameAddress(writerAddress, readerPeer) || ioctlsocket(reader, FIONBIO, &nonBlocking) != 0 ||
        ioctlsocket(writer, FIONBIO, &nonBlocking) != 0 ||
        setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay) != 0) {
        if (reader != INVALID_SOCKET) {
            closesocket(reader);
        }
        if (writer != INVALID_SOCKET) {
            closesocket(writer);
        }
        return;
    }
    read_ = reader;
    write_ = writer;
}

WakeSignal::~WakeSignal()
{
    if (read_ != CURL_SOCKET_BAD) {
        closesocket(read_);
        closesocket(write_);
    }
}

// Neither end blocks: when the buffer is full, wake-ups are already pending
// and one more is not needed.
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
