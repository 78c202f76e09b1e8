/*
 * Turns one response head into the next step of a download, keeping no state between calls, so the
 * caller must supply the request count.
 */
#include "redirect_policy.hpp"

#include "failure_reason.hpp"

bool isRedirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

RedirectDecision decideRedirect(const Address& current, const HeadFields& head, int requestNumber)
{
    RedirectDecision decision;
    if (!isRedirect(head.code) || !head.location) {
        return decision;
    }
    // With a limit of 10, a redirect answering request 9 is still followed, and one answering
    // request 10 stops here.
    if (requestNumber >= maxRequests) {
        decision.action = RedirectDecision::Action::StopAtLimit;
        decision.error = "stopped after " + std::to_string(maxRequests) + " redirects";
        return decision;
    }
    // Fail stands until the target both resolves and parses, so the early returns below set only
    // the error.
    decision.action = RedirectDecision::Action::Fail;
    AddressFault fault;
    auto resolved = resolveReference(current.url, *head.location, fault);
    if (!resolved) {
        decision.error = invalidRedirectReason(fault, *head.location);
        return decision;
    }
    decision.next = parseAddress(*resolved, fault);
    if (!decision.next) {
        decision.error = invalidRedirectReason(fault, *resolved);
        return decision;
    }
    decision.action = RedirectDecision::Action::Follow;
    // No Referer leaves an https page for a plain http one.
    if (!(current.scheme == "https" && decision.next->scheme == "http")) {
        // User information is stripped so that credentials in the current address do not reach the
        // next server.
        decision.referer = withoutUserInfo(current);
    }
    return decision;
}
