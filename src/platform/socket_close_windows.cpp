#include "socket_close.hpp"

#include <winsock2.h>

// Some socket layers (Wine's) tell a reset that follows the last byte of a
// body as a clean end of stream, with no error in any event or socket
// option, and curl counts the body as complete. A send of no bytes still
// tells the two apart: a connection the peer closed may still be written
// to, a reset one may not. Nothing goes out on the wire either way.
bool closeSocketSeeingReset(curl_socket_t socket)
{
    char none = 0;
    const bool reset = send(socket, &none, 0, 0) == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK;
    closesocket(socket);
    return reset;
}
