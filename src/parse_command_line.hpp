#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

// Option variables, filled by parse_commandline.
extern std::int64_t downloadSize;
extern std::string url;
extern bool help;

// Names of the options the command line set, each once.
extern std::set<std::string> givenOptions;

// Built-in test files by nominal size in megabytes.
extern const std::map<std::int64_t, std::string> fileList;

struct UrlTestResult {
    std::chrono::nanoseconds openTime{0};
    std::chrono::nanoseconds getTime{0};
    std::int64_t dataSize = 0;
};

// Returns only when the command line was accepted; otherwise writes the
// message and usage listing to standard error and ends the process.
void parse_commandline(std::span<const std::string> args);

void printHelpMessage();
bool isFlagPassed(std::string_view name);
std::string getDownloadUrl();

// Returns only after a 200 response; on any other outcome prints the failure
// lines and ends the process with status 0.
UrlTestResult doUrlTest2(std::string_view url);
