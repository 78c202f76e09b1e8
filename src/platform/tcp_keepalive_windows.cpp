#include "tcp_keepalive.hpp"

#include <mstcpip.h>
#include <winsock2.h>

void enableKeepAlive(curl_socket_t socket, int idleSeconds, int intervalSeconds)
{
    // The one form every Windows takes: both times in milliseconds at once.
    tcp_keepalive settings{};
    settings.onoff = 1;
    settings.keepalivetime = static_cast<ULONG>(idleSeconds) * 1000;
    settings.keepaliveinterval = static_cast<ULONG>(intervalSeconds) * 1000;
    DWORD returned = 0;
    WSAIoctl(socket, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr, nullptr);
}
