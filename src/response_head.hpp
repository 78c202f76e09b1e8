#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// curl's own caps on what a server may send before the body: 300 KiB for one
// head, 100 KiB for one line. Trailers of a chunked body get the head's cap
// from us, for curl keeps every trailer line in memory.
inline constexpr std::int64_t maxHeadBytes = 300 * 1024;
inline constexpr std::int64_t maxHeaderLineBytes = 100 * 1024;
inline constexpr std::int64_t maxTrailerBytes = maxHeadBytes;

// What the transfer needs of one response head.
struct HeadFields {
    int code = 0;
    std::string statusText;                      // "404 Not Found" on HTTP/1.x; code and our phrase on HTTP/2
    std::optional<std::string> location;         // first non-empty Location
    std::optional<std::string> contentEncoding;  // first Content-Encoding
    std::optional<std::int64_t> contentLength;   // none when the body is chunked
    bool chunked = false;                        // Transfer-Encoding: chunked
};

// Reads the header lines of one response, as curl hands them over one by one
// (line ending included), interim 1xx heads and chunked trailers too.
// Only the first line of each head is a status line; a later line starting
// with "HTTP/" is a header like any other.
//
// The head is settled when it closes: trailers never change it. A trailer
// line that would make a head malformed (folded, a control byte, no colon)
// is refused all the same, as broken framing of the body, and the head
// stays complete; well-formed trailers are ignored, whatever they name.
//
// This reader is the one authority on what a head says: the transfer acts
// on the status text, Location, Content-Encoding and the declared length as
// read here, and on nothing curl read. curl still frames the body, by its
// own more lenient and version-dependent reading of the same lines, so every
// line that curl could read differently is refused here as malformed: a code
// other than curl's, a blank before a colon, a folded line, a CR or another
// control byte (other than the tab) inside a line, a Content-Length that is
// not one plain number, a Transfer-Encoding other than "chunked". A head
// accepted here thus declares what curl frames; fuzz/head_differential_fuzz.cpp
// holds the two readings against each other.
class ResponseHeadReader {
public:
    enum class Step { More, Complete, Malformed };

    // Which protocol the connection speaks decides how a status line reads,
    // never the line's own text: curl writes "HTTP/2 200 " for an HTTP/2
    // :status, and an HTTP/1.1 server may send anything after all.
    void setHttp2(bool http2) { http2_ = http2; }

    // `reportedCode` is curl's response code when it hands over `line`.
    Step feed(std::string_view line, int reportedCode);

    // Body bytes arrived: curl has closed the head, even where it handed over
    // no blank line (a bare CR ends a head for curl). False, with error() set,
    // when no status line came before them.
    bool bodyStarted();

    // The head is complete, also once a trailer was refused.
    bool complete() const { return stage_ == Stage::Trailers || stage_ == Stage::TrailersRefused; }
    const HeadFields& head() const { return head_; }
    // Why the response is malformed, or its trailers refused, after Step::Malformed.
    const std::string& error() const { return error_; }

private:
    enum class Stage { StatusLine, Fields, Trailers, Failed, TrailersRefused };

    Step fail(std::string reason);
    Step readStatusLine(std::string_view line, int reportedCode);
    Step readField(std::string_view line);
    Step readTrailer(std::string_view lines);

    Stage stage_ = Stage::StatusLine;
    bool http2_ = false;
    HeadFields head_;
    bool sawContentLength_ = false;
    std::int64_t declaredLength_ = 0;
    std::int64_t trailerBytes_ = 0;
    std::string error_;
};

// A Content-Length value: one or more copies of the same 1*DIGIT number,
// separated by commas. Empty for anything else.
std::optional<std::int64_t> parseContentLength(std::string_view value);
