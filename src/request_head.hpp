#pragma once

#include "address.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The header lines of one request, as curl is handed them, in the order
// each protocol sends them. An empty "Accept:" drops the line curl would add
// of its own, "Proxy-Connection:" the one it adds through a proxy.
struct RequestHeaders {
    std::vector<std::string> http1;    // after the request line
    std::vector<std::string> http2;    // after the pseudo-header fields; curl lower-cases the names
    std::vector<std::string> connect;  // of the CONNECT that opens a tunnel through a proxy
};

// `referer` is set on redirect hops only.
RequestHeaders requestHeaders(const Address& address, const std::optional<std::string>& referer,
                              std::string_view userAgent);
