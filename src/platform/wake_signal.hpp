#pragma once

#include <curl/curl.h>

// A descriptor of the loop's own that another thread makes readable, so
// that the resolver's thread can end the loop's wait on sockets.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // To be waited on for reading; CURL_SOCKET_BAD when the system had
    // none to give.
    curl_socket_t socket() const { return read_; }
    // Safe from any thread.
    void wake();
    // Takes back every wake-up so far, after a wait found it readable.
    void drain();

private:
    curl_socket_t read_ = CURL_SOCKET_BAD;
    curl_socket_t write_ = CURL_SOCKET_BAD;
};
