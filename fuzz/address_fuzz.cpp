// Address parsing and the resolution of a Location against it. Input: the
// address, NUL, the Location value. Nothing that reaches a request line or
// a header may carry a byte that would end or split it.

#include "address.hpp"
#include "failure_reason.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUpLikeMain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = asText(data, size);
    const auto nul = input.find('\0');
    const std::string_view base = input.substr(0, nul);
    const std::string_view location = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    AddressFault fault;
    const auto address = parseAddress(base, fault);
    if (!address) {
        FUZZ_CHECK(!invalidAddressReason(fault, base).empty());
        return 0;
    }
    FUZZ_CHECK(address->scheme == "http" || address->scheme == "https");
    FUZZ_CHECK(!address->host.empty() && address->path.starts_with("/"));
    FUZZ_CHECK(fitsOnARequestLine(originTarget(*address)));
    FUZZ_CHECK(fitsOnARequestLine(hostHeader(*address)));
    FUZZ_CHECK(fitsOnARequestLine(address->connectUrl));
    // The connect form is an address in its own right, naming the same place.
    const auto again = parseAddress(address->connectUrl, fault);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->host == address->host && again->port == address->port);
    // The connect form drops an empty query ("x?"); the request target,
    // built from the parts, keeps it.
    FUZZ_CHECK(again->path == address->path && again->query.value_or("") == address->query.value_or(""));

    const auto next = resolveReference(address->connectUrl, location, fault);
    if (next) {
        const auto followed = parseAddress(*next, fault);
        if (followed) {
            FUZZ_CHECK(fitsOnARequestLine(originTarget(*followed)));
            FUZZ_CHECK(fitsOnARequestLine(hostHeader(*followed)));
        }
    }
    return 0;
}
