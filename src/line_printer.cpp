#include "line_printer.hpp"

#include "text_forms.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <climits>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace {

void appendOperand(std::string& line, const Operand& operand) {
    std::visit(
        [&line](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                line += value;
            } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                line += durationText(value.count());
            } else {
                static_assert(std::is_same_v<T, float>);
                line += floatText(value);
            }
        },
        operand);
}

#ifdef _WIN32

// A console takes UTF-16 through WriteConsoleW; the bytes of a UTF-8 line
// would otherwise be shown in the console's code page (µs as "Âµs").
void writeToConsole(HANDLE console, const std::string& line) {
    if (line.size() > static_cast<std::size_t>(INT_MAX)) {
        return;
    }
    const int byteCount = static_cast<int>(line.size());
    const int wideCount = MultiByteToWideChar(CP_UTF8, 0, line.data(), byteCount, nullptr, 0);
    if (wideCount <= 0) {
        return;
    }
    std::wstring wide(static_cast<std::size_t>(wideCount), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, line.data(), byteCount, wide.data(), wideCount) !=
        wideCount) {
        return;
    }
    const wchar_t* next = wide.data();
    DWORD remaining = static_cast<DWORD>(wideCount);
    while (remaining > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, next, remaining, &written, nullptr) || written == 0) {
            return;
        }
        next += written;
        remaining -= written;
    }
}

// A file or pipe gets the UTF-8 bytes unchanged.
void writeToFile(HANDLE file, const std::string& line) {
    const char* next = line.data();
    std::size_t remaining = line.size();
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

void writeLine(const std::string& line) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE || output == nullptr) {
        return;
    }
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode)) {
        writeToConsole(output, line);
    } else {
        writeToFile(output, line);
    }
}

#else

// One write for the whole line; the loop only finishes a partial write.
// Every failure, EPIPE included, ends the line quietly.
void writeLine(const std::string& line) {
    const char* next = line.data();
    std::size_t remaining = line.size();
    while (remaining > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, next, remaining);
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

#endif

}  // namespace

std::string formatLine(std::initializer_list<Operand> operands) {
    std::string line;
    bool first = true;
    for (const Operand& operand : operands) {
        if (!first) {
            line += ' ';
        }
        first = false;
        appendOperand(line, operand);
    }
    line += '\n';
    return line;
}

void printLine(std::initializer_list<Operand> operands) {
    // The outcome of printing is ignored by every caller, so not even a failed
    // allocation may escape from here.
    try {
        writeLine(formatLine(operands));
    } catch (...) {
    }
}
