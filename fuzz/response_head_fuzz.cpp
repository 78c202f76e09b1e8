// The reader of response heads, fed arbitrary header lines (split after
// each line feed, as curl hands them over), and the Content-Length rule.

#include "fuzz_input.hpp"
#include "response_head.hpp"
#include "status_text.hpp"

#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = asText(data, size);

    ResponseHeadReader reader;
    ResponseHeadReader::Step step = ResponseHeadReader::Step::More;
    bool completeBefore = false;
    std::optional<HeadFields> headAtClose;
    for (std::size_t at = 0; at < input.size() && step != ResponseHeadReader::Step::Malformed;) {
        const auto end = input.find('\n', at);
        const std::size_t length = end == std::string_view::npos ? input.size() - at : end - at + 1;
        const std::string_view line = input.substr(at, length);
        at += length;
        // curl reports the code it read from a status line; elsewhere the last one stands.
        const auto status = parseStatusLine(line);
        completeBefore = reader.complete();
        step = reader.feed(line, status ? status->code : 200);
        if (reader.complete() && !headAtClose) {
            headAtClose = reader.head();
        }
    }
    // Nothing after the head, a refused trailer included, undoes or changes it.
    FUZZ_CHECK(reader.complete() == headAtClose.has_value());
    if (headAtClose) {
        const HeadFields& head = reader.head();
        FUZZ_CHECK(head.code == headAtClose->code && head.statusText == headAtClose->statusText);
        FUZZ_CHECK(head.location == headAtClose->location && head.contentEncoding == headAtClose->contentEncoding);
        FUZZ_CHECK(head.contentLength == headAtClose->contentLength && head.chunked == headAtClose->chunked);
    }
    if (step == ResponseHeadReader::Step::Malformed) {
        FUZZ_CHECK(!reader.error().empty());
        FUZZ_CHECK(reader.complete() == completeBefore);
    } else if (reader.complete()) {
        const HeadFields& head = reader.head();
        FUZZ_CHECK(!head.contentLength || *head.contentLength >= 0);
        FUZZ_CHECK(!head.location || !head.location->empty());
    }

    if (const auto length = parseContentLength(input)) {
        FUZZ_CHECK(*length >= 0);
        FUZZ_CHECK(parseContentLength(std::to_string(*length)) == length);
        // Nothing but digits, commas and the white space trimmed around them:
        // no sign, no hex, no junk after the number.
        for (const char c : input) {
            FUZZ_CHECK((c >= '0' && c <= '9') || std::string_view(", \t\r\n\f\v").find(c) != std::string_view::npos);
        }
    }
    return 0;
}
