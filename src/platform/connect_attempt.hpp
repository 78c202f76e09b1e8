#pragma once

#include "socket_address.hpp"

#include <curl/curl.h>

// A TCP connect that does not block: the socket is waited on for writing,
// then asked how the connect ended.

// A socket whose connect to `address` is under way, or CURL_SOCKET_BAD when
// the connect failed at once (no route, refused on the spot, no socket).
curl_socket_t startConnect(const SocketAddress& address);

// Once the socket is writable or in error: whether the connect succeeded.
bool connectSucceeded(curl_socket_t socket);
