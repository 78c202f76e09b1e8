#include "request_head.hpp"

#include "failure_reason.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

struct RequestHeadCase {
    const char* name;
    const char* address;
    std::optional<std::string> referer;
    Lines request;
    Lines connect;
};

TEST(RequestHead, HeaderOrder)
{
    const std::string agent = "User-Agent: speed/test";
    const RequestHeadCase cases[] = {
        {"first request",
         "https://example.test/file",
         std::nullopt,
         {"Host: example.test", agent, "Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"},
         {"Host: example.test:443", agent, "Proxy-Connection:"}},
        {"user information and a referer, between the agent and the encoding",
         "https://user:pa%40ss@example.test:8443/file",
         "https://example.test/start",
         {"Host: example.test:8443", agent, "Authorization: Basic dXNlcjpwYUBzcw==",
          "Referer: https://example.test/start", "Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"},
         {"Host: example.test:8443", agent, "Proxy-Connection:"}},
        {"user without a password",
         "http://user@example.test/",
         std::nullopt,
         {"Host: example.test", agent, "Authorization: Basic dXNlcjo=", "Accept-Encoding: gzip",
          "Accept:", "Proxy-Connection:"},
         {"Host: example.test:80", agent, "Proxy-Connection:"}},
        // The CONNECT line always names the port; Host only when the address does.
        {"IPv6 literal",
         "http://[::1]/",
         std::nullopt,
         {"Host: [::1]", agent, "Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"},
         {"Host: [::1]:80", agent, "Proxy-Connection:"}},
        {"name in its ASCII form, port given as the default",
         "https://b\xc3\xbc"
         "cher.test:443/",
         std::nullopt,
         {"Host: xn--bcher-kva.test:443", agent, "Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"},
         {"Host: xn--bcher-kva.test:443", agent, "Proxy-Connection:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddressFault fault;
        const auto address = parseAddress(c.address, fault);
        ASSERT_TRUE(address) << invalidAddressReason(fault, c.address);
        const RequestHeaders headers = requestHeaders(*address, c.referer, "speed/test");
        EXPECT_EQ(headers.request, c.request);
        EXPECT_EQ(headers.connect, c.connect);
    }
}

}  // namespace
