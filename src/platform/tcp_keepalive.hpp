#pragma once

#include <curl/curl.h>

// Keep-alive probes on a connection: the first after `idleSeconds` without
// traffic, then one every `intervalSeconds`.
void enableKeepAlive(curl_socket_t socket, int idleSeconds, int intervalSeconds);
