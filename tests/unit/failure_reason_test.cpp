#include "failure_reason.hpp"

#include "address.hpp"
#include "proxy_choice.hpp"
#include "redirect_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The route of a request for `address`, through the proxy that `setting`
// names in the variable `variable` (empty: direct), as chooseProxy decides it.
RequestRoute routeOf(const std::string& address, const std::string& setting = "",
                     const std::string& variable = "HTTPS_PROXY")
{
    AddressFault fault;
    const auto parsed = parseAddress(address, fault);
    EXPECT_TRUE(parsed) << address << ": " << invalidAddressReason(fault, address);
    if (!parsed) {
        return {};
    }
    ProxyDecision proxy;
    if (!setting.empty()) {
        ProxyEnvironment environment;
        environment.httpProxy = environment.httpsProxy = setting;
        environment.httpProxyVariable = environment.httpsProxyVariable = variable;
        proxy = chooseProxy(environment, *parsed);
        EXPECT_EQ(proxy.route, ProxyDecision::Route::Proxy) << setting;
    }
    return requestRoute(*parsed, proxy);
}

TEST(FailureReason, AddressesThatCannotBeRequested)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "the address is empty: give -url an address that starts with http:// or https://"},
        {"example.com", "the address needs http:// or https:// in front: \"example.com\""},
        {"ftp://example.com/\x1b", "the address needs http:// or https:// in front: \"ftp://example.com/\\x1b\""},
        {"http:///x", "no host in address"},
        {"http://example.test/%zz", "invalid address: bad percent escape"},
        {"http://T%25f/", "invalid address: Bad hostname"},
        // What was given is quoted without what may be user information.
        {"htp://user:secret@host.test/x", "the address needs http:// or https:// in front: \"htp://host.test/x\""},
        {"user:secret@host.test/x", "the address needs http:// or https:// in front: \"host.test/x\""},
        {"http:/user:se/cret@host.test/x", "the address needs http:// or https:// in front: \"http:/host.test/x\""},
    };
    for (const auto& [address, expected] : cases) {
        AddressFault fault;
        EXPECT_FALSE(parseAddress(address, fault)) << address;
        EXPECT_EQ(invalidAddressReason(fault, address), expected) << address;
    }
}

TEST(FailureReason, RedirectsThatCannotBeFollowed)
{
    AddressFault fault;
    const auto current = parseAddress("http://h.test/a", fault);
    ASSERT_TRUE(current);
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://h.test/x", "redirect to an address that is not http:// or https://: \"ftp://h.test/x\""},
        {"http:///nohost", "redirect to an address without a host"},
        {"/%zz", "invalid redirect address: bad percent escape"},
        {"http://T%25f/", "invalid redirect address: Bad hostname"},
        {"ftp://u:secret@files.test/x",
         "redirect to an address that is not http:// or https://: \"ftp://files.test/x\""},
    };
    for (const auto& [location, expected] : cases) {
        HeadFields head;
        head.code = 302;
        head.location = location;
        EXPECT_EQ(decideRedirect(*current, head, 1).error, expected) << location;
    }
}

TEST(FailureReason, TimeOutsNameWhatStalled)
{
    using enum TimeLimits::Limit;
    struct Case {
        const char* address;
        const char* setting;  // the proxy; empty: direct
        TimeLimits::Limit limit;
        bool atProxy;
        const char* expected;  // as the failure line shows it, the proxy named
    };
    const Case cases[] = {
        {"https://example.org/x", "", SetUp, false, "connection to example.org port 443 timed out after 30 s"},
        {"http://Example.ORG/x", "", SetUp, false, "connection to Example.ORG port 80 timed out after 30 s"},
        {"http://10.0.0.1:8080/x", "", SetUp, false, "connection to 10.0.0.1 port 8080 timed out after 30 s"},
        {"https://[2001:db8::1]/x", "", Handshake, false,
         "TLS handshake with [2001:db8::1] port 443 timed out after 10 s"},
        {"https://b\xc3\xbc"
         "cher.test:8443/",
         "", Handshake, false, "TLS handshake with xn--bcher-kva.test port 8443 timed out after 10 s"},
        // A proxy that stalls is named alone: nothing reached the origin.
        {"https://origin.test/", "https://user:secret@proxy.test:3128", Handshake, true,
         "TLS handshake with the proxy timed out after 10 s (through the proxy https://proxy.test:3128 from "
         "HTTPS_PROXY)"},
        {"http://origin.test/", "https://proxy.test:3128", Handshake, true,
         "TLS handshake with the proxy timed out after 10 s (through the proxy https://proxy.test:3128 from "
         "HTTPS_PROXY)"},
        {"https://origin.test/", "socks5://user:secret@proxy.test", SetUp, true,
         "connection to the proxy timed out after 30 s (through the proxy socks5://proxy.test:1080 from "
         "HTTPS_PROXY)"},
        // The origin's handshake inside a tunnel the proxy opened.
        {"https://origin.test/", "http://proxy.test:3128", Handshake, false,
         "TLS handshake with origin.test port 443 timed out after 10 s (through the proxy http://proxy.test:3128 "
         "from HTTPS_PROXY)"},
    };
    for (const auto& c : cases) {
        const auto route = routeOf(c.address, c.setting);
        EXPECT_EQ(withProxyNamed(timedOutReason(c.limit, c.atProxy, route), route), c.expected)
            << c.address << " " << c.setting;
    }
}

TEST(FailureReason, QuotedAddressesLeaveOutUserInformation)
{
    const std::pair<const char*, const char*> cases[] = {
        // written, as a message quotes it
        {"", ""},
        {"example.com", "example.com"},
        {"ftp://example.com/x?q#f", "ftp://example.com/x?q#f"},
        {"htp://user:secret@host.test/x", "htp://host.test/x"},
        {"htp://user@host.test/x", "htp://host.test/x"},
        {"user:secret@host.test/x", "host.test/x"},
        {"user@host.test", "host.test"},
        {"htp://u%40x:p%3Aq@host.test/", "htp://host.test/"},
        // Unescaped in the password, "#", "?", "/" and "@" end no authority here.
        {"htp://u:p#x@host.test/", "htp://host.test/"},
        {"htp://u:p?x@host.test/x?q=1", "htp://host.test/x?q=1"},
        {"u:se/cret@host.test", "host.test"},
        {"u:123/456@host.test/x", "host.test/x"},
        {"ftp://u:se@cret@host.test/", "ftp://host.test/"},
        {"ftp://u:a@b/c@host.test/x", "ftp://host.test/x"},
        // What stands in front of the authority stays, mistakes included.
        {"http:/u:secret@host.test/x", "http:/host.test/x"},
        {" http://u:secret@host.test/x", " http://host.test/x"},
        {"//u:secret@host.test/x", "//host.test/x"},
        {"ftp://u:secret@[2001:db8::1]:21/x", "ftp://[2001:db8::1]:21/x"},
        {"ftp://u:secret@", "ftp://"},
        // No scheme that a password could not be: all up to the "@" goes.
        {"mailto:someone@example.test", "example.test"},
        {"http:user:secret@host.test", "host.test"},
        // An "@" further on takes more along than user information.
        {"ftp://files.test/pub/@latest", "ftp://latest"},
    };
    for (const auto& [written, shown] : cases) {
        EXPECT_EQ(addressForMessage(written), shown) << written;
    }
}

TEST(FailureReason, ProxyIsNamedWithoutUserInformation)
{
    struct Case {
        const char* setting;
        const char* variable;
        const char* expected;  // after "refused"
    };
    const Case cases[] = {
        {"", "", ""},
        {"http://proxy.test:3128", "HTTPS_PROXY", " (through the proxy http://proxy.test:3128 from HTTPS_PROXY)"},
        {"https://user:p%40ss@proxy.test:443", "https_proxy",
         " (through the proxy https://proxy.test:443 from https_proxy)"},
        {"socks5://user:secret@[::1]:1080", "HTTP_PROXY", " (through the proxy socks5://[::1]:1080 from HTTP_PROXY)"},
    };
    for (const auto& c : cases) {
        const auto route = routeOf("https://origin.test/", c.setting, c.variable);
        EXPECT_EQ(withProxyNamed("refused", route), std::string("refused") + c.expected) << c.setting;
    }

    // curl quotes its proxy setting, as it was given it, in some of its texts.
    const auto route = routeOf("https://origin.test/", "user:secret@proxy.test:3128");
    EXPECT_EQ(
        withProxyNamed("Unsupported proxy syntax in 'http://user:secret@proxy.test:3128': Bad IPv6 address", route),
        "Unsupported proxy syntax in 'http://proxy.test:3128': Bad IPv6 address"
        " (through the proxy http://proxy.test:3128 from HTTPS_PROXY)");
}

TEST(FailureReason, PeerWithoutTlsIsNamedBesideTheLibrarysText)
{
    const std::string tlsError = "OpenSSL/3.0.0: error:0A00010B:SSL routines::wrong version number";
    struct Case {
        const char* address;
        const char* setting;  // the proxy; empty: direct
        bool proxyAnswered;
        const char* expected;  // before " (" and the library's text
    };
    const Case cases[] = {
        {"https://example.org/x", "", false,
         "the server at example.org port 443 answered without TLS, so perhaps the address should start with http://"},
        {"https://[::1]:8080/x", "", false,
         "the server at [::1] port 8080 answered without TLS, so perhaps the address should start with http://"},
        {"https://origin.test:8080/", "https://proxy.test:3128", false,
         "the server at origin.test port 8080 answered without TLS, so perhaps the address should start with http://"},
        {"https://origin.test/", "https://user:secret@proxy.test:3128", true,
         "the proxy answered without TLS, so perhaps its address should start with http://"},
    };
    for (const auto& c : cases) {
        const auto route = routeOf(c.address, c.setting);
        EXPECT_EQ(route.proxyOverTls, std::string_view(c.setting).starts_with("https://")) << c.setting;
        EXPECT_EQ(answeredWithoutTlsReason(tlsError, c.proxyAnswered, route),
                  std::string(c.expected) + " (" + tlsError + ")")
            << c.address << " " << c.setting;
    }
}

TEST(FailureReason, PlainRequestDroppedWithoutReplySuggestsHttps)
{
    const std::string libraryText = "Empty reply from server";
    const std::string server = " dropped the connection without a reply, so perhaps it wants TLS and the address "
                               "should start with https://";
    const std::string proxy = "the proxy dropped the connection without a reply, so perhaps it wants TLS and its "
                              "address should start with https://";
    struct Case {
        const char* address;
        const char* setting;  // the proxy; empty: direct
        bool proxyAnswered;
        std::string expected;  // before " (" and the library's text; empty: no advice
    };
    const Case cases[] = {
        {"http://example.org/x", "", false, "the server at example.org port 80" + server},
        {"http://[::1]:8443/x", "", false, "the server at [::1] port 8443" + server},
        // The http proxy got the plain request, or CONNECT, itself.
        {"http://origin.test/", "http://user:secret@proxy.test:3128", false, proxy},
        {"https://origin.test/", "http://proxy.test:3128", false, proxy},
        // A SOCKS proxy relays the plain request to the server.
        {"http://origin.test:443/", "socks5://proxy.test:1080", false, "the server at origin.test port 443" + server},
        // Over TLS, to the server or to an https proxy, a drop means something else.
        {"https://example.org/x", "", false, ""},
        {"https://origin.test/", "http://proxy.test:3128", true, ""},
        {"http://origin.test/", "https://proxy.test:443", false, ""},
    };
    for (const auto& c : cases) {
        const auto route = routeOf(c.address, c.setting);
        const bool plainRequest =
            std::string_view(c.address).starts_with("http://") && !std::string_view(c.setting).starts_with("https://");
        EXPECT_EQ(droppedWithoutReplyReason(libraryText, plainRequest, c.proxyAnswered, route),
                  c.expected.empty() ? "" : c.expected + " (" + libraryText + ")")
            << c.address << " " << c.setting;
    }
}

}  // namespace
