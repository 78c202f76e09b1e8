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
    Lines http1;
    Lines http2;
    Lines connect;
};

TEST(RequestHead, HeaderOrderPerProtocol)
{
    const std::string agent = "User-Agent: speed/test";
    const RequestHeadCase cases[] = {
        {"first request",
         "https://example.test/file",
         std::nullopt,
         {"Host: example.test", agent, "Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"},
         {"Host: example.test", "Accept-Encoding: gzip", agent, "Accept:"},
         {"Host: example.test:443", agent, "Proxy-Connection:"}},
        {"user information and a referer, between the agent and the encoding on HTTP/1.1",
         "https://user:pa%40ss@example.test:8443/file",
         "https://example.test/start",
         {"Host: example.test:8443", agent, "Authorization: Basic dXNlcjpwYUBzcw==",
          "Referer: https://example.test/start", "Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"},
         {"Host: example.test:8443", "Authorization: Basic dXNlcjpwYUBzcw==", "Referer: https://example.test/start",
          "Accept-Encoding: gzip", agent, "Accept:"},
         {"Host: example.test:8443", agent, "Proxy-Connection:"}},
        {"user without a password",
         "http://user@example.test/",
         std::nullopt,
         {"Host: example.test", agent, "Authorization: Basic dXNlcjo=", "Accept-Encoding: gzip",
          "Accept:", "Proxy-Connection:"},
         {"Host: example.test", "Authorization: Basic dXNlcjo=", "Accept-Encoding: gzip", agent, "Accept:"},
         {"Host: example.test:80", agent, "Proxy-Connection:"}},
        // The CONNECT line always names the port; Host only when the address does.
        {"IPv6 literal",
         "http://[::1]/",
         std::nullopt,
         {"Host: [::1]", agent, "Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"},
         {"Host: [::1]", "Accept-Encoding: gzip", agent, "Accept:"},
         {"Host: [::1]:80", agent, "Proxy-Connection:"}},
        {"name in its ASCII form, port given as the default",
         "https://b\xc3\xbc"
         "cher.test:443/",
         std::nullopt,
         {"Host: xn--bcher-kva.test:443", agent, "Accept-Encoding: gzip", "Accept:", "Proxy-Connection:"},
         {"Host: xn--bcher-kva.test:443", "Accept-Encoding: gzip", agent, "Accept:"},
         {"Host: xn--bcher-kva.test:443", agent, "Proxy-Connection:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddressFault fault;
        const auto address = parseAddress(c.address, fault);
        ASSERT_TRUE(address) << invalidAddressReason(fault, c.address);
        const RequestHeaders headers = requestHeaders(*address, c.referer, "speed/test");
        EXPECT_EQ(headers.http1, c.http1);
        EXPECT_EQ(headers.http2, c.http2);
        EXPECT_EQ(headers.connect, c.connect);
    }
}

}  // namespace
