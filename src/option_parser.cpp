/*
 * Parses command-line flags into variables the caller owns and builds the usage listing. The
 * define calls come before parse, because each stores a default and records the pointer that parse
 * later writes through. parse walks the arguments from left to right, converts values with
 * parseInteger and parseBoolean, and stops at the first operand, at "--" or at the first error. An
 * error's output is its message followed by the listing, and targets written before the error keep
 * their new values.
 */
#include "option_parser.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "ascii_text.hpp"
#include "quote.hpp"

namespace {

constexpr std::string_view parseError = "parse error";
constexpr std::string_view rangeError = "value out of range";

bool isBasePrefix(std::string_view digits)
{
    if (digits.size() < 2 || digits[0] != '0') {
        return false;
    }
    const char marker = asciiLower(digits[1]);
    return marker == 'b' || marker == 'o' || marker == 'x';
}

// Underscores are only checked once the digits parsed, and against the whole
// text: each must sit between two digits or between the base prefix and a digit.
bool underscoresWellPlaced(std::string_view text)
{
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        text.remove_prefix(1);
    }
    // What the previous character was. An underscore is accepted only straight after Digit, so
    // "_1" fails from Start and "1__2" fails at its second underscore.
    enum class Last { Start, Digit, Underscore, Other };
    Last last = Last::Start;
    bool hex = false;
    std::size_t at = 0;
    // The prefix test needs only two characters here, where selecting the base
    // needs three: "0x_" is thereby a prefix followed by a trailing underscore.
    if (isBasePrefix(text)) {
        at = 2;
        // The prefix counts as a digit, which lets "0x_1f" through.
        last = Last::Digit;
        hex = asciiLower(text[1]) == 'x';
    }
    for (; at < text.size(); ++at) {
        const char c = text[at];
        const char l = asciiLower(c);
        if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
            last = Last::Digit;
        } else if (c == '_') {
            if (last != Last::Digit) {
                return false;
            }
            last = Last::Underscore;
        } else if (last == Last::Underscore) {
            return false;
        } else {
            last = Last::Other;
        }
    }
    return last != Last::Underscore;
}

// The magnitude after the sign, base chosen by the prefix.
bool parseMagnitude(std::string_view text, std::uint64_t& magnitude, std::string& reason)
{
    if (text.empty()) {
        reason = parseError;
        return false;
    }
    // Kept with its prefix, which the underscore check needs to see after text has been cut.
    const std::string_view whole = text;
    unsigned base = 10;
    // A leading zero selects the base: "0x1f" is 31 and "017" is 15, while "08" is malformed
    // because 8 is no octal digit. A lone "0" leaves nothing to read and stays 0. "0x" is too
    // short to be a prefix, so its 'x' is read as an octal digit and refused.
    if (text[0] == '0') {
        const char marker = text.size() >= 3 ? asciiLower(text[1]) : '\0';
        if (marker == 'b' || marker == 'o' || marker == 'x') {
            base = marker == 'b' ? 2 : marker == 'o' ? 8 : 16;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }

    constexpr std::uint64_t maxMagnitude = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    bool sawUnderscore = false;
    for (const char c : text) {
        unsigned worth = 0;
        if (c == '_') {
            sawUnderscore = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            worth = static_cast<unsigned>(c - '0');
        } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
            // Letters are worth 10 to 35 whatever the base; the comparison with base below turns
            // away those that do not belong.
            worth = static_cast<unsigned>(asciiLower(c) - 'a') + 10;
        } else {
            reason = parseError;
            return false;
        }
        if (worth >= base) {
            reason = parseError;
            return false;
        }
        // Overflow ends the conversion at once, so a later bad character is
        // never seen: twenty nines and a letter are out of range, not malformed.
        if (value > (maxMagnitude - worth) / base) {
            reason = rangeError;
            return false;
        }
        // This cannot wrap, as the test above is the same sum solved for value. In base 10,
        // 1844674407370955161 may still take a 5, which gives the 64-bit maximum exactly, but a 6
        // lowers the bound by one and is out of range.
        value = value * base + worth;
    }
    // This also catches text without digits, such as "0x_", which gets here with value 0.
    if (sawUnderscore && !underscoresWellPlaced(whole)) {
        reason = parseError;
        return false;
    }
    magnitude = value;
    return true;
}

}  // namespace

bool parseInteger(std::string_view text, std::int64_t& value, std::string& reason)
{
    if (text.empty()) {
        reason = parseError;
        return false;
    }
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        // Only one sign is removed: in "--5" the second dash reaches parseMagnitude and is a parse
        // error, as is a sign with nothing after it.
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    if (!parseMagnitude(text, magnitude, reason)) {
        return false;
    }
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus and out
    // of range without one.
    if (negative ? magnitude > limit : magnitude >= limit) {
        reason = rangeError;
        return false;
    }
    // -(2^63) has no positive counterpart; unsigned negation wraps to it exactly.
    value = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return true;
}

// Only these exact spellings count, so "tRUE" and empty text are refused, and value is then left
// untouched.
bool parseBoolean(std::string_view text, bool& value)
{
    static constexpr std::string_view trueSpellings[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view falseSpellings[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(trueSpellings), std::end(trueSpellings), text) != std::end(trueSpellings)) {
        value = true;
        return true;
    }
    if (std::find(std::begin(falseSpellings), std::end(falseSpellings), text) != std::end(falseSpellings)) {
        value = false;
        return true;
    }
    return false;
}

void OptionSet::defineInteger(std::string name, std::int64_t* target, std::int64_t defaultValue, std::string usage)
{
    *target = defaultValue;
    Option option{std::move(name), Kind::Integer, std::move(usage), std::to_string(defaultValue)};
    option.integer = target;
    options_.push_back(std::move(option));
}

void OptionSet::defineText(std::string name, std::string* target, std::string defaultValue, std::string usage)
{
    *target = defaultValue;
    // The default may be moved from only because the target has already received its copy.
    Option option{std::move(name), Kind::Text, std::move(usage), std::move(defaultValue)};
    option.text = target;
    options_.push_back(std::move(option));
}

void OptionSet::defineBoolean(std::string name, bool* target, bool defaultValue, std::string usage)
{
    *target = defaultValue;
    Option option{std::move(name), Kind::Boolean, std::move(usage), defaultValue ? "true" : "false"};
    option.boolean = target;
    options_.push_back(std::move(option));
}

OptionSet::Outcome OptionSet::parse(std::span<const std::string> args, std::set<std::string>& given)
{
    const std::string_view programPath = args.empty() ? std::string_view{} : std::string_view{args[0]};
    const auto fail = [&](std::string message) {
        return Outcome{false, 2, std::move(message) + "\n" + usage(programPath)};
    };

    std::size_t next = args.empty() ? 0 : 1;
    while (next < args.size()) {
        const std::string& argument = args[next];
        // A lone "-" or an empty argument is an operand, and it ends the options without being
        // consumed.
        if (argument.size() < 2 || argument[0] != '-') {
            break;
        }
        const std::size_t dashes = argument[1] == '-' ? 2 : 1;
        if (argument.size() == 2 && dashes == 2) {
            ++next;
            break;
        }
        // Never empty, since a bare "--" was handled above, so reading its first character is
        // valid. "---x" and "-=x" are refused next.
        std::string_view namePart = std::string_view{argument}.substr(dashes);
        if (namePart[0] == '-' || namePart[0] == '=') {
            return fail("bad flag syntax: " + argument);
        }
        ++next;

        std::string_view name = namePart;
        std::string_view attached;
        bool hasValue = false;
        // The first '=' splits, so "-url=a=b" gives the value "a=b". hasValue tells "-url=", an
        // empty value, from "-url", which takes the next argument.
        if (const std::size_t equals = namePart.find('=', 1); equals != std::string_view::npos) {
            name = namePart.substr(0, equals);
            attached = namePart.substr(equals + 1);
            hasValue = true;
        }

        // The first match wins, so a second option defined under the same name would never be set.
        const auto found =
            std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == name; });
        if (found == options_.end()) {
            // "-h" is the parser's own request for the listing, answered without a message line.
            if (name == "h") {
                return Outcome{false, 0, usage(programPath)};
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        const Option& option = *found;

        if (option.kind == Kind::Boolean) {
            // A boolean never takes the next argument: "-help false" leaves "false" unread.
            bool value = true;
            if (hasValue && !parseBoolean(attached, value)) {
                return fail("invalid boolean value " + quote(attached) + " for -" + option.name + ": " +
                            std::string(parseError));
            }
            *option.boolean = value;
        } else {
            std::string_view value = attached;
            if (!hasValue) {
                if (next >= args.size()) {
                    return fail("flag needs an argument: -" + option.name);
                }
                // The next argument is taken whatever it looks like: "-size -url" tries "-url" as
                // the size and fails.
                value = args[next++];
            }
            if (option.kind == Kind::Text) {
                *option.text = std::string(value);
            } else {
                // Converted into a local first, so a bad number leaves the target as it was.
                std::int64_t number = 0;
                std::string reason;
                if (!parseInteger(value, number, reason)) {
                    return fail("invalid value " + quote(value) + " for flag -" + option.name + ": " + reason);
                }
                *option.integer = number;
            }
        }
        // Reached only once the value is stored. A repeated option overwrites its target, so the
        // last one holds.
        given.insert(option.name);
    }
    return Outcome{};
}

std::string OptionSet::usage(std::string_view programPath) const
{
    std::vector<const Option*> sorted;
    sorted.reserve(options_.size());
    for (const Option& option : options_) {
        sorted.push_back(&option);
    }
    // std::string compares through char_traits<char>, which orders bytes as unsigned.
    std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

    std::string listing = "Usage of " + std::string(programPath) + ":\n";
    for (const Option* option : sorted) {
        std::string entry = "  -" + option->name;

        std::string usageText = option->usage;
        std::string typeWord;
        // A word in back quotes names the value: "Read `file` now" lists "file" after the option
        // and prints "Read file now". A single back quote stays as it is.
        const std::size_t open = usageText.find('`');
        const std::size_t close = open == std::string::npos ? std::string::npos : usageText.find('`', open + 1);
        if (close != std::string::npos) {
            typeWord = usageText.substr(open + 1, close - open - 1);
            usageText = usageText.substr(0, open) + typeWord + usageText.substr(close + 1);
        } else if (option->kind == Kind::Integer) {
            typeWord = "int";
        } else if (option->kind == Kind::Text) {
            typeWord = "string";
        }
        if (!typeWord.empty()) {
            entry += " " + typeWord;
        }

        // The byte-exact layout: a one-letter name without type word stays on one line.
        entry += entry.size() <= 4 ? "\t" : "\n    \t";
        for (const char c : usageText) {
            entry += c;
            if (c == '\n') {
                entry += "    \t";
            }
        }

        const std::string_view zeroText = option->kind == Kind::Integer ? "0"
            : option->kind == Kind::Boolean                             ? "false"
                                                                        : "";
        // A default equal to the kind's zero value is not listed; an integer default of 10 adds "
        // (default 10)".
        if (option->defaultText != zeroText) {
            entry += " (default ";
            entry += option->kind == Kind::Text ? quote(option->defaultText) : option->defaultText;
            entry += ")";
        }
        listing += entry + "\n";
    }
    return listing;
}
