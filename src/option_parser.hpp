#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A small command-line flag parser: options with one or two leading dashes,
// "name=value" or "name value", "--" ends the options.
class OptionSet {
public:
    // Each define* writes the default into the target first; the target must
    // outlive the set.
    void defineInteger(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string usage);
    void defineText(std::string name, std::string* target, std::string defaultValue, std::string usage);
    void defineBoolean(std::string name, bool* target, bool defaultValue, std::string usage);

    struct Outcome {
        bool accepted = true;     // parsing succeeded and the run goes on
        int exitStatus = 0;       // when not accepted: 2 for an error, 0 for -h
        std::string errorOutput;  // what belongs on standard error
    };

    // args[0] is the program path. Names of accepted options are added to
    // `given`, each once.
    Outcome parse(std::span<const std::string> args, std::set<std::string>& given);

    // The usage listing, every line ended by a line feed.
    std::string usage(std::string_view programPath) const;

private:
    enum class Kind { Integer, Text, Boolean };
    struct Option {
        std::string name;
        Kind kind;
        std::string usage;
        std::string defaultText;
        std::int64_t* integer = nullptr;
        std::string* text = nullptr;
        bool* boolean = nullptr;
    };
    std::vector<Option> options_;
};

// Conversions, exposed for their own tests. On failure `reason` is
// "parse error" or "value out of range".
bool parseInteger(std::string_view text, std::int64_t& value, std::string& reason);
bool parseBoolean(std::string_view text, bool& value);
