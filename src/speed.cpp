#include "line_printer.hpp"
#include "parse_command_line.hpp"
#include "platform/host_name_locale.hpp"
#include "platform/program_arguments.hpp"

#include <curl/curl.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

void print_results(std::chrono::nanoseconds openTime, std::chrono::nanoseconds getTime, std::int64_t dataSize)
{
    if (dataSize <= 0) {
        return;
    }
    // Every figure is single precision by definition, including the
    // rounding of the byte count itself.
    const float size = static_cast<float>(dataSize);
    const float kiloBytes = size / 1024.0f;
    const std::int64_t getTimeMillis = getTime.count() / 1000000;
    const float seconds = static_cast<float>(getTimeMillis) / 1000.0f;
    const auto bits = static_cast<std::int64_t>(static_cast<std::uint64_t>(dataSize) * 8u);
    const float mbpPerMilli = (static_cast<float>(bits) / 1048576.0f) / seconds;
    const float mBPerMilli = (size / 1048576.0f) / seconds;

    const std::string_view rule = "----------------------------------------------------";
    printLine({rule});
    printLine({"Network download speed test by Larkwell"});
    printLine({rule});
    printLine({});
    printLine({"Time for connection: ", openTime});
    printLine({"Time to get file: ", getTime});
    printLine({"Total data downloaded: ", kiloBytes, "KiloBytes"});
    printLine({"Your network speed is:"});
    printLine({"====================="});
    printLine({mbpPerMilli, "Mega-Bits/second or ", mBPerMilli, "Mega-Bytes/second"});
    printLine({});
}

#ifndef SPEED_NO_MAIN
int main(int argc, char** argv)
{
#ifdef SIGPIPE
    // A closed standard output must not end the run; writes just fail.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    prepareHostNameConversion();
    // Once, before anything of curl's is used, and while the process has one thread.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const std::vector<std::string> args = programArguments(argc, argv);
    parse_commandline(args);
    if (help) {
        printHelpMessage();
        return 0;
    }
    const std::string address = isFlagPassed("url") ? url : getDownloadUrl();
    const auto [openTime, getTime, dataSize] = doUrlTest2(address);
    print_results(openTime, getTime, dataSize);
    return 0;
}
#endif
