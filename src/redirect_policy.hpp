#pragma once

#include "address.hpp"
#include "response_head.hpp"

#include <optional>
#include <string>

// At most this many requests per download: the first and nine redirect hops.
inline constexpr int maxRequests = 10;

// What to do after the head of request number `requestNumber` (from 1).
struct RedirectDecision {
    enum class Action {
        Deliver,      // a final response: hand it over
        Follow,       // request `next`, with `referer` when set
        StopAtLimit,  // hand over this redirect together with `error`
        Fail,         // `error` and no response
    };
    Action action = Action::Deliver;
    std::optional<Address> next;
    std::optional<std::string> referer;
    std::string error;
};

bool isRedirect(int code);

// `current` is the address just requested, as parsed; the next one is
// resolved against its escaped form, so one target has one spelling.
RedirectDecision decideRedirect(const Address& current, const HeadFields& head, int requestNumber);
