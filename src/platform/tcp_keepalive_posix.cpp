/*
 * Switches on a socket's keep-alive probes, then sets idle time and interval as separate TCP
 * options, both in seconds as passed.
 */
#include "tcp_keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

void enableKeepAlive(curl_socket_t socket, int idleSeconds, int intervalSeconds)
{
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
}
