// The next hop of a redirect. Input fields, split at NUL: the address just
// requested, the status code (decimal), the Location value, the request
// number (decimal).

#include "fuzz_input.hpp"
#include "redirect_policy.hpp"

#include <charconv>

namespace {

// std::from_chars leaves the value alone when it fails, so empty, non-numeric or out-of-range text
// gives the fallback. Text after the digits is ignored: "302x" gives 302.
int number(std::string_view text, int fallback)
{
    int value = fallback;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUpLikeMain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto fields = splitInput(asText(data, size), '\0');
    if (fields.size() < 3) {
        return 0;
    }
    AddressFault fault;
    const auto current = parseAddress(fields[0], fault);
    if (!current) {
        return 0;
    }
    HeadFields head;
    head.code = number(fields[1], 302);
    // An empty field leaves the location unset, so inputs can also reach the case of a redirect
    // code without a Location.
    if (!fields[2].empty()) {
        head.location = fields[2];
    }
    // The remainder keeps the sign of the number, so a negative one stays negative and is dropped
    // below along with 0. The divisor is one above maxRequests so that the limit itself can come
    // up.
    const int requestNumber = fields.size() > 3 ? number(fields[3], 1) % (maxRequests + 1) : 1;
    if (requestNumber < 1) {
        return 0;
    }

    const RedirectDecision decision = decideRedirect(*current, head, requestNumber);
    using Action = RedirectDecision::Action;
    if (!isRedirect(head.code) || !head.location) {
        FUZZ_CHECK(decision.action == Action::Deliver);
    }
    switch (decision.action) {
    case Action::Follow:
        // Strictly less, because following from request number maxRequests would start one more
        // than the limit.
        FUZZ_CHECK(requestNumber < maxRequests);
        FUZZ_CHECK(decision.next.has_value());
        FUZZ_CHECK(decision.next->scheme == "http" || decision.next->scheme == "https");
        FUZZ_CHECK(fitsOnARequestLine(originTarget(*decision.next)));
        FUZZ_CHECK(fitsOnARequestLine(hostHeader(*decision.next)));
        // No Referer leaves an https page for a plain http one.
        FUZZ_CHECK(!decision.referer || !(current->scheme == "https" && decision.next->scheme == "http"));
        FUZZ_CHECK(!decision.referer || fitsOnARequestLine(*decision.referer));
        break;
    case Action::StopAtLimit:
    case Action::Fail:
        FUZZ_CHECK(!decision.error.empty());
        break;
    case Action::Deliver:
        break;
    }
    return 0;
}
