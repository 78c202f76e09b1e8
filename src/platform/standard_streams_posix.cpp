#include "standard_streams.hpp"

#include <cerrno>
#include <unistd.h>

namespace {

// One write for the whole text; the loop only finishes a partial write.
// Every failure, EPIPE included, ends the text quietly.
void writeAll(int descriptor, std::string_view text)
{
    const char* next = text.data();
    std::size_t remaining = text.size();
    while (remaining > 0) {
        const ssize_t written = ::write(descriptor, next, remaining);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (written == 0) {
            return;
        }
        next += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void writeStandardOutput(std::string_view text)
{
    writeAll(STDOUT_FILENO, text);
}

void writeStandardError(std::string_view text)
{
    writeAll(STDERR_FILENO, text);
}
