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

// Without the CRs and LFs at its end.
std::string_view withoutLineEnd(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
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

// Why `line`, a header or trailer line (`kind`), is no field line this
// reader can vouch for, or nothing when it is one. Every line that curl
// could read otherwise than we do is refused: curl frames the body by its
// own reading of the head, and its versions differ on which malformed
// trailers break that framing.
std::optional<std::string> fieldLineFault(std::string_view line, std::string_view kind)
{
    const std::string what = std::string(kind) + " line ";
    // curl hands a folded continuation over as a line of its own and frames
    // the body without it, yet unfolds it for other readers; a value split
    // so has no one reading. libcurl 7.88 even joins a folded trailer to the
    // head's last field.
    if (line.front() == ' ' || line.front() == '\t') {
        return "folded " + what + quote(trimmed(line));
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return "malformed " + what + quote(trimmed(line));
    }
    // A CR inside the line ends the value for some of curl's readers and
    // not for others.
    const std::string_view content = withoutLineEnd(line);
    if (content.find('\r') != std::string_view::npos) {
        return "carriage return inside " + what + quote(trimmed(line));
    }
    // The blank and the tab are the only white space of a field line. curl
    // 7.88 reads "Transfer-Encoding:<FF>chunked" as no coding at all, and
    // later versions refuse it, where a reader that trimmed the form feed
    // would take the body for chunked.
    if (std::any_of(content.begin(), content.end(), isControlByte)) {
        return "control byte in " + what + quote(content);
    }
    // curl matches "Content-Length:" and "Transfer-Encoding:" as written, so
    // "Content-Length : 5" would frame nothing while it named a length.
    const auto name = line.substr(0, colon);
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        return "blank before the colon in " + what + quote(trimmed(line));
    }
    return std::nullopt;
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
        return readTrailer(line);
    case Stage::Failed:
    case Stage::TrailersRefused:
        break;
    }
    return Step::Malformed;
}

bool ResponseHeadReader::bodyStarted()
{
    if (stage_ == Stage::Failed || stage_ == Stage::TrailersRefused) {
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
    if (auto fault = fieldLineFault(line, "header")) {
        return fail(std::move(*fault));
    }
    const auto colon = line.find(':');
    const auto name = line.substr(0, colon);
    const auto value = withoutBlanks(withoutLineEnd(line).substr(colon + 1));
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

ResponseHeadReader::Step ResponseHeadReader::readTrailer(std::string_view lines)
{
    // The head was read and acted on before the body; a trailer fault is the
    // body's, and leaves the head as it was.
    const auto refuse = [this](std::string reason) {
        stage_ = Stage::TrailersRefused;
        error_ = std::move(reason);
        return Step::Malformed;
    };
    trailerBytes_ += static_cast<std::int64_t>(lines.size());
    if (trailerBytes_ > maxTrailerBytes) {
        return refuse("response trailers too large (over " + std::to_string(maxTrailerBytes / 1024) + " KiB)");
    }
    // Trailers that arrive while the body is held back, libcurl 7.88 hands
    // over later in one piece, several lines at once.
    while (!lines.empty()) {
        const auto end = lines.find('\n');
        const std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
        lines.remove_prefix(line.size());
        if (withoutLineEnd(line).empty()) {
            continue;
        }
        if (auto fault = fieldLineFault(line, "trailer")) {
            return refuse(std::move(*fault));
        }
    }
    return Step::Complete;
}
