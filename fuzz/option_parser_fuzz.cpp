// The command-line parser on arbitrary argument lists (NUL separates the
// arguments), with the tool's own three options, and the value conversions.

#include "fuzz_input.hpp"
#include "option_parser.hpp"

#include <set>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args = splitInput(asText(data, size), '\0');
    args.insert(args.begin(), "speed");

    std::int64_t downloadSize = 0;
    std::string url;
    bool help = false;
    OptionSet options;
    options.defineInteger("size", &downloadSize, 10, "Size in MB to test.");
    options.defineText("url", &url, "", "Enter URL.");
    options.defineBoolean("help", &help, false, "Print help message");

    std::set<std::string> given;
    const OptionSet::Outcome outcome = options.parse(args, given);
    if (outcome.accepted) {
        FUZZ_CHECK(outcome.errorOutput.empty());
        for (const auto& name : given) {
            FUZZ_CHECK(name == "size" || name == "url" || name == "help");
        }
    } else {
        FUZZ_CHECK(outcome.exitStatus == 0 || outcome.exitStatus == 2);
        FUZZ_CHECK(!outcome.errorOutput.empty() && outcome.errorOutput.back() == '\n');
    }

    for (const auto& arg : args) {
        std::int64_t value = 0;
        std::string reason;
        if (!parseInteger(arg, value, reason)) {
            FUZZ_CHECK(reason == "parse error" || reason == "value out of range");
        } else {
            // Whatever form was accepted, the decimal form reads back the same.
            std::int64_t again = 0;
            FUZZ_CHECK(parseInteger(std::to_string(value), again, reason) && again == value);
        }
        bool flag = false;
        parseBoolean(arg, flag);
    }
    return 0;
}
