#include "address.hpp"
#include "failure_reason.hpp"

#include <gtest/gtest.h>

namespace {

struct RequestCase {
    const char* address;
    const char* host;     // Host header
    const char* target;   // origin-form request target
    const char* connect;  // what curl is handed
    const char* authorization;
};

TEST(Address, RequestPartsOfAnAddress)
{
    const RequestCase cases[] = {
        {"http://example.test", "example.test", "/", "http://example.test/", nullptr},
        {"http://example.test:80/a", "example.test:80", "/a", "http://example.test:80/a", nullptr},
        {"https://example.test/a?b=c#frag", "example.test", "/a?b=c", "https://example.test/a?b=c", nullptr},
        {"http://example.test/x?", "example.test", "/x?", "http://example.test/x", nullptr},
        {"http://example.test/a/../b", "example.test", "/a/../b", "http://example.test/a/../b", nullptr},
        {"http://example.test/a b", "example.test", "/a%20b", "http://example.test/a%20b", nullptr},
        {"http://example.test/caf\xc3\xa9 {x}?q r&s=\xc3\xa9", "example.test", "/caf%C3%A9%20%7Bx%7D?q%20r&s=%C3%A9",
         "http://example.test/caf%C3%A9%20%7Bx%7D?q%20r&s=%C3%A9", nullptr},
        {"http://example.test/kept%c3%a9", "example.test", "/kept%c3%a9", "http://example.test/kept%c3%a9", nullptr},
        {"http://user:pa%40ss@example.test/", "example.test", "/", "http://example.test/", "user:pa@ss"},
        {"http://user@example.test/", "example.test", "/", "http://example.test/", "user:"},
        {"HTTP://[::1]:8080/", "[::1]:8080", "/", "http://[::1]:8080/", nullptr},
        {"http://b\xc3\xbc"
         "cher.test/",
         "xn--bcher-kva.test", "/", "http://xn--bcher-kva.test/", nullptr},
        // The zone stays on the address curl connects to; Host never carries it.
        {"http://[fe80::1%25lo]:8080/", "[fe80::1]:8080", "/", "http://[fe80::1%25lo]:8080/", nullptr},
        {"http://example.test/%41%2f%2F?%7a", "example.test", "/%41%2f%2F?%7a", "http://example.test/%41%2f%2F?%7a",
         nullptr},
        // curl reads numeric IPv4 forms before it decodes escapes; the Host
        // header names the address in the form connected to, however written.
        {"http://%35/", "0.0.0.5", "/", "http://0.0.0.5/", nullptr},
        {"http://%31%32%37.0x0.1:8080/", "127.0.0.1:8080", "/", "http://127.0.0.1:8080/", nullptr},
        {"http://0x7f.1/", "127.0.0.1", "/", "http://127.0.0.1/", nullptr},
        // Escaped line breaks go out as written, neither decoded nor re-cased.
        {"http://h.test/a%0d%0aX-Injected:%201?q=%0a", "h.test", "/a%0d%0aX-Injected:%201?q=%0a",
         "http://h.test/a%0d%0aX-Injected:%201?q=%0a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        AddressFault fault;
        const auto address = parseAddress(c.address, fault);
        ASSERT_TRUE(address) << invalidAddressReason(fault, c.address);
        EXPECT_EQ(hostHeader(*address), c.host);
        EXPECT_EQ(originTarget(*address), c.target);
        EXPECT_EQ(address->connectUrl, c.connect);
        if (c.authorization) {
            ASSERT_TRUE(address->user);
            EXPECT_EQ(*address->user + ":" + address->password.value_or(""), c.authorization);
        } else {
            EXPECT_FALSE(address->user);
        }
    }
}

TEST(Address, RejectsWhatCannotBeRequested)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // "-\xc3\xa4" has no ASCII (IDNA) form; curl refuses it but still hands
    // over a string, which the sanitizer pass shows leaking if not freed.
    for (const char* text :
         {"", "example.test/x", "ftp://example.test/", "http://", "http:///x", "http:/x", "http://:80/", "http://[::1/",
          "http://example.test:99999/", "mailto:a@b",
          // An escape must be "%" and two hex digits, wherever it stands.
          "http://example.test/%zz", "http://example.test/a%", "http://example.test/a%4", "http://example.test/?q=%g1",
          "http://example.test/#%zz", "http://us%zzer@example.test/", "http://-\xc3\xa4.test/",
          // Escapes curl decodes in a name but no host name holds.
          "http://T%25f/", "http://t%7f/"}) {
        SCOPED_TRACE(text);
        AddressFault fault;
        EXPECT_FALSE(parseAddress(text, fault));
        EXPECT_FALSE(invalidAddressReason(fault, text).empty());
    }
}

TEST(Address, ResolvesRedirectReferences)
{
    const char* base = "http://u:p@h.test:81/a/b?q#f";
    const std::pair<const char*, const char*> cases[] = {
        // Escapes keep their letter case, whatever part of the reference holds them.
        {"c%0d%0a?x=%7a", "http://u:p@h.test:81/a/c%0d%0a?x=%7a"},
        {"/c%2f%2F", "http://u:p@h.test:81/c%2f%2F"},
        {"?%7a", "http://u:p@h.test:81/a/b?%7a"},
        {"//other.test/%7a", "http://other.test/%7a"},
        {"https://x.test/%7a?%7b", "https://x.test/%7a?%7b"},
        // A dot segment is one written with dots.
        {"%2e%2e/c", "http://u:p@h.test:81/a/%2e%2e/c"},
        {"../%2E/c", "http://u:p@h.test:81/%2E/c"},
        {"c", "http://u:p@h.test:81/a/c"},
        {"../c", "http://u:p@h.test:81/c"},
        {"d\xc3\xa9 f", "http://u:p@h.test:81/a/d%C3%A9%20f"},
        {"/c?d", "http://u:p@h.test:81/c?d"},
        {"//other.test/x", "http://other.test/x"},
        {"https://x.test/y", "https://x.test/y"},
        {"?z", "http://u:p@h.test:81/a/b?z"},
        {"", "http://u:p@h.test:81/a/b?q"},
        {"#g", "http://u:p@h.test:81/a/b?q"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        AddressFault fault;
        const auto resolved = resolveReference(base, reference, fault);
        ASSERT_TRUE(resolved) << invalidRedirectReason(fault, reference);
        EXPECT_EQ(*resolved, expected);
    }
    // The base's escapes are kept too, and so is an IPv6 zone's "%25".
    const std::pair<const char*, const char*> bases[] = {
        {"http://h.test/%c3%bc/x?q=%7a", "http://h.test/%c3%bc/next"},
        {"http://[fe80::1%25lo]:8080/%7a/x", "http://[fe80::1%25lo]:8080/%7a/next"},
    };
    for (const auto& [escapedBase, expected] : bases) {
        SCOPED_TRACE(escapedBase);
        AddressFault fault;
        const auto resolved = resolveReference(escapedBase, "next", fault);
        ASSERT_TRUE(resolved) << invalidRedirectReason(fault, "next");
        EXPECT_EQ(*resolved, expected);
    }
    for (const char* bad : {"http://[bad", "http:///nohost", "https:", "/%zz", "x%", "//other.test/%G0"}) {
        SCOPED_TRACE(bad);
        AddressFault fault;
        EXPECT_FALSE(resolveReference(base, bad, fault));
    }
}

TEST(Address, Base64)
{
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("user:pa@ss"), "dXNlcjpwYUBzcw==");
    EXPECT_EQ(base64("\xff\xfe"), "//4=");
}

}  // namespace
