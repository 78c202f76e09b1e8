#include "parse_command_line.hpp"

#include "failure_reason.hpp"
#include "line_printer.hpp"
#include "option_parser.hpp"
#include "platform/standard_streams.hpp"
#include "quote.hpp"
#include "transfer.hpp"

#include <cstdlib>

std::int64_t downloadSize = 10;
std::string url;
bool help = false;
std::set<std::string> givenOptions;

namespace {

// The test files are old releases. The project's download hosts keep only
// current releases at their root and answer 404 for these, so the archive,
// which keeps every release, serves them.
constexpr std::string_view testServer = "https://archive.apache.org/dist";

std::map<std::int64_t, std::string> makeFileList()
{
    std::map<std::int64_t, std::string> files;
    files.emplace(10, std::string(testServer) + "/kafka/3.3.1/kafka-3.3.1-src.tgz");
    files.emplace(100, std::string(testServer) + "/kafka/3.3.1/kafka_2.13-3.3.1.tgz");
    return files;
}

}  // namespace

const std::map<std::int64_t, std::string> fileList = makeFileList();

void parse_commandline(std::span<const std::string> args)
{
    OptionSet options;
    options.defineInteger("size", &downloadSize, 10, "Size in MB to test. Currently valid values are 10 and 100.");
    options.defineText("url", &url, "", "Enter URL of a web page or file to download.");
    options.defineBoolean("help", &help, false, "Print help message");
    const auto outcome = options.parse(args, givenOptions);
    if (!outcome.accepted) {
        writeStandardError(outcome.errorOutput);
        std::_Exit(outcome.exitStatus);
    }
}

void printHelpMessage()
{
    printLine({"Network download speed test tool by Larkwell"});
    printLine({});
    printLine({"Following options are available."});
    printLine({});
    printLine({"-size : ",
               "This is size in Megabytes. Currently 2 sizes are suppoed 10 and 100. If size is not specified than "
               "it will default to 10."});
    printLine({"-url : ",
               "Specifiy the URL you want to download from. Note that no headers are added to the URL request. Only "
               "if the server allows direct access, will you be able to download the file"});
    printLine({"-file : ", "Download a file from a network share."});
    printLine({});
}

bool isFlagPassed(std::string_view name)
{
    bool found = false;
    for (const auto& given : givenOptions) {
        if (given == name) {
            found = true;
        }
    }
    return found;
}

std::string getDownloadUrl()
{
    const auto entry = fileList.find(downloadSize);
    return entry == fileList.end() ? std::string() : entry->second;
}

UrlTestResult doUrlTest2(std::string_view url)
{
    using Clock = std::chrono::steady_clock;
    Transfer client;

    const auto firstReading = Clock::now();
    const OpenResult resp = client.open(url);
    if (!resp.error.empty() || !resp.response || resp.response->code != 200) {
        // An empty address the command line did not give comes from a size
        // the table lacks: that, not the address, is what the user can mend.
        std::string reason = resp.response ? resp.response->statusText : resp.error;
        if (!resp.response && url.empty() && !isFlagPassed("url")) {
            reason = noTestFileReason(downloadSize);
        }
        // Both the status text and an error text can carry the server's bytes
        // (a reason phrase, a rejected line); nothing of them may act on the
        // terminal.
        const std::string text = terminalSafe(reason);
        printLine({"Error reading Web resource: ", text});
        printLine({"Could not download resource"});
        printLine({"Exiting!"});
        std::_Exit(0);
    }
    printLine({"Starting to download file...."});
    const auto durationOpen = Clock::now() - firstReading;

    const auto secondReading = Clock::now();
    const BodyResult body = client.readBody();
    if (!body.complete) {
        client.closeBody();
        return {};
    }
    const auto durationGetFile = Clock::now() - secondReading;
    client.closeBody();
    return {durationOpen, durationGetFile, body.bytes};
}
