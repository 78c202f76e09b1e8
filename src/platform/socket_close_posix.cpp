#include "socket_close.hpp"

#include <unistd.h>

// A reset reaches curl itself here, as the error of its next read.
bool closeSocketSeeingReset(curl_socket_t socket)
{
    close(socket);
    return false;
}
