#pragma once

#include "address.hpp"

#include <string>
#include <string_view>

// The proxy settings of the environment, as read once per process.
struct ProxyEnvironment {
    std::string httpProxy;   // HTTP_PROXY, or http_proxy when that is unset or empty
    std::string httpsProxy;  // HTTPS_PROXY, or https_proxy
    std::string noProxy;     // NO_PROXY, or no_proxy
    bool cgi = false;        // REQUEST_METHOD is non-empty
    // Which spelling each proxy setting came from, for messages.
    std::string httpProxyVariable = "HTTP_PROXY";
    std::string httpsProxyVariable = "HTTPS_PROXY";

    static ProxyEnvironment fromProcess();
};

struct ProxyDecision {
    enum class Route { Direct, Proxy, Refused };
    // What the proxy speaks: an http or https proxy takes requests and
    // CONNECT, a SOCKS5 proxy only relays the connection.
    enum class Kind { Http, Https, Socks5 };
    Route route = Route::Direct;
    // With Route::Proxy: the proxy's kind, and the proxy as a URL curl takes
    // as it is ("http://", "https://" or "socks5h://", user information kept).
    Kind kind = Kind::Http;
    std::string proxyUrl;
    // With Route::Proxy: the environment variable the setting came from.
    std::string variable;
    // With Route::Refused: why the request may not go out.
    std::string reason;
};

// Which way a request for `address` goes.
ProxyDecision chooseProxy(const ProxyEnvironment& environment, const Address& address);
