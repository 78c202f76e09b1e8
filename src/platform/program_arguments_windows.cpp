#include "program_arguments.hpp"

#include "wide_text.hpp"
#include "windows_headers.hpp"

#include <shellapi.h>

#include <memory>

namespace {

struct LocalDeleter {
    void operator()(LPWSTR* list) const { LocalFree(list); }
};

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
        arguments.push_back(utf8FromWide(wide.get()[index]));
    }
    return arguments;
}
