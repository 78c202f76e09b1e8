#pragma once

#include "address.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The header lines of one request, as curl is handed them. An empty
// "Accept:" drops the line curl would add of its own, "Proxy-Connection:" the
// one it adds through a proxy. Whether a request goes out over HTTP/1.1 or
// HTTP/2 is known only once its connection is up, and curl is handed its
// options before that, so both protocols get the one list: over HTTP/2 curl
// turns Host into :authority, lower-cases the names and keeps the order.
struct RequestHeaders {
    std::vector<std::string> request;  // after the request line or the pseudo-header fields
    std::vector<std::string> connect;  // of the CONNECT that opens a tunnel through a proxy
};

// `referer` is set on redirect hops only.
RequestHeaders requestHeaders(const Address& address, const std::optional<std::string>& referer,
                              std::string_view userAgent);
