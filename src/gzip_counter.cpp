#include "gzip_counter.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

// ISA-L decodes the deflate data about three times as fast as zlib on real
// text. The member header is read here rather than by ISA-L, which lets
// reserved flag bits pass and misjudges a header CRC whose header arrives in
// pieces; the checks below are the ones zlib makes.

namespace {
constexpr std::uint8_t flagHeaderCrc = 0x02;
constexpr std::uint8_t flagExtra = 0x04;
constexpr std::uint8_t flagName = 0x08;
constexpr std::uint8_t flagComment = 0x10;
constexpr std::uint8_t flagsReserved = 0xe0;
constexpr std::uint8_t methodDeflate = 8;
}  // namespace

GzipCounter::GzipCounter() : state_(std::make_unique<inflate_state>())
{
    enter(Part::Fixed);
}

GzipCounter::~GzipCounter() = default;

void GzipCounter::enter(Part part)
{
    part_ = part;
    have_ = 0;
    switch (part) {
    case Part::Fixed:
        need_ = 10;
        headerCrc_ = 0;
        break;
    case Part::ExtraLength:
    case Part::HeaderCrc:
        need_ = 2;
        break;
    case Part::Extra:
        need_ = static_cast<std::size_t>(field_[0]) | static_cast<std::size_t>(field_[1]) << 8;
        break;
    case Part::Name:
    case Part::Comment:
        need_ = 1;  // until the terminating zero byte is seen
        break;
    case Part::Deflate:
        need_ = 0;
        // Raw deflate data, then the CRC-32 and length trailer, which ISA-L checks.
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
        break;
    }
}

// The current header part is complete: check it and move to the next one
// the flags call for.
bool GzipCounter::endPart()
{
    if (part_ == Part::Fixed) {
        if (field_[0] != 0x1f || field_[1] != 0x8b || field_[2] != methodDeflate || (field_[3] & flagsReserved) != 0) {
            return false;
        }
        flags_ = field_[3];
    } else if (part_ == Part::HeaderCrc) {
        const unsigned stored = static_cast<unsigned>(field_[0]) | static_cast<unsigned>(field_[1]) << 8;
        if (stored != (headerCrc_ & 0xffffu)) {
            return false;
        }
    }
    auto present = [this](Part part) {
        switch (part) {
        case Part::ExtraLength:
        case Part::Extra:
            return (flags_ & flagExtra) != 0;
        case Part::Name:
            return (flags_ & flagName) != 0;
        case Part::Comment:
            return (flags_ & flagComment) != 0;
        case Part::HeaderCrc:
            return (flags_ & flagHeaderCrc) != 0;
        default:
            return true;
        }
    };
    auto next = static_cast<Part>(static_cast<int>(part_) + 1);
    while (!present(next)) {
        next = static_cast<Part>(static_cast<int>(next) + 1);
    }
    enter(next);
    return true;
}

bool GzipCounter::readHeader(const std::uint8_t*& data, std::size_t& size)
{
    while (part_ != Part::Deflate) {
        if (need_ == 0) {
            if (!endPart()) {
                return false;
            }
            continue;
        }
        if (size == 0) {
            return true;
        }
        std::size_t take = std::min(size, need_);
        switch (part_) {
        case Part::Fixed:
        case Part::ExtraLength:
        case Part::HeaderCrc:
            std::memcpy(field_.data() + have_, data, take);
            have_ += take;
            need_ -= take;
            break;
        case Part::Extra:
            need_ -= take;
            break;
        case Part::Name:
        case Part::Comment: {
            const void* zero = std::memchr(data, 0, size);
            take = zero != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data) + 1 : size;
            need_ = zero != nullptr ? 0 : 1;
            break;
        }
        case Part::Deflate:
            break;
        }
        if (part_ != Part::HeaderCrc) {
            headerCrc_ = crc32_gzip_refl(headerCrc_, data, take);
        }
        data += take;
        size -= take;
    }
    return true;
}

bool GzipCounter::inflateSome(const std::uint8_t*& data, std::size_t& size)
{
    // Output is discarded, so one scratch buffer serves every call.
    static thread_local std::array<std::uint8_t, 64 * 1024> scratch;
    inflate_state& s = *state_;
    // avail_in is 32-bit; very large blocks go in slices.
    const auto slice = static_cast<std::uint32_t>(std::min<std::size_t>(size, 0x40000000u));
    s.next_in = const_cast<std::uint8_t*>(data);
    s.avail_in = slice;
    // Go on while input is left, or while a full output buffer says the
    // decoder may still hold decoded bytes back.
    bool outputFull = false;
    while ((s.avail_in > 0 || outputFull) && s.block_state != ISAL_BLOCK_FINISH) {
        const std::uint32_t before = s.avail_in;
        s.next_out = scratch.data();
        s.avail_out = static_cast<std::uint32_t>(scratch.size());
        if (isal_inflate(&s) != ISAL_DECOMP_OK) {
            return false;
        }
        const std::uint32_t produced = static_cast<std::uint32_t>(scratch.size()) - s.avail_out;
        decoded_ += produced;
        outputFull = s.avail_out == 0;
        if (produced == 0 && before > 0 && s.avail_in == before && s.block_state != ISAL_BLOCK_FINISH) {
            return false;  // no progress: never spin on input the decoder will not take
        }
    }
    data += slice - s.avail_in;
    size -= slice - s.avail_in;
    if (s.block_state == ISAL_BLOCK_FINISH) {
        // The trailer checked out; whatever follows must be another member.
        inMember_ = false;
        enter(Part::Fixed);
    }
    return true;
}

bool GzipCounter::feed(const char* data, std::size_t size)
{
    if (broken_) {
        return false;
    }
    const auto* at = reinterpret_cast<const std::uint8_t*>(data);
    while (size > 0) {
        inMember_ = true;
        const bool ok = part_ == Part::Deflate ? inflateSome(at, size) : readHeader(at, size);
        if (!ok) {
            broken_ = true;
            return false;
        }
    }
    return true;
}

bool GzipCounter::finish() const
{
    return !broken_ && !inMember_;
}
