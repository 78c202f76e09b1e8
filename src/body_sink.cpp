#include "body_sink.hpp"

#include "ascii_text.hpp"

BodySink::BodySink(const Framing& framing) : end_(framing.end), overTls_(framing.overTls)
{
    // Any other coding is counted as it came.
    if (framing.contentEncoding && equalsIgnoringCase(*framing.contentEncoding, "gzip")) {
        gzip_.emplace();
    }
}

bool BodySink::feed(const char* data, std::size_t size)
{
    if (gzip_) {
        return gzip_->feed(data, size);
    }
    raw_ += static_cast<std::int64_t>(size);
    return true;
}

std::int64_t BodySink::bytes() const
{
    return gzip_ ? gzip_->decodedBytes() : raw_;
}

bool BodySink::complete(bool transferOk) const
{
    // Where only the end of the connection ends the body, a reset there
    // means it was cut short; curl reads that as an ordinary end. A length
    // or a last chunk curl checks itself: a body it finished is whole, even
    // when the close that follows is a reset. TLS tells a cut of its own,
    // and its closing alert may draw a reset from a peer that had closed.
    const bool cutShort = end_ == End::Close && !overTls_ && reset_;
    return transferOk && !cutShort && (!gzip_ || gzip_->finish());
}
