// The HTTP/1.x status-line parser and the escaping of server text for the
// terminal, both fed arbitrary bytes.

#include "fuzz_input.hpp"
#include "quote.hpp"
#include "status_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line = asText(data, size);

    if (const auto status = parseStatusLine(line)) {
        FUZZ_CHECK(status->code >= 0 && status->code <= 999);
        // The text is taken from the line, never made up.
        FUZZ_CHECK(line.find(status->text) != std::string_view::npos);
        FUZZ_CHECK(status->text.size() >= 3);
    }

    const std::string safe = terminalSafe(line);
    FUZZ_CHECK(isTerminalInert(safe));
    // Text that is already harmless passes unchanged.
    if (isTerminalInert(line)) {
        FUZZ_CHECK(safe == line);
    }
    FUZZ_CHECK(isTerminalInert(quote(line)));

    if (size >= 2) {
        const int code = (data[0] << 8 | data[1]) % 1200 - 100;
        const StatusLine http2 = http2Status(code);
        FUZZ_CHECK(http2.code == code);
        FUZZ_CHECK(http2.text.starts_with(std::to_string(code) + " "));
    }
    return 0;
}
