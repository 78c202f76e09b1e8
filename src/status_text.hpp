#pragma once

#include <optional>
#include <string>
#include <string_view>

struct StatusLine {
    int code = 0;
    std::string text;  // what the failure line shows, e.g. "404 Not Found"
};

// An HTTP/1.x status line as it came off the wire (line ending included or
// not). Empty when the code part is not three characters reading as a
// non-negative number.
std::optional<StatusLine> parseStatusLine(std::string_view line);

// HTTP/2 carries no reason phrase: the text is the code, a space and our own
// phrase for it (empty for codes we have no phrase for).
StatusLine http2Status(int code);

std::string_view reasonPhrase(int code);
