#pragma once

#include <curl/curl.h>

// Closes a socket of the HTTP client; true when the peer had reset the
// connection rather than closed it.
bool closeSocketSeeingReset(curl_socket_t socket);
