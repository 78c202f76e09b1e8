/*
 * Turns a list of operands into one line of text and writes it to standard output. formatLine gets
 * each operand's text from appendOperand, and printLine passes the finished line on whole.
 */
#include "line_printer.hpp"

#include "platform/standard_streams.hpp"
#include "text_forms.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace {

void appendOperand(std::string& line, const Operand& operand)
{
    std::visit(
        [&line](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                line += value;
            } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                line += durationText(value.count());
            } else {
                // Another alternative added to Operand stops the build here until it is given a
                // text form.
                static_assert(std::is_same_v<T, float>);
                line += floatText(value);
            }
        },
        operand);
}

}  // namespace

std::string formatLine(std::initializer_list<Operand> operands)
{
    std::string line;
    bool first = true;
    for (const Operand& operand : operands) {
        if (!first) {
            line += ' ';
        }
        first = false;
        appendOperand(line, operand);
    }
    // An empty list skips the loop and yields a bare line feed, which prints as a blank line.
    line += '\n';
    return line;
}

void printLine(std::initializer_list<Operand> operands)
{
    // The outcome of printing is ignored by every caller, so not even a failed
    // allocation may escape from here.
    try {
        writeStandardOutput(formatLine(operands));
    } catch (...) {
    }
}
