#pragma once

#include <string_view>

// Whole writes to the process's standard output and standard error. A
// console gets the UTF-8 text as characters; a file or pipe gets the bytes
// unchanged, with no line-ending translation. The outcome is deliberately
// not reported: a closed or full stream must not stop the run.
void writeStandardOutput(std::string_view text);
void writeStandardError(std::string_view text);
