/*
 * Checks which proxy, if any, is chosen for an address, and how the settings are read from the
 * process environment. The table test builds each ProxyEnvironment by hand, parses the address,
 * calls chooseProxy() and compares the decision as one line of text, so the machine's own
 * variables play no part in it. A second test pins that parseAddress() turns down text that must
 * not reach the choice. The last two tests go through ProxyEnvironment::fromProcess() instead,
 * with ScopedEnvironment fixing the variables first and putting them back when the test ends.
 */
#include "proxy_choice.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Route = ProxyDecision::Route;
using Kind = ProxyDecision::Kind;

// Compared character for character with the reason of each refused decision, so rewording the
// message in the chooser means changing it here too.
constexpr std::string_view cgiRefusal = "refusing to use HTTP_PROXY value in CGI environment";

std::string_view kindName(Kind kind)
{
    // There is no default label, so a compiler that checks switches over enums can point here when
    // a kind is added. The return after the switch serves only values outside the listed kinds.
    switch (kind) {
    case Kind::Http:
        return "http";
    case Kind::Https:
        return "https";
    case Kind::Socks5:
        return "socks5";
    }
    return "?";
}

// The kind each expected proxy URL stands for: the decision must carry it,
// so that no caller reads it back out of the URL.
Kind kindOfExpected(std::string_view proxyUrl)
{
    if (proxyUrl.starts_with("https://")) {
        return Kind::Https;
    }
    // Rows without a proxy have an empty URL and end up as Http here. That does no harm, since
    // describe() prints the kind for Route::Proxy only.
    return proxyUrl.starts_with("socks5h://") ? Kind::Socks5 : Kind::Http;
}

// One text for the whole decision, so a failure shows expected against actual at once.
std::string describe(Route route, Kind kind, std::string_view proxyUrl, std::string_view reason)
{
    switch (route) {
    case Route::Direct:
        return "direct";
    case Route::Proxy:
        return "proxy " + std::string(kindName(kind)) + " " + std::string(proxyUrl);
    case Route::Refused:
        return "refused: " + std::string(reason);
    }
    return "?";
}

// One row of the table. The views do not own their text, so they must be given string literals or
// something else that lives as long as the table; a temporary std::string would leave them
// dangling.
struct ProxyCase {
    // Only a label for failure messages. It has no part in the comparison, but it should stay
    // distinct so that a failing row can be found.
    std::string_view name;
    ProxyEnvironment environment;
    std::string_view address;
    Route route;
    std::string_view proxyUrl;  // with Route::Proxy
};

ProxyEnvironment httpSetting(std::string value)
{
    // Fields not set here keep their defaults. The rows that expect Route::Proxy count on cgi
    // being false and the no-proxy list being empty.
    ProxyEnvironment environment;
    environment.httpProxy = std::move(value);
    return environment;
}

ProxyEnvironment httpsSetting(std::string value)
{
    ProxyEnvironment environment;
    environment.httpsProxy = std::move(value);
    return environment;
}

// The two settings differ in host and port, so the resulting URL alone tells which one was picked.
// Keep this definition above the table: objects in one source file are initialised in order of
// definition, and the table's rows copy this one while they are being built.
const ProxyEnvironment both = [] {
    ProxyEnvironment environment = httpSetting("http://hp:3128");
    environment.httpsProxy = "http://sp:3129";
    return environment;
}();

ProxyEnvironment withNoProxy(std::string noProxy)
{
    // Starting from both settings means a proxy is at hand for either scheme. A Direct result for
    // an ordinary host can then come only from the list, not from a missing setting.
    ProxyEnvironment environment = both;
    environment.noProxy = std::move(noProxy);
    return environment;
}

// Takes its argument by value and returns the changed copy, so it can wrap any of the helpers
// above, or the shared constant, without altering it.
ProxyEnvironment cgi(ProxyEnvironment environment)
{
    environment.cgi = true;
    return environment;
}

const std::vector<ProxyCase> cases = {
    // The setting for the address's scheme; an empty one means direct.
    {"http address takes the HTTP setting", both, "http://example.com/", Route::Proxy, "http://hp:3128"},
    {"https address takes the HTTPS setting", both, "https://example.com/", Route::Proxy, "http://sp:3129"},
    {"no setting at all", {}, "http://example.com/", Route::Direct, ""},
    {"https address, only HTTP set", httpSetting("http://hp:3128"), "https://example.com/", Route::Direct, ""},
    {"http address, only HTTPS set", httpsSetting("http://sp:3129"), "http://example.com/", Route::Direct, ""},
    {"address scheme and host in capitals", both, "HTTP://EXAMPLE.COM/", Route::Proxy, "http://hp:3128"},
    {"address with user information", both, "http://u:p@example.com/", Route::Proxy, "http://hp:3128"},

    // Forms of the setting.
    {"schemeless setting with port", httpSetting("hp:3128"), "http://example.com/", Route::Proxy, "http://hp:3128"},
    {"schemeless setting without port", httpSetting("hp"), "http://example.com/", Route::Proxy, "http://hp:80"},
    {"schemeless localhost setting", httpSetting("localhost:3128"), "http://example.com/", Route::Proxy,
     "http://localhost:3128"},
    {"http setting without port gets 80", httpSetting("http://hp"), "http://example.com/", Route::Proxy,
     "http://hp:80"},
    {"https setting without port gets 443", httpsSetting("https://sp"), "https://example.com/", Route::Proxy,
     "https://sp:443"},
    {"https setting with port", httpsSetting("https://sp:8443"), "https://example.com/", Route::Proxy,
     "https://sp:8443"},
    {"setting scheme in capitals", httpSetting("HTTP://hp:3128"), "http://example.com/", Route::Proxy,
     "http://hp:3128"},
    {"setting path and query dropped", httpSetting("http://hp:3128/path?q=1"), "http://example.com/", Route::Proxy,
     "http://hp:3128"},
    {"IPv6 setting keeps brackets", httpSetting("http://[2001:db8::5]:3128"), "http://example.com/", Route::Proxy,
     "http://[2001:db8::5]:3128"},
    {"socks5 setting becomes socks5h", httpsSetting("socks5://sp:1080"), "https://example.com/", Route::Proxy,
     "socks5h://sp:1080"},
    {"socks5 setting without port gets 1080", httpSetting("socks5://sp"), "http://example.com/", Route::Proxy,
     "socks5h://sp:1080"},
    {"socks5 setting keeps user information", httpSetting("socks5://u:p@sp:9050"), "http://example.com/", Route::Proxy,
     "socks5h://u:p@sp:9050"},
    // Read as "http://ftp://x": curl takes that as host "ftp", empty port, path "//x".
    {"other scheme read as http", httpSetting("ftp://x"), "http://example.com/", Route::Proxy, "http://ftp:80"},
    {"socks5h is another scheme too", httpSetting("socks5h://sp:1080"), "http://example.com/", Route::Proxy,
     "http://socks5h:80"},
    {"user and password kept as given", httpSetting("http://u%40x:p%3Aw@hp:3128"), "http://example.com/", Route::Proxy,
     "http://u%40x:p%3Aw@hp:3128"},
    {"user without password kept", httpsSetting("http://user@sp:3129"), "https://example.com/", Route::Proxy,
     "http://user@sp:3129"},
    {"password without user kept", httpsSetting("http://:pw@sp:3129"), "https://example.com/", Route::Proxy,
     "http://:pw@sp:3129"},

    // Settings that are no valid address, even with "http://" in front: ignored.
    {"setting with a space", httpSetting("bad proxy"), "http://example.com/", Route::Direct, ""},
    {"http setting with port out of range", httpSetting("http://hp:99999"), "http://example.com/", Route::Direct, ""},
    {"https setting with a port that is no number", httpsSetting("https://sp:abc"), "https://example.com/",
     Route::Direct, ""},
    {"http setting without host", httpSetting("http://:3128"), "http://example.com/", Route::Direct, ""},
    {"scheme alone", httpSetting("http://"), "http://example.com/", Route::Direct, ""},
    {"socks5 setting without host", httpSetting("socks5://"), "http://example.com/", Route::Direct, ""},
    {"password that decodes to a NUL", httpSetting("http://u:se%00cret@hp:3128"), "http://example.com/", Route::Direct,
     ""},
    {"password that decodes to a line feed", httpsSetting("http://u:p%0Aw@sp:3129"), "https://example.com/",
     Route::Direct, ""},
    {"user that decodes to DEL", httpSetting("socks5://u%7f:p@sp:1080"), "http://example.com/", Route::Direct, ""},

    // Never proxied: localhost and loopback addresses.
    {"localhost", both, "http://localhost/", Route::Direct, ""},
    {"localhost with port, in capitals", both, "https://LOCALHOST:8443/", Route::Direct, ""},
    {"127.0.0.1", both, "http://127.0.0.1:8080/", Route::Direct, ""},
    {"127.5.6.7", both, "https://127.5.6.7/", Route::Direct, ""},
    {"::1", both, "http://[::1]:8080/", Route::Direct, ""},
    {"IPv4-mapped loopback", both, "http://[::ffff:127.0.0.1]/", Route::Direct, ""},
    {"128.0.0.1 is not loopback", both, "http://128.0.0.1/", Route::Proxy, "http://hp:3128"},
    {"localhost. is not the name localhost", both, "http://localhost./", Route::Proxy, "http://hp:3128"},
    {"subdomain of a name like localhost", both, "http://localhost.example/", Route::Proxy, "http://hp:3128"},

    // The no-proxy list: "*", trimming, letter case, empty entries.
    {"star", withNoProxy("*"), "http://example.com/", Route::Direct, ""},
    {"star among spaces and entries", withNoProxy("other.org,  *  "), "https://example.com/", Route::Direct, ""},
    {"entries trimmed of spaces", withNoProxy("  other.org ,\texample.com  "), "http://example.com/", Route::Direct,
     ""},
    {"entry in capitals", withNoProxy("EXAMPLE.COM"), "http://example.com/", Route::Direct, ""},
    {"host in capitals", withNoProxy("example.com"), "http://Example.COM/", Route::Direct, ""},
    {"empty entries skipped", withNoProxy(",, ,example.com,"), "http://example.com/", Route::Direct, ""},
    {"only empty entries", withNoProxy(" , ,"), "http://example.com/", Route::Proxy, "http://hp:3128"},
    {"no entry matches", withNoProxy("other.org,10.0.0.1"), "https://example.com/", Route::Proxy, "http://sp:3129"},

    // IP addresses, with and without port.
    {"IP entry", withNoProxy("10.1.2.3"), "http://10.1.2.3/", Route::Direct, ""},
    {"IP entry, other address", withNoProxy("10.1.2.3"), "http://10.1.2.4/", Route::Proxy, "http://hp:3128"},
    {"IP entry matches any port", withNoProxy("10.1.2.3"), "http://10.1.2.3:8080/", Route::Direct, ""},
    {"IP:port entry, same port", withNoProxy("10.1.2.3:8080"), "http://10.1.2.3:8080/", Route::Direct, ""},
    {"IP:port entry, other port", withNoProxy("10.1.2.3:8080"), "http://10.1.2.3/", Route::Proxy, "http://hp:3128"},
    {"IP:port entry, default http port", withNoProxy("10.1.2.3:80"), "http://10.1.2.3/", Route::Direct, ""},
    {"IP:port entry, default https port", withNoProxy("10.1.2.3:443"), "https://10.1.2.3/", Route::Direct, ""},
    {"IP entry does not match a name", withNoProxy("10.1.2.3"), "http://example.com/", Route::Proxy, "http://hp:3128"},
    {"IPv6 entry", withNoProxy("2001:db8::1"), "http://[2001:db8::1]/", Route::Direct, ""},
    {"IPv6 entry in another spelling", withNoProxy("2001:DB8:0::1"), "http://[2001:db8::1]:8080/", Route::Direct, ""},
    {"IPv6 entry in brackets", withNoProxy("[2001:db8::1]"), "https://[2001:db8::1]/", Route::Direct, ""},
    {"IPv6 entry with port, same port", withNoProxy("[2001:db8::1]:8080"), "http://[2001:db8::1]:8080/", Route::Direct,
     ""},
    {"IPv6 entry with port, other port", withNoProxy("[2001:db8::1]:8080"), "http://[2001:db8::1]/", Route::Proxy,
     "http://hp:3128"},
    {"IPv6 entry, other address", withNoProxy("2001:db8::1"), "http://[2001:db8::2]/", Route::Proxy, "http://hp:3128"},

    // CIDR ranges.
    {"IPv4 range, inside", withNoProxy("10.0.0.0/8"), "http://10.200.3.4/", Route::Direct, ""},
    {"IPv4 range, outside", withNoProxy("10.0.0.0/8"), "http://11.0.0.1/", Route::Proxy, "http://hp:3128"},
    {"IPv4 /25, last inside", withNoProxy("192.168.1.0/25"), "http://192.168.1.127/", Route::Direct, ""},
    {"IPv4 /25, first outside", withNoProxy("192.168.1.0/25"), "http://192.168.1.128/", Route::Proxy, "http://hp:3128"},
    {"IPv4 /0", withNoProxy("0.0.0.0/0"), "https://203.0.113.9/", Route::Direct, ""},
    {"IPv4 range does not match a name", withNoProxy("10.0.0.0/8"), "http://example.com/", Route::Proxy,
     "http://hp:3128"},
    {"IPv6 range, inside", withNoProxy("2001:db8::/32"), "http://[2001:db8:abcd::1]/", Route::Direct, ""},
    {"IPv6 range, outside", withNoProxy("2001:db8::/32"), "http://[2001:db9::1]/", Route::Proxy, "http://hp:3128"},
    {"IPv6 range does not match IPv4", withNoProxy("::/0"), "http://10.0.0.1/", Route::Proxy, "http://hp:3128"},
    {"range with prefix too long is skipped", withNoProxy("10.0.0.0/33"), "http://10.0.0.1/", Route::Proxy,
     "http://hp:3128"},

    // Names.
    {"name matches itself", withNoProxy("example.com"), "http://example.com/", Route::Direct, ""},
    {"name matches a subdomain", withNoProxy("example.com"), "https://www.example.com/", Route::Direct, ""},
    {"name matches a deeper subdomain", withNoProxy("example.com"), "http://a.b.example.com/", Route::Direct, ""},
    {"name does not match a longer name", withNoProxy("example.com"), "http://notexample.com/", Route::Proxy,
     "http://hp:3128"},
    {"name does not match a name it starts", withNoProxy("example.com"), "http://example.com.evil/", Route::Proxy,
     "http://hp:3128"},
    {"dot name does not match itself", withNoProxy(".example.com"), "http://example.com/", Route::Proxy,
     "http://hp:3128"},
    {"dot name matches a subdomain", withNoProxy(".example.com"), "http://www.example.com/", Route::Direct, ""},
    {"dot name does not match a longer name", withNoProxy(".example.com"), "http://notexample.com/", Route::Proxy,
     "http://hp:3128"},
    {"star-dot name does not match itself", withNoProxy("*.example.com"), "https://example.com/", Route::Proxy,
     "http://sp:3129"},
    {"star-dot name matches a subdomain", withNoProxy("*.example.com"), "https://www.example.com/", Route::Direct, ""},

    // Names compare in their IDNA form, whichever form each side is written in.
    {"non-ASCII entry, address in punycode",
     withNoProxy("b\xc3\xbc"
                 "cher.example"),
     "http://xn--bcher-kva.example/", Route::Direct, ""},
    {"non-ASCII entry, non-ASCII address",
     withNoProxy("b\xc3\xbc"
                 "cher.example"),
     "http://b\xc3\xbc"
     "cher.example/",
     Route::Direct, ""},
    {"punycode entry, non-ASCII address", withNoProxy("xn--bcher-kva.example"),
     "http://b\xc3\xbc"
     "cher.example/",
     Route::Direct, ""},
    {"non-ASCII dot entry, subdomain",
     withNoProxy(".b\xc3\xbc"
                 "cher.example"),
     "http://www.xn--bcher-kva.example/", Route::Direct, ""},
    {"non-ASCII entry, another name",
     withNoProxy("b\xc3\xbc"
                 "cher.example"),
     "http://xn--bcher-lva.example/", Route::Proxy, "http://hp:3128"},

    // Entries with a port.
    {"name with port, same port", withNoProxy("example.com:8080"), "http://example.com:8080/", Route::Direct, ""},
    {"name with port, other port", withNoProxy("example.com:8080"), "http://example.com/", Route::Proxy,
     "http://hp:3128"},
    {"name with port, default https port", withNoProxy("example.com:443"), "https://example.com/", Route::Direct, ""},
    {"name with port 443, http address", withNoProxy("example.com:443"), "http://example.com/", Route::Proxy,
     "http://hp:3128"},
    {"dot name with port, subdomain", withNoProxy(".example.com:8080"), "http://www.example.com:8080/", Route::Direct,
     ""},
    {"star-dot name with port, other port", withNoProxy("*.example.com:8080"), "http://www.example.com/", Route::Proxy,
     "http://hp:3128"},

    // REQUEST_METHOD set: the HTTP setting is refused, HTTPS is unaffected.
    {"CGI refuses the HTTP setting", cgi(both), "http://example.com/", Route::Refused, ""},
    {"CGI refuses a schemeless HTTP setting", cgi(httpSetting("hp:3128")), "http://example.com/", Route::Refused, ""},
    {"CGI leaves HTTPS alone", cgi(both), "https://example.com/", Route::Proxy, "http://sp:3129"},
    {"CGI, https address, only HTTP set", cgi(httpSetting("http://hp:3128")), "https://example.com/", Route::Direct,
     ""},
    {"CGI without HTTP setting", cgi(httpsSetting("http://sp:3129")), "http://example.com/", Route::Direct, ""},
    {"CGI with invalid HTTP setting", cgi(httpSetting("http://hp:99999")), "http://example.com/", Route::Direct, ""},
    {"CGI, address in the no-proxy list", cgi(withNoProxy("example.com")), "http://example.com/", Route::Direct, ""},
    {"CGI, localhost", cgi(both), "http://localhost:8080/", Route::Direct, ""},
};

TEST(ProxyChoice, TableOfCases)
{
    // Rows are independent of each other: every pass parses its own address and hands over its own
    // environment, so rows can be added or moved freely.
    for (const ProxyCase& c : cases) {
        AddressFault fault;
        const auto address = parseAddress(c.address, fault);
        // This must be an ASSERT, because the address is dereferenced next. It ends the whole test
        // at the first row whose address does not parse, whereas a wrong decision below is
        // recorded and the loop goes on.
        ASSERT_TRUE(address) << "case: " << c.name;
        const ProxyDecision actual = chooseProxy(c.environment, *address);
        // The table has no column for the reason, since all refused rows share one text. For the
        // other routes the reason stays empty and describe() leaves it out.
        const std::string_view reason = c.route == Route::Refused ? cgiRefusal : std::string_view{};
        // The expected kind is worked out from the expected URL, while the actual kind is taken
        // from the decision itself. A decision with the right URL but the wrong kind therefore
        // fails.
        EXPECT_EQ(describe(c.route, kindOfExpected(c.proxyUrl), c.proxyUrl, reason),
                  describe(actual.route, actual.kind, actual.proxyUrl, actual.reason))
            << "case: " << c.name << "\naddress: \"" << c.address << "\"";
    }
}

// The choice is made for parsed addresses only: one that is no http or
// https address never comes near a proxy, whatever the environment holds.
TEST(ProxyChoice, NoChoiceForWhatIsNoAddress)
{
    // In turn: nothing at all, no scheme, a scheme that is neither http nor https, and a space in
    // the host. The second shows that an address is held to a stricter form than a proxy setting,
    // where a missing scheme is filled in, as with "hp:3128".
    for (const char* text : {"", "example.com/file", "ftp://example.com/file", "http://exa mple.com/"}) {
        // Needed for the call, but not looked at: this test asks only whether the text is refused,
        // not which fault is given.
        AddressFault fault;
        EXPECT_FALSE(parseAddress(text, fault)) << text;
    }
}

// Sets or unsets the given variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    // An empty optional means unset, while an empty string means set to nothing. List each name
    // once: were one listed twice, its second saved value would be the first new one, and the
    // destructor, going through in the same order, would leave that behind. The names are kept as
    // bare pointers, so they must outlive the object; string literals do.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values)
    {
        for (const auto& [name, value] : values) {
            // The pointer leads into the environment itself and may go stale once the variable is
            // changed, so the text is copied into saved_ before set() runs.
            const char* old = std::getenv(name);
            // A null result is saved as an empty optional, so a variable that did not exist is
            // removed again later instead of being left behind as an empty one.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            set(name, value);
        }
    }
    // Runs as well when a failed ASSERT returns early from the test, so later tests in the same
    // process do not inherit these values.
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            set(name, value);
        }
    }
    // A copy would hold the same saved values and put them back a second time, at the end of its
    // own life, possibly over variables changed since. Declaring these also keeps the class from
    // being moved.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Shared by constructor and destructor, so setting up and putting back treat an empty optional
    // alike. It changes the environment of the whole process, so no other thread should be reading
    // or writing variables meanwhile.
    static void set(const char* name, const std::optional<std::string>& value)
    {
        if (value) {
            // The last argument asks for an existing value to be replaced; with 0 a variable
            // already set on the machine would keep its value.
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // The state before the constructor's changes, one entry for each name in the order given.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Each pair of spellings covers one situation: both filled, upper case empty, upper case unset.
// The three values are read independently, so the lower-case fallback for one does not affect the
// others.
TEST(ProxyChoice, FromProcessPrefersUpperCaseUnlessUnsetOrEmpty)
{
    // It has to be a named object: a temporary would put the old values back at the end of this
    // statement, before fromProcess() reads them.
    const ScopedEnvironment environment{
        {"HTTP_PROXY", "http://upper:1"},
        {"http_proxy", "http://lower:1"},  // upper wins
        {"HTTPS_PROXY", ""},
        {"https_proxy", "http://lower:2"},  // upper empty
        {"NO_PROXY", std::nullopt},
        {"no_proxy", "lower.example"},  // upper unset
        {"REQUEST_METHOD", "GET"},
    };
    const ProxyEnvironment read = ProxyEnvironment::fromProcess();
    // REQUEST_METHOD is set in this test and the HTTP setting is still read in full. Reading only
    // records the CGI flag; the refusal is left to chooseProxy().
    EXPECT_EQ(read.httpProxy, "http://upper:1");
    EXPECT_EQ(read.httpsProxy, "http://lower:2");
    EXPECT_EQ(read.noProxy, "lower.example");
    // Any request method would do as far as the name goes; what the two tests contrast is a filled
    // variable here and an empty one in the next test.
    EXPECT_TRUE(read.cgi);
}

TEST(ProxyChoice, FromProcessWithNothingSet)
{
    // Every variable these tests deal with is named, even the ones to be unset, so that proxy
    // settings on the machine running the test cannot leak in. The no-proxy pair is filled in both
    // spellings to check the upper-case preference for it too.
    const ScopedEnvironment environment{
        {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},  {"HTTPS_PROXY", std::nullopt},
        {"https_proxy", std::nullopt}, {"NO_PROXY", "upper.example"}, {"no_proxy", "lower.example"},
        {"REQUEST_METHOD", ""},
    };
    const ProxyEnvironment read = ProxyEnvironment::fromProcess();
    // An unset variable reads as an empty string, the same value an empty one would give, which
    // the table above treats as no proxy.
    EXPECT_EQ(read.httpProxy, "");
    EXPECT_EQ(read.httpsProxy, "");
    EXPECT_EQ(read.noProxy, "upper.example");
    // REQUEST_METHOD exists here but is empty, so testing for its mere presence would give the
    // wrong answer.
    EXPECT_FALSE(read.cgi);
}

}  // namespace
