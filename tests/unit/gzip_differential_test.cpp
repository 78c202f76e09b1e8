// The gzip counter against zlib, the decoder it replaced: on a corpus of valid
// and broken streams, fed in several split sizes, both must give the same
// verdict and, for every stream they accept, the same count.
#include "gzip_counter.hpp"
#include "gzip_members.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Equality covers both fields, so two rejections compare equal only because run() sets the count
// of a rejected body to 0.
struct Verdict {
    bool valid;
    std::int64_t decoded;
    bool operator==(const Verdict&) const = default;
};

// GoogleTest uses this to print both sides when expectSame fails; without it a mismatch would show
// as raw object bytes.
std::ostream& operator<<(std::ostream& out, const Verdict& v)
{
    return out << (v.valid ? "valid, " : "rejected, ") << v.decoded << " bytes";
}

// The earlier counter, on zlib: one inflate in gzip framing, reset after every
// member so that concatenated members read as one stream.
class ZlibReference {
public:
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check them
    // itself. If initialisation fails, ok_ stays false and feed() refuses all input.
    ZlibReference() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
    ~ZlibReference() { inflateEnd(&z_); }
    ZlibReference(const ZlibReference&) = delete;
    ZlibReference& operator=(const ZlibReference&) = delete;

    // A refusal is final: ok_ stays false, so later calls return at once and finish() fails too.
    // The data pointer is borrowed for the length of the call, and zlib carries the state of an
    // unfinished member over to the next one.
    bool feed(const char* data, std::size_t size)
    {
        if (!ok_) {
            return false;
        }
        // The decoded bytes are thrown away; the buffer exists because inflate needs somewhere to
        // write, and it is reused on every pass.
        std::array<unsigned char, 64 * 1024> scratch;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        // Stopping when the input runs out can leave output pending inside zlib, which the next
        // call collects. A valid member's count is still complete, because inflate reads the
        // trailer only after it has written all the data.
        while (z_.avail_in > 0) {
            // Set before inflate runs, so that even one stray byte after a finished member counts
            // as the start of another and makes finish() fail.
            inMember_ = true;
            z_.next_out = scratch.data();
            z_.avail_out = static_cast<uInt>(scratch.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            decoded_ += static_cast<std::int64_t>(scratch.size() - z_.avail_out);
            // Z_STREAM_END also means that the trailer's checksum and length matched. inflateReset
            // leaves next_in and avail_in alone, so the loop carries on with a following member in
            // the same chunk.
            if (rc == Z_STREAM_END) {
                inMember_ = false;
                ok_ = inflateReset(&z_) == Z_OK;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                ok_ = false;
            } else if (rc == Z_BUF_ERROR && z_.avail_in > 0 && z_.avail_out > 0) {
                // Z_BUF_ERROR by itself is not fatal, it means that no progress was possible. With
                // input and output room both left, though, another pass would change nothing and
                // the loop would never end.
                ok_ = false;
            }
            if (!ok_) {
                return false;
            }
        }
        return true;
    }
    // Input that ends inside a member is rejected here, not in feed(). With no input at all
    // inMember_ was never set, so an empty body is valid with 0 bytes.
    bool finish() const { return ok_ && !inMember_; }
    std::int64_t decodedBytes() const { return decoded_; }

private:
    z_stream z_{};
    bool ok_ = false;
    bool inMember_ = false;
    std::int64_t decoded_ = 0;
};

// Decoder needs a default constructor, feed(), finish() and decodedBytes(), which lets the same
// driver run both implementations. An empty body never reaches feed(), so its verdict rests on
// finish() alone.
template <typename Decoder> Verdict run(const std::string& body, std::size_t step)
{
    Decoder decoder;
    bool accepted = true;
    for (std::size_t at = 0; at < body.size() && accepted; at += step) {
        // The last chunk is cut to what is left: 10000 bytes in steps of 4096 arrive as 4096, 4096
        // and 1808.
        accepted = decoder.feed(body.data() + at, std::min(step, body.size() - at));
    }
    const bool valid = accepted && decoder.finish();
    // A rejected body is reported without a count, so only a valid one's matters.
    return {valid, valid ? decoder.decodedBytes() : 0};
}

// Text with the repetition of real prose and code, made from a fixed seed.
std::string text(std::size_t size, unsigned seed)
{
    static const char* words[] = {"the ",   "int ",    "return ", "struct ", "{\n",     "}\n",      "const ",
                                  "char* ", "size_t ", "if (",    ") ",      "buffer ", "stream ",  "; ",
                                  "while ", "header ", "/* ",     " */\n",   "0x1f, ",  "#define ", "\n"};
    // The standard fixes the sequence mt19937 gives for a seed, and plain remainders keep it so;
    // the library's distributions may differ between implementations.
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) {
        out += words[random() % std::size(words)];
        // About one word in fifty is followed by a random number, which breaks up the repetition
        // and mixes literals in with the matches.
        if (random() % 50 == 0) {
            out += std::to_string(random());
        }
    }
    // The loop overshoots by up to a word and a number, so the text is cut to the exact size,
    // possibly in the middle of a word.
    out.resize(size);
    return out;
}

// Keeps the low byte of each draw. Such data has next to no repetition, so deflate cannot shrink
// it.
std::string noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

// Pairs a label for failure messages with a complete stream. The options reach stored, fixed and
// dynamic blocks, and the optional header fields are tried together and apart.
std::vector<std::pair<std::string, std::string>> validStreams()
{
    const std::string prose = text(200000, 1);
    MemberOptions stored{.level = 0};
    MemberOptions fast{.level = 1};
    MemberOptions best{.level = 9};
    MemberOptions huffmanOnly{.strategy = Z_HUFFMAN_ONLY};
    MemberOptions runLength{.strategy = Z_RLE};
    MemberOptions fixedCodes{.strategy = Z_FIXED};
    // Window bits of 9 limit match distances to a 512-byte window, and the lowest memory level
    // makes deflate end its blocks sooner, so the stream has many more block headers.
    MemberOptions smallWindow{.memLevel = 1, .windowBits = 9};
    MemberOptions allFields{.name = true, .comment = true, .extra = true, .headerCrc = true};
    MemberOptions nameOnly{.name = true};
    MemberOptions headerCrcOnly{.headerCrc = true};
    // Some sizes are chosen for an edge. 131072 is 2 * 65536, so the reference's scratch buffer is
    // exactly full when the data ends and the trailer is still to come. The 3000000 zeros turn a
    // little input into many buffers of output. The three members must add up to 70000 + 4 + 5000
    // = 75004 bytes.
    return {
        {"default level", member(prose)},
        {"stored blocks", member(prose, stored)},
        {"level 1", member(prose, fast)},
        {"level 9", member(prose, best)},
        {"huffman only", member(prose, huffmanOnly)},
        {"run length", member(prose, runLength)},
        {"fixed codes", member(prose, fixedCodes)},
        {"small window", member(prose, smallWindow)},
        {"incompressible", member(noise(100000, 2))},
        {"zeros", member(std::string(3000000, '\0'), fast)},
        {"one byte", member("x")},
        {"output of exactly two scratch buffers", member(text(131072, 16))},
        {"empty member", member("")},
        {"empty members around data", member("") + member(prose.substr(0, 1000)) + member("")},
        {"name, comment, extra and header crc", member(prose.substr(0, 5000), allFields)},
        {"name", member(prose.substr(0, 5000), nameOnly)},
        {"header crc", member(prose.substr(0, 5000), headerCrcOnly)},
        {"three members", member(prose.substr(0, 70000)) + member("tail", allFields) + member(noise(5000, 3), stored)},
        {"no bytes at all", ""},
    };
}

// A step of 1 puts a chunk boundary between all neighbouring bytes, so each multi-byte field gets
// split. The last step is larger than any body here and hands it over in one call.
const std::size_t steps[] = {1, 3, 4096, 1u << 30};

// This checks agreement, not correctness: two decoders that both reject a body pass.
void expectSame(const std::string& name, const std::string& body, std::size_t step)
{
    const Verdict reference = run<ZlibReference>(body, step);
    const Verdict ours = run<GzipCounter>(body, step);
    EXPECT_EQ(ours, reference) << name << ", fed in steps of " << step;
}

TEST(GzipDifferential, ValidStreamsGiveTheSameCount)
{
    for (const auto& [name, body] : validStreams()) {
        for (std::size_t step : steps) {
            const Verdict ours = run<GzipCounter>(body, step);
            // Needed besides expectSame, which would also pass if both decoders rejected a stream
            // meant to be valid.
            EXPECT_TRUE(ours.valid) << name << ", fed in steps of " << step;
            expectSame(name, body, step);
        }
    }
}

TEST(GzipDifferential, HandMadeBreakagesAreJudgedAlike)
{
    // Made without optional fields, so its layout is fixed: a 10-byte header with the flags at
    // offset 3, the deflate data, then an 8-byte trailer with the checksum at end - 8 and the
    // length at end - 4. The offsets below depend on this.
    const std::string good = member(text(20000, 4));
    // The header checksum directly follows the comment. "a comment" has 9 characters, so from its
    // start offset 9 is the terminating zero and offset 10 the first checksum byte, which the
    // wrong header crc case flips.
    const std::string fields = member(text(2000, 5), {.name = true, .comment = true, .extra = true, .headerCrc = true});
    // Both helpers take the string by value and return the changed copy, so the good stream stays
    // intact and calls can be nested.
    auto with = [](std::string s, std::size_t at, unsigned char value) {
        s[at] = static_cast<char>(value);
        return s;
    };
    auto flipped = [](std::string s, std::size_t at, unsigned char bits) {
        s[at] = static_cast<char>(s[at] ^ bits);
        return s;
    };
    const std::size_t end = good.size();
    // An empty member is 10 + 2 + 8 = 20 bytes, so cutting it to 15 leaves 3 bytes of its trailer.
    // Taking end - 18 bytes from offset 10 drops just the header and the trailer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"crc mismatch", flipped(good, end - 8, 0x01)},
        {"length mismatch", flipped(good, end - 4, 0x01)},
        {"bad magic", with(good, 0, 0x1e)},
        {"bad second magic byte", with(good, 1, 0x8c)},
        {"method other than deflate", with(good, 2, 7)},
        {"reserved flag bit 5", flipped(good, 3, 0x20)},
        {"reserved flag bit 7", flipped(good, 3, 0x80)},
        {"text flag set", flipped(good, 3, 0x01)},
        {"header crc flag without the crc", flipped(good, 3, 0x02)},
        {"wrong header crc", flipped(fields, fields.find("a comment") + 10, 0x01)},
        {"odd extra flags and OS", with(with(good, 8, 0x77), 9, 0xee)},
        {"trailing zero byte", good + std::string(1, '\0')},
        {"trailing magic alone", good + "\x1f\x8b"},
        {"trailing partial header", good + good.substr(0, 9)},
        {"trailing text", good + "junk"},
        {"trailing newline", good + "\n"},
        {"garbage after an empty member", member("") + "x"},
        {"second member cut short", good + good.substr(0, 12)},
        {"empty member cut in its trailer", member("").substr(0, 15)},
        {"deflate data alone, no header", good.substr(10, end - 18)},
    };
    for (const auto& [name, body] : cases) {
        for (std::size_t step : steps) {
            expectSame(name, body, step);
        }
    }
}

TEST(GzipDifferential, EveryTruncationIsJudgedAlike)
{
    const std::string body =
        member(text(3000, 6), {.name = true, .extra = true, .headerCrc = true}) + member(text(500, 7));
    // The bound is inclusive so that the uncut body is covered too. Length 0, the end of the first
    // member and the full length are the places where a stream may properly stop; other cuts fall
    // inside a member.
    for (std::size_t length = 0; length <= body.size(); ++length) {
        for (std::size_t step : {std::size_t{1}, std::size_t{1} << 30}) {
            expectSame("cut at " + std::to_string(length), body.substr(0, length), step);
        }
    }
}

TEST(GzipDifferential, CorruptedBytesAreJudgedAlike)
{
    // Every byte of small streams, and random spots of larger ones, with
    // assorted bit patterns: header, block headers, code tables, data and
    // trailer all get hit.
    std::vector<std::string> bodies = {
        member(text(400, 8)),
        member(text(400, 9), {.strategy = Z_FIXED}),
        member(text(400, 10), {.level = 0}),
        member(text(2000, 11), {.name = true, .comment = true, .extra = true, .headerCrc = true}),
    };
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        const std::string& body = bodies[b];
        for (std::size_t at = 0; at < body.size(); ++at) {
            // The patterns flip the lowest bit, one in the middle, the highest, and then all
            // eight. None is zero, so the byte always changes.
            for (unsigned char bits : {0x01, 0x10, 0x80, 0xff}) {
                std::string broken = body;
                broken[at] = static_cast<char>(broken[at] ^ bits);
                expectSame("body " + std::to_string(b) + ", byte " + std::to_string(at) + " xor " +
                               std::to_string(bits),
                           broken, 1u << 30);
            }
        }
    }
    std::mt19937 random(12);
    const std::string large = member(text(300000, 13)) + member(noise(20000, 14), {.level = 1});
    for (int round = 0; round < 1500; ++round) {
        // Starts again from the intact stream, so damage does not pile up from round to round.
        std::string broken = large;
        const int hits = 1 + static_cast<int>(random() % 3);
        for (int hit = 0; hit < hits; ++hit) {
            // The mask lies between 1 and 255, so a single hit always changes its byte; two hits
            // on the same byte may still cancel out.
            broken[random() % broken.size()] ^= static_cast<char>(1 + random() % 255);
        }
        expectSame("random corruption round " + std::to_string(round), broken, 1u << 30);
    }
}

TEST(GzipDifferential, RandomDeflateDataIsJudgedAlike)
{
    // A valid header and trailer around random bytes: mostly invalid block
    // types and code tables, which is where two decoders may disagree.
    const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::mt19937 random(15);
    for (int round = 0; round < 5000; ++round) {
        // The round number seeds the noise, while its length of 1 to 300 bytes comes from the
        // shared generator and so depends on the rounds before. Eight zero bytes are the correct
        // trailer for empty output, whose checksum and length are both 0.
        const std::string body =
            header + noise(1 + random() % 300, static_cast<unsigned>(round)) + std::string(8, '\0');
        expectSame("random deflate data " + std::to_string(round), body, 1u << 30);
    }
}

}  // namespace
