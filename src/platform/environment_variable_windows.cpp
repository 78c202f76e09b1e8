#include "environment_variable.hpp"

#include "wide_text.hpp"
#include "windows_headers.hpp"

// getenv gives the value in the ANSI code page, with a look-alike for every
// character the page lacks (a non-ASCII no-proxy name or proxy password
// would silently change); the wide value is the one the user set.
std::optional<std::string> environmentVariable(const char* name)
{
    const std::wstring wideName = wideFromUtf8(name);
    std::wstring value(256, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return utf8FromWide(value);
        }
        // Too small: length is the size needed, the terminating null included.
        value.assign(length, L'\0');
    }
    return std::string();
}
