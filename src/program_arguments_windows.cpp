#include "program_arguments.hpp"

#include "windows_headers.hpp"

#include <shellapi.h>

#include <climits>
#include <cwchar>
#include <memory>

namespace {

struct LocalDeleter {
    void operator()(LPWSTR* list) const { LocalFree(list); }
};

// Unpaired surrogates, which a wide command line may hold, become U+FFFD.
std::string toUtf8(const wchar_t* wide)
{
    const std::size_t length = std::wcslen(wide);
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    const int wideCount = static_cast<int>(length);
    const int byteCount = WideCharToMultiByte(CP_UTF8, 0, wide, wideCount, nullptr, 0, nullptr, nullptr);
    if (byteCount <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(byteCount), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, wideCount, text.data(), byteCount, nullptr, nullptr);
    return text;
}

}  // namespace

// main's argv comes through the ANSI code page, where characters outside it
// are replaced by a "best fit": full-width digits turn into ASCII digits and
// other letters into "?". A value would then be accepted, or a host name
// changed, that the user never typed. The wide command line holds what was
// typed.
std::vector<std::string> programArguments(int argc, char** argv)
{
    int count = 0;
    const std::unique_ptr<LPWSTR, LocalDeleter> wide(CommandLineToArgvW(GetCommandLineW(), &count));
    if (!wide || count <= 0) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        arguments.push_back(toUtf8(wide.get()[index]));
    }
    return arguments;
}
