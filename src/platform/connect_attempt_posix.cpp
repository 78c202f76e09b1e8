/*
 * Starts a TCP connect without waiting for it, then reads how it ended from the socket's pending
 * error, which means something only after the caller has waited for writability.
 */
#include "connect_attempt.hpp"

#include "socket_close.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

curl_socket_t startConnect(const SocketAddress& address)
{
    const int family = reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
    const curl_socket_t socket = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket == CURL_SOCKET_BAD) {
        return CURL_SOCKET_BAD;
    }
    // A scoped IPv6 address carries its zone in the socket address itself.
    if (connect(socket, reinterpret_cast<const sockaddr*>(address.bytes.data()),
                static_cast<socklen_t>(address.length)) == 0 ||
        errno == EINPROGRESS) {
        // Connected already or still under way, the socket now belongs to the caller.
        return socket;
    }
    closeSocketSeeingReset(socket);
    return CURL_SOCKET_BAD;
}

bool connectSucceeded(curl_socket_t socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR clears it, so ask once per attempt.
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}
