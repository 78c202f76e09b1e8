/*
 * Builds the messages a user sees when a request gets no response. requestRoute condenses an
 * address and a proxy decision into host, port and proxy text; the timeout, TLS and proxy messages
 * then take their names from that route. The address and redirect messages instead choose by the
 * fault's kind and fall back to withDetail for kinds without a sentence of their own. No state is
 * kept between calls.
 */
#include "failure_reason.hpp"

#include "address.hpp"
#include "proxy_choice.hpp"
#include "quote.hpp"

namespace {

// The proxy as a user wrote it, less any user name and password: those stay
// out of every message. The scheme comes from the decision's kind, since the
// URL carries curl's name for it ("socks5h").
std::string proxyForMessage(const ProxyDecision& proxy)
{
    // A view into proxy.proxyUrl that is only narrowed, so nothing is copied until the return. A
    // URL without "://" keeps its full text here.
    std::string_view rest = proxy.proxyUrl;
    if (const auto schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
        rest.remove_prefix(schemeEnd + 3);
    }
    // The last '@' counts, not the first, since a password may hold one unescaped:
    // "u:a@b@host:1080" is cut to "host:1080", where a search from the front would leave
    // "b@host:1080" and show part of the password.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    const char* scheme = proxy.kind == ProxyDecision::Kind::Https ? "https"
        : proxy.kind == ProxyDecision::Kind::Socks5               ? "socks5"
                                                                  : "http";
    return std::string(scheme) + "://" + std::string(rest);
}

// `label`, then what is wrong in a few words where there are any.
std::string withDetail(std::string label, const AddressFault& fault)
{
    // The library's text stands unless the kind is one of the three below, which replace it with
    // fixed words.
    std::string_view detail = fault.curlText;
    switch (fault.kind) {
    case AddressFault::Kind::NulByte:
        detail = "NUL byte";
        break;
    case AddressFault::Kind::BadEscape:
        detail = "bad percent escape";
        break;
    case AddressFault::Kind::BadHost:
        detail = "Bad hostname";
        break;
    default:
        break;
    }
    // An empty detail gives the label alone, without a dangling colon; a NUL byte gives "invalid
    // address: NUL byte".
    return detail.empty() ? label : label + ": " + std::string(detail);
}

}  // namespace

RequestRoute requestRoute(const Address& address, const ProxyDecision& proxy)
{
    RequestRoute route;
    route.host = address.host;
    route.port = connectPort(address);
    // On any other route the proxy fields keep their defaults, and withProxyNamed relies on the
    // empty proxy text to recognise a direct request.
    if (proxy.route == ProxyDecision::Route::Proxy) {
        route.proxy = proxyForMessage(proxy);
        route.proxyVariable = proxy.variable;
        route.proxyOverTls = proxy.kind == ProxyDecision::Kind::Https;
    }
    return route;
}

std::string invalidAddressReason(const AddressFault& fault, std::string_view given)
{
    switch (fault.kind) {
    case AddressFault::Kind::Empty:
        return "the address is empty: give -url an address that starts with http:// or https://";
    case AddressFault::Kind::NoWebScheme:
        return "the address needs http:// or https:// in front: " + quote(given);
    case AddressFault::Kind::NoHost:
        return "no host in address";
    case AddressFault::Kind::OutOfMemory:
        return "out of memory";
    default:
        return withDetail("invalid address", fault);
    }
}

std::string invalidRedirectReason(const AddressFault& fault, std::string_view location)
{
    switch (fault.kind) {
    case AddressFault::Kind::NoHost:
        return "redirect to an address without a host";
    // Both kinds share one sentence: the user did not type the location, so advice on mending it
    // would not help.
    case AddressFault::Kind::Empty:
    case AddressFault::Kind::NoWebScheme:
        return "redirect to an address that is not http:// or https://: " + quote(location);
    case AddressFault::Kind::OutOfMemory:
        return "out of memory";
    default:
        return withDetail("invalid redirect address", fault);
    }
}

std::string noTestFileReason(std::int64_t size)
{
    return "there is no built-in test file for -size " + std::to_string(size) +
        ": use -size 10 or -size 100, or give an address with -url";
}

std::string timedOutReason(TimeLimits::Limit limit, const RequestRoute& route)
{
    const std::string place = route.host + " port " + route.port;
    // Any limit other than Handshake is reported as a connection that took too long.
    if (limit == TimeLimits::Limit::Handshake) {
        return "TLS handshake with " + place + " timed out after " +
            std::to_string(TimeLimits::handshakeLimit.count()) + " s";
    }
    return "connection to " + place + " timed out after " + std::to_string(TimeLimits::setUpLimit.count()) + " s";
}

std::string answeredWithoutTlsReason(std::string_view tlsError, bool proxyAnswered, const RequestRoute& route)
{
    const std::string libraryText = " (" + std::string(tlsError) + ")";
    if (proxyAnswered) {
        return "the proxy answered without TLS, so perhaps its address should start with http://" + libraryText;
    }
    return "the server at " + route.host + " port " + route.port +
        " answered without TLS, so perhaps the address should start with http://" + libraryText;
}

std::string withProxyNamed(std::string_view error, const RequestRoute& route)
{
    if (route.proxy.empty()) {
        return std::string(error);
    }
    return std::string(error) + " (through the proxy " + route.proxy + " from " + route.proxyVariable + ")";
}
