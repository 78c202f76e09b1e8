/*
 * Starts a connect through Winsock on a socket switched to non-blocking mode, and later takes its
 * outcome from the socket's error option.
 */
#include "connect_attempt.hpp"

#include "socket_close.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

curl_socket_t startConnect(const SocketAddress& address)
{
    const int family = reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
    const SOCKET socket =
        WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return CURL_SOCKET_BAD;
    }
    // This must precede connect, which would otherwise hold the thread until the handshake ends or
    // fails.
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) == 0 &&
        (connect(socket, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.length)) ==
             0 ||
         WSAGetLastError() == WSAEWOULDBLOCK)) {
        // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, so that counts as
        // started.
        return socket;
    }
    closeSocketSeeingReset(socket);
    return CURL_SOCKET_BAD;
}

bool connectSucceeded(curl_socket_t socket)
{
    int error = 0;
    int length = sizeof error;
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
}
