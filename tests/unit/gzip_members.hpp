/*
 * Compresses a string into one complete gzip member in memory, with the compression settings and
 * optional header fields picked through an options struct. Members can be joined with + to form
 * longer streams. zlib failures are reported as test expectations, and the function then carries
 * on.
 */
#pragma once
// gzip members made with zlib, for the decoder's tests.

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

struct MemberOptions {
    int level = Z_DEFAULT_COMPRESSION;
    int strategy = Z_DEFAULT_STRATEGY;
    int memLevel = 8;
    int windowBits = MAX_WBITS;
    bool name = false;
    bool comment = false;
    bool extra = false;
    bool headerCrc = false;
};

inline std::string member(const std::string& data, const MemberOptions& o = {})
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, o.level, Z_DEFLATED, 16 + o.windowBits, o.memLevel, o.strategy), Z_OK);
    // zlib keeps a pointer to this struct and to the strings in it, so they must live until
    // deflate has written the header.
    gz_header header{};
    std::string extra = "AB\x04\x00" "abcd";
    if (o.name || o.comment || o.extra || o.headerCrc) {
        header.name = o.name ? reinterpret_cast<Bytef*>(const_cast<char*>("file.txt")) : Z_NULL;
        header.comment = o.comment ? reinterpret_cast<Bytef*>(const_cast<char*>("a comment")) : Z_NULL;
        header.extra = o.extra ? reinterpret_cast<Bytef*>(extra.data()) : Z_NULL;
        header.extra_len = o.extra ? static_cast<uInt>(extra.size()) : 0;
        header.hcrc = o.headerCrc ? 1 : 0;
        header.os = 3;
        EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
    }
    // Sized after the header is set, so that the bound takes its fields into account.
    std::string out(deflateBound(&z, data.size()) + 256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Everything must fit in one call; a buffer that is too small would give Z_OK instead.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
