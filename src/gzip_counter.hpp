#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <zlib.h>

// Decodes a gzip body as it arrives and counts the decoded bytes, which are
// thrown away. Concatenated members read as one stream; every member's
// CRC-32 and length trailer is checked by zlib.
class GzipCounter {
public:
    GzipCounter();

    // False once the data can no longer be a valid gzip stream.
    bool feed(const char* data, std::size_t size);

    // True when the stream ended on a member boundary (or held no bytes at all).
    bool finish() const;

    std::int64_t decodedBytes() const { return decoded_; }

private:
    struct InflateEnd {
        void operator()(z_stream* stream) const;
    };
    std::unique_ptr<z_stream, InflateEnd> stream_;
    std::int64_t decoded_ = 0;
    bool broken_ = false;
    bool inMember_ = false;  // bytes of a member were taken and its end not yet seen
};
