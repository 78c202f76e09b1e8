#pragma once

#include <string>
#include <vector>

// The process's argument list in UTF-8, program path first, as the platform
// splits the command line. main's own argc and argv serve where they already
// carry the user's text.
std::vector<std::string> programArguments(int argc, char** argv);
