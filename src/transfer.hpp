#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ResponseHead {
    int code = 0;
    std::string statusText;  // "404 Not Found" on HTTP/1.x; code and our phrase on HTTP/2
};

struct OpenResult {
    // The final response, or the last one when the redirect limit was hit.
    std::optional<ResponseHead> response;
    // Empty when the response was handed over without error.
    std::string error;
};

struct BodyResult {
    std::int64_t bytes = 0;  // after gzip decoding, when the body was gzip
    bool complete = false;   // read to its end without error
};

// One GET through libcurl, in two steps so the caller can time them apart:
// open() returns as soon as the final response's headers are in, with the
// body held back; readBody() then reads the body to its end and drops it.
class Transfer {
public:
    Transfer();
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    OpenResult open(std::string_view url);
    BodyResult readBody();
    // Releases the response; its connection stays pooled when the body was read whole.
    void closeBody();

    struct State;

private:
    std::unique_ptr<State> state_;
};
