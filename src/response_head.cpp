#include "response_head.hpp"

#include "ascii_text.hpp"
#include "quote.hpp"
#include "status_text.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace {

bool isDigits(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool isControlByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// Without the blanks and tabs at either end.
std::string_view withoutBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<std::int64_t> parseContentLength(std::string_view value)
{
    std::optional<std::int64_t> length;
    for (;;) {
        const auto comma = value.find(',');
        const std::string_view member = trimmed(value.substr(0, comma));
        // from_chars alone would take "+10", "10abc" or the 0 of "0x10".
        if (!isDigits(member)) {
            return std::nullopt;
        }
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(member.data(), member.data() + member.size(), number);
        if (error != std::errc{} || end != member.data() + member.size() || (length && *length != number)) {
            return std::nullopt;
        }
        length = number;
        if (comma == std::string_view::npos) {
            return length;
        }
        value.remove_prefix(comma + 1);
    }
}

ResponseHeadReader::Step ResponseHeadReader::fail(std::string reason)
{
    stage_ = Stage::Failed;
    error_ = std::move(reason);
    return Step::Malformed;
}

ResponseHeadReader::Step ResponseHeadReader::feed(std::string_view line, int reportedCode)
{
    switch (stage_) {
    case Stage::StatusLine:
        return readStatusLine(line, reportedCode);
    case Stage::Fields:
        return readField(line);
    case Stage::Trailers:
        trailerBytes_ += static_cast<std::int64_t>(line.size());
        if (trailerBytes_ > maxTrailerBytes) {
            return fail("response trailers too large (over " + std::to_string(maxTrailerBytes / 1024) + " KiB)");
        }
        return Step::Complete;
    case Stage::Failed:
        break;
    }
    return Step::Malformed;
}

bool ResponseHeadReader::bodyStarted()
{
    if (stage_ == Stage::Failed) {
        return false;
    }
    if (stage_ == Stage::StatusLine) {
        fail("response without a status line");
        return false;
    }
    stage_ = Stage::Trailers;
    return true;
}

ResponseHeadReader::Step ResponseHeadReader::readStatusLine(std::string_view line, int reportedCode)
{
    head_ = HeadFields{};
    sawContentLength_ = false;
    if (http2_) {
        // HTTP/2 carries the code alone; curl writes it as "HTTP/2 200 ".
        auto status = http2Status(reportedCode);
        head_.code = status.code;
        head_.statusText = std::move(status.text);
    } else {
        auto status = parseStatusLine(line);
        // Quoted, so a hostile line cannot put control bytes on the terminal.
        if (!status) {
            return fail("malformed HTTP status line " + quote(trimmed(line)));
        }
        if (status->code != reportedCode) {
            return fail("HTTP status line read two ways " + quote(trimmed(line)));
        }
        head_.code = reportedCode;
        head_.statusText = std::move(status->text);
    }
    stage_ = Stage::Fields;
    return Step::More;
}

ResponseHeadReader::Step ResponseHeadReader::readField(std::string_view line)
{
    // Like curl, any line that starts with CR or LF ends the head: a bare CR
    // too, and curl then hands over whatever follows it on the line.
    if (line.empty() || line.front() == '\r' || line.front() == '\n') {
        // 1xx heads are interim; the head that counts comes after them.
        if (head_.code >= 200 || head_.code == 101) {
            stage_ = Stage::Trailers;
            return Step::Complete;
        }
        stage_ = Stage::StatusLine;
        return Step::More;
    }
    // curl hands a folded continuation over as a line of its own and frames
    // the body without it, yet unfolds it for other readers; a value split
    // so has no one reading.
    if (line.front() == ' ' || line.front() == '\t') {
        return fail("folded header line " + quote(trimmed(line)));
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return fail("malformed header line " + quote(trimmed(line)));
    }
    // A CR inside the line ends the value for some of curl's readers and
    // not for others.
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.remove_suffix(1);
    }
    if (content.find('\r') != std::string_view::npos) {
        return fail("carriage return inside header line " + quote(trimmed(line)));
    }
    // The blank and the tab are the only white space of a field line. curl
    // 7.88 reads "Transfer-Encoding:<FF>chunked" as no coding at all, and
    // later versions refuse it, where a reader that trimmed the form feed
    // would take the body for chunked.
    if (std::any_of(content.begin(), content.end(), isControlByte)) {
        return fail("control byte in header line " + quote(content));
    }
    const auto name = line.substr(0, colon);
    // curl matches "Content-Length:" and "Transfer-Encoding:" as written, so
    // "Content-Length : 5" would frame nothing while it named a length.
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        return fail("blank before the colon in header line " + quote(trimmed(line)));
    }
    const auto value = withoutBlanks(content.substr(colon + 1));
    if (equalsIgnoringCase(name, "Location")) {
        // An empty Location leaves nowhere to go: the redirect is final.
        if (!head_.location && !value.empty()) {
            head_.location = std::string(value);
        }
    } else if (equalsIgnoringCase(name, "Content-Encoding")) {
        if (!head_.contentEncoding) {
            head_.contentEncoding = std::string(value);
        }
    } else if (equalsIgnoringCase(name, "Content-Length")) {
        // curl takes the digits it finds and the last of several values, so
        // a length it would frame the body by differently is refused here.
        const auto length = parseContentLength(value);
        if (!length) {
            return fail("malformed Content-Length " + quote(value));
        }
        if (sawContentLength_ && declaredLength_ != *length) {
            return fail("conflicting Content-Length values");
        }
        sawContentLength_ = true;
        declaredLength_ = *length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
        // Chunked framing is the one transfer coding every curl version
        // reads alike; a second field or any other coding is refused.
        if (head_.chunked || !equalsIgnoringCase(value, "chunked")) {
            return fail("unsupported Transfer-Encoding " + quote(value));
        }
        head_.chunked = true;
    }
    // Chunked framing overrides a declared length, for curl as well.
    head_.contentLength =
        sawContentLength_ && !head_.chunked ? std::optional<std::int64_t>(declaredLength_) : std::nullopt;
    return Step::More;
}
