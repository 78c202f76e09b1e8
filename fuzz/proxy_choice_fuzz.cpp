// Proxy settings and the no-proxy matcher. Input fields, split at NUL: the
// HTTP setting, the HTTPS setting, the no-proxy list, the address asked for,
// and (when present) a fifth field that turns on the CGI rule.

#include "address.hpp"
#include "fuzz_input.hpp"
#include "proxy_choice.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setUpLikeMain();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto fields = splitInput(asText(data, size), '\0');
    if (fields.size() < 4) {
        return 0;
    }
    ProxyEnvironment environment;
    environment.httpProxy = fields[0];
    environment.httpsProxy = fields[1];
    environment.noProxy = fields[2];
    environment.cgi = fields.size() > 4;

    // The transfer asks only about addresses that parsed.
    AddressFault fault;
    const auto address = parseAddress(fields[3], fault);
    if (!address) {
        return 0;
    }
    const ProxyDecision decision = chooseProxy(environment, *address);
    switch (decision.route) {
    case ProxyDecision::Route::Proxy:
        // The kind and the URL curl is given name the same protocol.
        switch (decision.kind) {
        case ProxyDecision::Kind::Http:
            FUZZ_CHECK(decision.proxyUrl.starts_with("http://"));
            break;
        case ProxyDecision::Kind::Https:
            FUZZ_CHECK(decision.proxyUrl.starts_with("https://"));
            break;
        case ProxyDecision::Kind::Socks5:
            FUZZ_CHECK(decision.proxyUrl.starts_with("socks5h://"));
            break;
        }
        FUZZ_CHECK(address->host != "localhost");
        FUZZ_CHECK(!environment.cgi || address->scheme == "https");
        break;
    case ProxyDecision::Route::Refused:
        FUZZ_CHECK(environment.cgi && address->scheme == "http" && !decision.reason.empty());
        break;
    case ProxyDecision::Route::Direct:
        break;
    }
    // "*" sends everything direct, whatever else the list holds.
    environment.noProxy = "*," + environment.noProxy;
    environment.cgi = false;
    FUZZ_CHECK(chooseProxy(environment, *address).route == ProxyDecision::Route::Direct);
    return 0;
}
