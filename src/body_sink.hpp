#pragma once

#include "gzip_counter.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Where the body of the final response goes: counted and thrown away, gzip
// decoded first when the response says so. Judges at the end whether the
// body was read whole.
class BodySink {
public:
    // What tells where the body ends.
    enum class End {
        Close,      // only the end of the connection
        Length,     // Content-Length
        LastChunk,  // the chunked framing's last chunk
    };
    struct Framing {
        std::optional<std::string_view> contentEncoding;
        End end = End::Close;
        bool overTls = false;  // the connection to the server carries TLS
    };

    explicit BodySink(const Framing& framing);

    // False once the bytes can no longer make a valid body.
    bool feed(const char* data, std::size_t size);

    // The connection the body came on was closed, and the close met a reset.
    void connectionReset() { reset_ = true; }

    // Body bytes as delivered: decoded ones for gzip.
    std::int64_t bytes() const;

    // Whether the body was read whole, given that curl ended the transfer
    // without an error (`transferOk`) or not.
    bool complete(bool transferOk) const;

private:
    std::optional<GzipCounter> gzip_;
    std::int64_t raw_ = 0;
    End end_;
    bool overTls_;
    bool reset_ = false;
};
