#include "standard_streams.hpp"

#include "wide_text.hpp"
#include "windows_headers.hpp"

#include <string>

namespace {

// A console takes UTF-16 through WriteConsoleW; the bytes of a UTF-8 line
// would otherwise be shown in the console's code page (µs as "Âµs").
void writeToConsole(HANDLE console, std::string_view text)
{
    const std::wstring wide = wideFromUtf8(text);
    if (wide.empty() || wide.size() > MAXDWORD) {
        return;
    }
    const wchar_t* next = wide.data();
    DWORD remaining = static_cast<DWORD>(wide.size());
    while (remaining > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, next, remaining, &written, nullptr) || written == 0) {
            return;
        }
        next += written;
        remaining -= written;
    }
}

// A file or pipe gets the UTF-8 bytes unchanged: no C runtime in between, so
// no text mode turns a line feed into CR LF.
void writeToFile(HANDLE file, std::string_view text)
{
    const char* next = text.data();
    std::size_t remaining = text.size();
    while (remaining > 0) {
        const DWORD chunk = remaining > MAXDWORD ? MAXDWORD : static_cast<DWORD>(remaining);
        DWORD written = 0;
        if (!WriteFile(file, next, chunk, &written, nullptr) || written == 0) {
            return;
        }
        next += written;
        remaining -= written;
    }
}

void writeTo(DWORD stream, std::string_view text)
{
    const HANDLE handle = GetStdHandle(stream);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return;
    }
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        writeToConsole(handle, text);
    } else {
        writeToFile(handle, text);
    }
}

}  // namespace

void writeStandardOutput(std::string_view text)
{
    try {
        writeTo(STD_OUTPUT_HANDLE, text);
    } catch (...) {
    }
}

void writeStandardError(std::string_view text)
{
    try {
        writeTo(STD_ERROR_HANDLE, text);
    } catch (...) {
    }
}
