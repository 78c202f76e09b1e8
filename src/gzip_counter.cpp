#include "gzip_counter.hpp"

#include <array>

namespace {
// gzip framing only: 16 added to the window bits.
constexpr int gzipWindowBits = 16 + MAX_WBITS;
}

void GzipCounter::InflateEnd::operator()(z_stream* stream) const
{
    inflateEnd(stream);
    delete stream;
}

GzipCounter::GzipCounter()
{
    auto* stream = new z_stream{};
    if (inflateInit2(stream, gzipWindowBits) != Z_OK) {
        delete stream;
        broken_ = true;
        return;
    }
    stream_.reset(stream);
}

bool GzipCounter::feed(const char* data, std::size_t size)
{
    if (broken_) {
        return false;
    }
    // Output is discarded, so one scratch buffer serves every call.
    static thread_local std::array<unsigned char, 64 * 1024> scratch;
    z_stream& z = *stream_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    while (size > 0) {
        // avail_in is 32-bit; feed very large blocks in slices.
        const auto slice = static_cast<uInt>(size > 0x40000000u ? 0x40000000u : size);
        z.avail_in = slice;
        while (z.avail_in > 0) {
            inMember_ = true;
            z.next_out = scratch.data();
            z.avail_out = static_cast<uInt>(scratch.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            decoded_ += static_cast<std::int64_t>(scratch.size() - z.avail_out);
            if (rc == Z_STREAM_END) {
                // The trailer checked out; whatever follows must be another member.
                inMember_ = false;
                if (inflateReset(&z) != Z_OK) {
                    broken_ = true;
                    return false;
                }
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                broken_ = true;
                return false;
            } else if (rc == Z_BUF_ERROR && z.avail_in > 0 && z.avail_out > 0) {
                broken_ = true;
                return false;
            }
        }
        size -= slice;
    }
    return true;
}

bool GzipCounter::finish() const
{
    return !broken_ && !inMember_;
}
