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
    std::string_view rest = proxy.proxyUrl;
    if (const auto schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
        rest.remove_prefix(schemeEnd + 3);
    }
    const char* scheme = proxy.kind == ProxyDecision::Kind::Https ? "https"
        : proxy.kind == ProxyDecision::Kind::Socks5               ? "socks5"
                                                                  : "http";
    return addressForMessage(std::string(scheme) + "://" + std::string(rest));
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
    if (proxy.route == ProxyDecision::Route::Proxy) {
        route.proxy = proxyForMessage(proxy);
        route.proxyVariable = proxy.variable;
        route.proxyOverTls = proxy.kind == ProxyDecision::Kind::Https;
        route.proxyReadsPlain = proxy.kind == ProxyDecision::Kind::Http;
        route.proxyUrl = proxy.proxyUrl;
    }
    return route;
}

// A text that is no valid address has no structure to trust: a password
// written with "/", "?", "#" or "@" in it unescaped runs on past where an
// authority would end. So everything after the scheme up to the last "@"
// may be user information, and goes; an "@" in a path takes what stands
// before it along, which costs the message less than a password shown. A
// scheme is what stands before a ":" that "/" follows ("user:secret@host"
// has none), and the slashes after it stay.
std::string addressForMessage(std::string_view written)
{
    std::size_t start = 0;
    const auto colon = written.find(':');
    if (colon != std::string_view::npos && written.substr(colon + 1, 1) == "/" &&
        written.substr(0, colon).find_first_of("/?#@") == std::string_view::npos) {
        start = colon + 1;
    }
    while (start < written.size() && written[start] == '/') {
        ++start;
    }
    const auto at = written.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(written);
    }
    return std::string(written.substr(0, start)) + std::string(written.substr(at + 1));
}

std::string invalidAddressReason(const AddressFault& fault, std::string_view given)
{
    switch (fault.kind) {
    case AddressFault::Kind::Empty:
        return "the address is empty: give -url an address that starts with http:// or https://";
    case AddressFault::Kind::NoWebScheme:
        return "the address needs http:// or https:// in front: " + quote(addressForMessage(given));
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
    case AddressFault::Kind::Empty:
    case AddressFault::Kind::NoWebScheme:
        return "redirect to an address that is not http:// or https://: " + quote(addressForMessage(location));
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

std::string timedOutReason(TimeLimits::Limit limit, bool atProxy, const RequestRoute& route)
{
    // The proxy itself is named by withProxyNamed, once.
    const std::string place = atProxy ? "the proxy" : route.host + " port " + route.port;
    if (limit == TimeLimits::Limit::Handshake) {
        return "TLS handshake with " + place + " timed out after " +
            std::to_string(TimeLimits::handshakeLimit.count()) + " s";
    }
    return "connection to " + place + " timed out after " + std::to_string(TimeLimits::setUpLimit.count()) + " s";
}

std::string proxyConnectFailedReason(std::string_view connectError)
{
    return "connection to the proxy failed: " + std::string(connectError);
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

std::string droppedWithoutReplyReason(std::string_view libraryText, bool plainRequest, bool proxyAnswered,
                                      const RequestRoute& route)
{
    const std::string libraryPart = " (" + std::string(libraryText) + ")";
    // Until an http proxy answers, it is the peer: it got the request, or
    // CONNECT, in the clear. A SOCKS proxy only relays what follows it.
    if (route.proxyReadsPlain && !proxyAnswered) {
        return "the proxy dropped the connection without a reply, so perhaps it wants TLS and its address should "
               "start with https://" +
            libraryPart;
    }
    if (!plainRequest) {
        return "";
    }
    return "the server at " + route.host + " port " + route.port +
        " dropped the connection without a reply, so perhaps it wants TLS and the address should start with https://" +
        libraryPart;
}

std::string withProxyNamed(std::string_view error, const RequestRoute& route)
{
    if (route.proxy.empty()) {
        return std::string(error);
    }
    // A few of curl's texts ("Unsupported proxy syntax in '...'") quote the
    // proxy setting as curl was given it.
    std::string text(error);
    if (!route.proxyUrl.empty()) {
        for (auto at = text.find(route.proxyUrl); at != std::string::npos;
             at = text.find(route.proxyUrl, at + route.proxy.size())) {
            text.replace(at, route.proxyUrl.size(), route.proxy);
        }
    }
    return text + " (through the proxy " + route.proxy + " from " + route.proxyVariable + ")";
}

std::string resolutionTimedOutReason(bool atProxy, const RequestRoute& route)
{
    const std::string name = atProxy ? "the proxy's name" : "the name " + route.host;
    return "resolving " + name + " timed out after " + std::to_string(TimeLimits::setUpLimit.count()) + " s";
}

std::string nameUnknownReason(bool atProxy, std::string_view host)
{
    return (atProxy ? "Could not resolve proxy: " : "Could not resolve host: ") + std::string(host);
}

std::string connectFailedReason(std::string_view host, std::string_view port, std::int64_t elapsedMs,
                                std::string_view libraryText)
{
    return "Failed to connect to " + std::string(host) + " port " + std::string(port) + " after " +
        std::to_string(elapsedMs) + " ms: " + std::string(libraryText);
}
