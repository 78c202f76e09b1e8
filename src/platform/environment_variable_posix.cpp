/*
 * Copies what getenv finds; a variable set but empty gives an empty string, not nullopt.
 */
#include "environment_variable.hpp"

#include <cstdlib>

std::optional<std::string> environmentVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}
