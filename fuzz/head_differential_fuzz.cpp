// One response, two readers: the input is a raw HTTP/1.1 response, which
// libcurl reads from a local (Unix domain) socket, with the tool's settings,
// while ResponseHeadReader reads the header lines curl hands over, as in the
// tool. The reader is the authority on what a head says, so where
// it accepts a final 200 head, curl must frame the body exactly as that
// head declares; where it refuses one, the tool gives up before any count.
// The tool acts on the head as it stood when it closed, so curl's reading is
// taken at that moment too, and trailers the reader lets through must leave
// curl's head as it was then.
// No network address is ever used: curl connects to an abstract Unix
// socket of this process and the name in the URL is never resolved.

#include "ascii_text.hpp"
#include "fuzz_input.hpp"
#include "response_head.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// What curl holds of the final head: its response code and its own store of
// the head's fields (where folded lines are joined to the one before), name
// and value, in order.
struct CurlHead {
    long code = 0;
    std::vector<std::pair<std::string, std::string>> fields;

    bool operator==(const CurlHead&) const = default;
};

CurlHead curlHead(CURL* easy)
{
    CurlHead head;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.code);
    curl_header* field = nullptr;
    while ((field = curl_easy_nextheader(easy, CURLH_HEADER, -1, field)) != nullptr) {
        head.fields.emplace_back(field->name, field->value);
    }
    return head;
}

struct Run {
    CURL* easy = nullptr;
    ResponseHeadReader reader;
    bool headRefused = false;     // the reader refused the response before its head was complete
    bool trailerRefused = false;  // the reader refused a trailer of a complete head
    bool bodyStarted = false;
    std::int64_t headBytes = 0;          // what the reader took in until its head was complete
    std::vector<std::string> headLines;  // the same, line by line
    std::int64_t trailerBytes = 0;       // what curl handed over after that
    std::int64_t bodyBytes = 0;
    // curl's head as it stood when the reader's closed: what the tool acts on
    // is settled then, and so is what it is held against.
    std::optional<CurlHead> headAtClose;
};

bool readerDone(const Run& run)
{
    return run.headRefused || run.trailerRefused;
}

// What a step of the reader ended in: a refusal, of the head or of a
// trailer; or a head just closed, and curl's reading of it then.
void afterStep(Run& run, bool refused)
{
    if (refused) {
        (run.reader.complete() ? run.trailerRefused : run.headRefused) = true;
    }
    if (run.reader.complete() && !run.headAtClose) {
        run.headAtClose = curlHead(run.easy);
    }
}

// As the tool's header callback, but the transfer goes on after the reader
// refuses, so that curl's own verdict on the rest can be seen.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept
{
    auto& run = *static_cast<Run*>(user);
    const size_t length = size * count;
    if (!run.headRefused && !run.reader.complete()) {
        run.headBytes += static_cast<std::int64_t>(length);
        run.headLines.emplace_back(data, length);
    } else if (run.reader.complete()) {
        run.trailerBytes += static_cast<std::int64_t>(length);
    }
    if (!readerDone(run)) {
        long code = 0;
        curl_easy_getinfo(run.easy, CURLINFO_RESPONSE_CODE, &code);
        afterStep(run,
                  run.reader.feed(std::string_view(data, length), static_cast<int>(code)) ==
                      ResponseHeadReader::Step::Malformed);
    }
    return length;
}

size_t onBody(char*, size_t size, size_t count, void* user) noexcept
{
    auto& run = *static_cast<Run*>(user);
    const size_t length = size * count;
    if (!run.bodyStarted) {
        run.bodyStarted = true;
        // Body bytes close the head for curl even without a blank line.
        if (!readerDone(run) && !run.reader.complete()) {
            afterStep(run, !run.reader.bodyStarted());
        }
    }
    run.bodyBytes += static_cast<std::int64_t>(length);
    return length;
}

// The chunked framing of `body` decoded the simple way: the data bytes it
// carries, or nothing when it is not whole. Chunk extensions and trailers
// are skipped; sizes are plain hex.
std::optional<std::int64_t> chunkedLength(std::string_view body)
{
    std::int64_t total = 0;
    for (;;) {
        const auto lineEnd = body.find("\r\n");
        if (lineEnd == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view sizeText = body.substr(0, lineEnd);
        sizeText = sizeText.substr(0, sizeText.find(';'));
        if (sizeText.empty() || sizeText.size() > 15) {
            return std::nullopt;
        }
        std::int64_t chunk = 0;
        for (const char c : sizeText) {
            const int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'             ? c - 'a' + 10
                : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                                   : -1;
            if (digit < 0) {
                return std::nullopt;
            }
            chunk = chunk * 16 + digit;
        }
        body.remove_prefix(lineEnd + 2);
        if (chunk == 0) {
            return total;  // the trailers are not body
        }
        if (static_cast<std::int64_t>(body.size()) < chunk + 2 || body.substr(chunk, 2) != "\r\n") {
            return std::nullopt;
        }
        total += chunk;
        body.remove_prefix(static_cast<std::size_t>(chunk) + 2);
    }
}

// Where the head ends in the raw response. curl hands over each head line as
// it came, except that libcurl 8.23 joins the continuation lines of a folded
// line (those that start with a blank or a tab) to the line before, for its
// own framing as for the reader, where 7.88 and 8.14 hand them over as lines
// of their own. So a line stands for its raw bytes, or for the raw line where
// curl changed it, and then for the continuation lines after it, unless curl
// hands those over next or the line ended a head.
std::size_t rawHeadEnd(std::string_view response, const std::vector<std::string>& lines)
{
    const auto isContinuation = [](std::string_view text) {
        return !text.empty() && (text.front() == ' ' || text.front() == '\t');
    };
    const auto nextLine = [&](std::size_t at) {
        const auto end = response.find('\n', at);
        return end == std::string_view::npos ? response.size() : end + 1;
    };
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        at = response.substr(at, line.size()) == line ? at + line.size() : nextLine(at);
        const bool endsAHead = line.front() == '\r' || line.front() == '\n';
        if (endsAHead || (i + 1 < lines.size() && isContinuation(lines[i + 1]))) {
            continue;
        }
        while (isContinuation(response.substr(at))) {
            at = nextLine(at);
        }
    }
    return at;
}

// What curl's head holds for `name`: every value, in order, trimmed the way
// the reader trims.
std::vector<std::string> curlValues(const CurlHead& head, std::string_view name)
{
    std::vector<std::string> values;
    for (const auto& [fieldName, value] : head.fields) {
        if (equalsIgnoringCase(fieldName, name)) {
            values.emplace_back(trimmed(value));
        }
    }
    return values;
}

// The reader's field against curl's values: the first (non-empty, for
// Location) of curl's, or none.
void checkSameField(const std::optional<std::string>& ours, const std::vector<std::string>& curls, bool skipEmpty)
{
    std::optional<std::string> first;
    for (const auto& value : curls) {
        if (!skipEmpty || !value.empty()) {
            first = value;
            break;
        }
    }
    FUZZ_CHECK(ours == first);
}

}  // namespace

// The abstract socket curl connects to, one per process, and its name.
int listener = -1;
std::string socketName;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUpLikeMain();
    socketName = "speed-head-differential-" + std::to_string(getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a NUL byte and leaves no file behind.
    std::memcpy(address.sun_path + 1, socketName.data(), socketName.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(listener, 4) != 0) {
        std::perror("head_differential: abstract socket");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The whole response must fit in the socket pair's buffer at once.
    if (size > 64 * 1024) {
        return 0;
    }
    const std::string_view response = asText(data, size);
    static CURLM* const multi = curl_multi_init();

    Run run;
    run.easy = curl_easy_init();
    CURL* easy = run.easy;
    // HEAD_DIFFERENTIAL_VERBOSE=1 shows curl's side of a saved input.
    static const bool verbose = std::getenv("HEAD_DIFFERENTIAL_VERBOSE") != nullptr;
    curl_easy_setopt(easy, CURLOPT_VERBOSE, verbose ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_URL, "http://server.invalid/head");
    curl_easy_setopt(easy, CURLOPT_ABSTRACT_UNIX_SOCKET, socketName.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // The tool's reading of a response.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &run);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &run);
    curl_multi_add_handle(multi, easy);

    // curl connects and sends its request; the server's side accepts, sends
    // the whole response and ends its half, so curl sees the close after it.
    int server = -1;
    bool done = false;
    CURLcode result = CURLE_OK;
    while (!done) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                done = true;
                result = message->data.result;
            }
        }
        if (server < 0) {
            server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (server >= 0) {
                if (size > 0 && send(server, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
                    std::abort();
                }
                shutdown(server, SHUT_WR);
                continue;
            }
        }
        if (!done) {
            curl_waitfd pending{listener, CURL_WAIT_POLLIN, 0};
            curl_multi_poll(multi, server < 0 ? &pending : nullptr, server < 0 ? 1 : 0, 100, nullptr);
        }
    }
    curl_off_t curlHeadBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &curlHeadBytes);
    const CurlHead headAtEnd = curlHead(easy);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    if (server >= 0) {
        close(server);
    }

    // A head the reader refused, or never saw close, stops the tool before
    // any count: nothing to compare.
    if (run.headRefused || !run.reader.complete()) {
        return 0;
    }
    FUZZ_CHECK(run.headAtClose.has_value());
    const HeadFields& head = run.reader.head();
    const CurlHead& curls = *run.headAtClose;
    // The code the tool acts on is the one curl ended with, and the fields
    // it acts on read as curl's own store of the head has them.
    FUZZ_CHECK(head.code == curls.code);
    FUZZ_CHECK(headAtEnd.code == curls.code);
    // Trailers the reader lets through leave curl's head as it was: none of
    // them is read, by curl either, as part of the head.
    if (!run.trailerRefused) {
        FUZZ_CHECK(headAtEnd == curls);
    }
    // curl files a 101's fields with the interim heads; it ends the exchange anyway.
    if (head.code < 200) {
        return 0;
    }
    checkSameField(head.location, curlValues(curls, "Location"), true);
    checkSameField(head.contentEncoding, curlValues(curls, "Content-Encoding"), false);
    if (!head.chunked) {
        std::optional<std::string> length;
        if (head.contentLength) {
            length = std::to_string(*head.contentLength);
        }
        // Repeats of one number count as that number.
        std::vector<std::string> lengths;
        for (const auto& value : curlValues(curls, "Content-Length")) {
            if (const auto parsed = parseContentLength(value)) {
                lengths.push_back(std::to_string(*parsed));
            } else {
                lengths.push_back(value);
            }
        }
        checkSameField(length, lengths, false);
    }
    // Only a 200's body is counted; others are at most drained.
    if (head.code != 200) {
        return 0;
    }
    // Where the head ends, both must agree; libcurl 8.23 counts the trailers
    // it hands over as head too, 7.88 does not.
    FUZZ_CHECK(run.headBytes <= static_cast<std::int64_t>(size));
    FUZZ_CHECK(curlHeadBytes == run.headBytes || (head.chunked && curlHeadBytes == run.headBytes + run.trailerBytes));
    const std::string_view body = response.substr(rawHeadEnd(response, run.headLines));
    const auto available = static_cast<std::int64_t>(body.size());
    if (head.chunked) {
        // Whole framing gives its data bytes. What curl makes of framing
        // this simple reading calls broken is the body's affair, not the head's.
        if (const auto whole = chunkedLength(body)) {
            FUZZ_CHECK(result == CURLE_OK ? run.bodyBytes == *whole : run.bodyBytes <= *whole);
        }
        FUZZ_CHECK(run.bodyBytes <= available);
    } else if (head.contentLength) {
        // A declared length bounds the body: all of it, or a read error.
        const std::int64_t declared = *head.contentLength;
        if (available >= declared) {
            FUZZ_CHECK(result == CURLE_OK);
            FUZZ_CHECK(run.bodyBytes == declared);
        } else {
            FUZZ_CHECK(result != CURLE_OK);
            FUZZ_CHECK(run.bodyBytes == available);
        }
    } else {
        // Neither: the body runs to the close, and every byte counts.
        FUZZ_CHECK(result == CURLE_OK);
        FUZZ_CHECK(run.bodyBytes == available);
    }
    return 0;
}
