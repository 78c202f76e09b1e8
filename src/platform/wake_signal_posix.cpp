#include "wake_signal.hpp"

#include <fcntl.h>
#include <unistd.h>

// A pipe: its write end is the other thread's, the read end the wait's.
// Both ends do not block, so a full pipe (a wake-up already pending) loses
// nothing.
WakeSignal::WakeSignal()
{
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        read_ = ends[0];
        write_ = ends[1];
    }
}

WakeSignal::~WakeSignal()
{
    if (read_ != CURL_SOCKET_BAD) {
        close(read_);
        close(write_);
    }
}

void WakeSignal::wake()
{
    if (write_ != CURL_SOCKET_BAD) {
        const char byte = 1;
        [[maybe_unused]] const auto written = write(write_, &byte, 1);
    }
}

void WakeSignal::drain()
{
    char bytes[64];
    while (read_ != CURL_SOCKET_BAD && read(read_, bytes, sizeof bytes) > 0) {
    }
}
