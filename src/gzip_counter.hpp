#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct inflate_state;

// Decodes a gzip body as it arrives and counts the decoded bytes, which are
// thrown away. Concatenated members read as one stream; every member's
// CRC-32 and length trailer is checked.
class GzipCounter {
public:
    GzipCounter();
    ~GzipCounter();
    GzipCounter(const GzipCounter&) = delete;
    GzipCounter& operator=(const GzipCounter&) = delete;

    // False once the data can no longer be a valid gzip stream.
    bool feed(const char* data, std::size_t size);

    // True when the stream ended on a member boundary (or held no bytes at all).
    bool finish() const;

    std::int64_t decodedBytes() const { return decoded_; }

private:
    // A member's header fields in wire order, then its deflate data and trailer.
    enum class Part { Fixed, ExtraLength, Extra, Name, Comment, HeaderCrc, Deflate };

    bool readHeader(const std::uint8_t*& data, std::size_t& size);
    bool endPart();
    void enter(Part part);
    bool inflateSome(const std::uint8_t*& data, std::size_t& size);

    // ISA-L's decoder state is large (tables and a history window), so it
    // lives on the heap.
    std::unique_ptr<inflate_state> state_;
    std::int64_t decoded_ = 0;
    bool broken_ = false;
    bool inMember_ = false;  // bytes of a member were taken and its end not yet seen

    Part part_ = Part::Fixed;
    std::array<std::uint8_t, 10> field_{};  // the fixed header, the extra length or the header CRC
    std::size_t have_ = 0;                  // bytes of field_ filled
    std::size_t need_ = 0;                  // bytes still missing from the current part
    std::uint8_t flags_ = 0;
    std::uint32_t headerCrc_ = 0;
};
