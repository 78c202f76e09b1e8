/*
 * Builds the ordered header lines for a request and for the CONNECT that opens a tunnel.
 * Authorization and Referer go into the request list alone, because a proxy reads the CONNECT
 * itself.
 */
#include "request_head.hpp"

RequestHeaders requestHeaders(const Address& address, const std::optional<std::string>& referer,
                              std::string_view userAgent)
{
    const std::string host = "Host: " + hostHeader(address);
    const std::string agent = "User-Agent: " + std::string(userAgent);
    const std::string encoding = "Accept-Encoding: gzip";
    std::vector<std::string> optional;  // Authorization, then Referer, when present
    if (address.user) {
        // The colon stays even without a password: user "ann" alone is encoded from "ann:", as
        // Basic credentials need the separator.
        optional.push_back("Authorization: Basic " + base64(*address.user + ":" + address.password.value_or("")));
    }
    if (referer) {
        optional.push_back("Referer: " + *referer);
    }

    RequestHeaders headers;
    headers.request = {host, agent};
    headers.request.insert(headers.request.end(), optional.begin(), optional.end());
    headers.request.insert(headers.request.end(), {encoding, "Accept:", "Proxy-Connection:"});

    // A CONNECT names the host with its port, the default one included.
    headers.connect = {"Host: " + address.host + ":" + connectPort(address), agent, "Proxy-Connection:"};
    return headers;
}
