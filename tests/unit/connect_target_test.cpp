#include "address.hpp"
#include "connect_target.hpp"
#include "proxy_choice.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TargetCase {
    const char* url;
    const char* proxyUrl;  // empty: direct
    const char* host;
    const char* port;
    const char* zone;
    // What curl must find the address under; empty for a numeric host.
    const char* pinned;
};

TEST(ConnectTarget, WhereTheConnectionGoesAndItsName)
{
    const TargetCase cases[] = {
        {"http://example.test/", "", "example.test", "80", "", "example.test:80"},
        {"https://Example.TEST/x", "", "Example.TEST", "443", "", "example.test:443"},
        {"http://b\xC3\xBC"
         "cher.test:8080/",
         "", "xn--bcher-kva.test", "8080", "", "xn--bcher-kva.test:8080"},
        {"http://127.0.0.1:8080/", "", "127.0.0.1", "8080", "", ""},
        {"http://[::1]/", "", "::1", "80", "", ""},
        {"http://[fe80::1%25eth0]:81/", "", "fe80::1", "81", "eth0", ""},
        {"https://origin.test/", "http://Proxy.Test:3128", "Proxy.Test", "3128", "", "proxy.test:3128"},
        {"http://origin.test/", "socks5h://user:pw@127.0.0.1:1080", "127.0.0.1", "1080", "", ""},
        {"https://origin.test/", "https://[::1]:8443", "::1", "8443", "", ""},
    };
    for (const auto& row : cases) {
        AddressFault fault;
        const auto address = parseAddress(row.url, fault);
        ASSERT_TRUE(address) << row.url;
        ProxyDecision proxy;
        if (*row.proxyUrl != '\0') {
            proxy.route = ProxyDecision::Route::Proxy;
            proxy.proxyUrl = row.proxyUrl;
        }
        const ConnectTarget target = connectTarget(*address, proxy);
        const auto shown = [](const ConnectTarget& t) {
            return t.host + " " + t.port + " zone=" + t.zone + " pinned=" + t.pinnedName();
        };
        EXPECT_EQ(shown(target), std::string(row.host) + " " + row.port + " zone=" + row.zone + " pinned=" + row.pinned)
            << row.url << " via " << row.proxyUrl;
        EXPECT_EQ(target.proxy, *row.proxyUrl != '\0') << row.url;
    }
}

}  // namespace
