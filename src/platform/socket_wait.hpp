#pragma once

#include <curl/curl.h>

#include <span>

// One wait on many sockets at once: what each is waited for going in, what
// became of it coming out.
struct SocketWait {
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool forReading = false;
    bool forWriting = false;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // in error, or hung up
};

// Waits until one of `sockets` is ready or `timeoutMs` have passed.
void waitOnSockets(std::span<SocketWait> sockets, int timeoutMs);
