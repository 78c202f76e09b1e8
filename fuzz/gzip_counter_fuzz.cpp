// The gzip counter fed arbitrary bytes in arbitrary slices. On a valid
// stream the count equals what one zlib pass over the whole body decodes;
// on anything else the counter reports an error.
//
// Input: one mode byte, a slicing seed byte, then the body. Mode bit 0 set
// wraps the body in a real gzip member first (so the valid path is reached
// often), bit 1 then appends the rest of the input raw after it.

#include "fuzz_input.hpp"
#include "gzip_counter.hpp"

#include <zlib.h>

#include <optional>

namespace {

// Every member inflated in one pass; empty when the bytes are not a whole
// gzip stream of one or more members.
std::optional<std::int64_t> oneShotDecode(std::string_view body)
{
    if (body.empty()) {
        return 0;
    }
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        return std::nullopt;
    }
    static unsigned char out[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    std::int64_t total = 0;
    std::optional<std::int64_t> result;
    for (;;) {
        z.next_out = out;
        z.avail_out = sizeof out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        total += static_cast<std::int64_t>(sizeof out - z.avail_out);
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) {
                result = total;
                break;
            }
            inflateReset(&z);
        } else if (rc != Z_OK) {
            break;  // a broken stream, or one that ends inside a member
        }
    }
    inflateEnd(&z);
    return result;
}

std::string gzipMember(std::string_view data)
{
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    std::uint32_t seed = data[1] | 1u;
    const std::string_view rest = asText(data + 2, size - 2);
    std::string body;
    if (mode & 1) {
        const std::size_t split = (mode & 2) ? rest.size() / 2 : rest.size();
        body = gzipMember(rest.substr(0, split));
        body += rest.substr(split);
    } else {
        body = std::string(rest);
    }

    GzipCounter counter;
    bool accepted = true;
    for (std::size_t at = 0; at < body.size() && accepted;) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t slice = std::min<std::size_t>(body.size() - at, 1 + (seed >> 16) % 97);
        accepted = counter.feed(body.data() + at, slice);
        at += slice;
    }
    const bool valid = accepted && counter.finish();
    const auto expected = oneShotDecode(body);
    FUZZ_CHECK(valid == expected.has_value());
    if (valid) {
        FUZZ_CHECK(counter.decodedBytes() == *expected);
    }
    if ((mode & 3) == 1) {
        FUZZ_CHECK(valid && counter.decodedBytes() == static_cast<std::int64_t>(rest.size()));
    }
    return 0;
}
