#pragma once

#include <optional>
#include <string>

// The value of an environment variable in UTF-8, or nothing when it is unset.
std::optional<std::string> environmentVariable(const char* name);
