#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

// One operand of a printed line: text as it stands, a duration, or a
// single-precision figure, each in its own text form.
using Operand = std::variant<std::string_view, std::chrono::nanoseconds, float>;

// The text of one line: the operands joined by exactly one space, whatever
// they begin or end with, and a line feed.
std::string formatLine(std::initializer_list<Operand> operands);

// Writes one line to standard output in a single write. The outcome is
// deliberately ignored: a closed or full output must not stop the run.
void printLine(std::initializer_list<Operand> operands);
