/*
 * Checks what happens after each response: deliver it, follow its Location, stop at the limit or
 * fail. Each row supplies the current address, the status, the Location and the request's number;
 * the test parses the address, fills a HeadFields and compares what decideRedirect returns. For a
 * followed redirect it also compares the next address and the Referer.
 */
#include "redirect_policy.hpp"

#include "failure_reason.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Action = RedirectDecision::Action;

// Rows are filled by position. The last two fields are read only for Action::Follow, so the other
// rows pass nullptr.
struct RedirectCase {
    const char* name;
    const char* current;  // the address just requested, as the user or the last Location gave it
    int code;
    std::optional<std::string> location;
    // Counts from 1. With a redirect status and a Location, number 9 is still followed and number
    // 10 gives StopAtLimit.
    int requestNumber;
    Action action;
    const char* next;     // the next request's escaped address, user information included
    const char* referer;  // nullptr: none
};

TEST(RedirectPolicy, NextHop)
{
    const RedirectCase cases[] = {
        {"final 200", "http://h.test/a", 200, "/x", 1, Action::Deliver, nullptr, nullptr},
        {"redirect without Location", "http://h.test/a", 302, std::nullopt, 1, Action::Deliver, nullptr, nullptr},
        {"300 is final", "http://h.test/a", 300, "/x", 1, Action::Deliver, nullptr, nullptr},
        {"304 is final", "http://h.test/a", 304, "/x", 1, Action::Deliver, nullptr, nullptr},
        {"relative", "http://h.test/a/b", 301, "c", 1, Action::Follow, "http://h.test/a/c", "http://h.test/a/b"},
        {"each redirect status", "http://h.test/a", 308, "/x", 9, Action::Follow, "http://h.test/x", "http://h.test/a"},
        {"against the escaped address", "http://h.test/\xc3\xbc/x", 302, "next", 1, Action::Follow,
         "http://h.test/%C3%BC/next", "http://h.test/%C3%BC/x"},
        {"escapes the user wrote stay", "http://h.test/%c3%bc/x", 302, "next", 1, Action::Follow,
         "http://h.test/%c3%bc/next", "http://h.test/%c3%bc/x"},
        {"Location's escapes stay", "http://h.test/a", 302, "/a%0d%0aX-Injected:%201?%7a", 1, Action::Follow,
         "http://h.test/a%0d%0aX-Injected:%201?%7a", "http://h.test/a"},
        {"non-ASCII Location", "http://h.test/a", 302, "/\xc3\xbc", 1, Action::Follow, "http://h.test/%C3%BC",
         "http://h.test/a"},
        {"user information kept, not in Referer", "http://u:p@h.test/a#f", 302, "b", 1, Action::Follow,
         "http://u:p@h.test/b", "http://h.test/a"},
        {"https to http has no Referer", "https://h.test/a", 302, "http://h.test/b", 1, Action::Follow,
         "http://h.test/b", nullptr},
        {"http to https keeps it", "http://h.test/a", 302, "https://h.test/b", 1, Action::Follow, "https://h.test/b",
         "http://h.test/a"},
        {"tenth response redirecting again", "http://h.test/a", 302, "/x", 10, Action::StopAtLimit, nullptr, nullptr},
        {"not an address", "http://h.test/a", 302, "http://[bad", 1, Action::Fail, nullptr, nullptr},
        {"other scheme", "http://h.test/a", 302, "ftp://h.test/x", 1, Action::Fail, nullptr, nullptr},
        {"bad escape", "http://h.test/a", 302, "/%zz", 1, Action::Fail, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddressFault fault;
        const auto current = parseAddress(c.current, fault);
        // Stops here because decideRedirect needs the parsed address; the message explains why
        // parsing failed.
        ASSERT_TRUE(current) << invalidAddressReason(fault, c.current);
        HeadFields head;
        head.code = c.code;
        head.location = c.location;
        const auto decision = decideRedirect(*current, head, c.requestNumber);
        EXPECT_EQ(decision.action, c.action);
        // An error text must be present exactly when the chain ends badly, that is for StopAtLimit
        // and Fail.
        EXPECT_EQ(decision.error.empty(), c.action == Action::Deliver || c.action == Action::Follow) << decision.error;
        if (c.action == Action::Follow) {
            // Guards the dereference of next below.
            ASSERT_TRUE(decision.next);
            EXPECT_EQ(decision.next->url, c.next);
            EXPECT_EQ(decision.referer.value_or("none"), c.referer ? c.referer : "none");
        }
    }
}

}  // namespace
