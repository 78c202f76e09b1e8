#include "request_head.hpp"

RequestHeaders requestHeaders(const Address& address, const std::optional<std::string>& referer,
                              std::string_view userAgent)
{
    const std::string host = "Host: " + hostHeader(address);
    const std::string agent = "User-Agent: " + std::string(userAgent);
    const std::string encoding = "Accept-Encoding: gzip";
    std::vector<std::string> optional;  // Authorization, then Referer, when present
    if (address.user) {
        optional.push_back("Authorization: Basic " + base64(*address.user + ":" + address.password.value_or("")));
    }
    if (referer) {
        optional.push_back("Referer: " + *referer);
    }

    RequestHeaders headers;
    headers.http1 = {host, agent};
    headers.http1.insert(headers.http1.end(), optional.begin(), optional.end());
    headers.http1.insert(headers.http1.end(), {encoding, "Accept:", "Proxy-Connection:"});

    // HTTP/2: Host becomes :authority; the user agent comes last.
    headers.http2 = {host};
    headers.http2.insert(headers.http2.end(), optional.begin(), optional.end());
    headers.http2.insert(headers.http2.end(), {encoding, agent, "Accept:"});

    // A CONNECT names the host with its port, the default one included.
    headers.connect = {"Host: " + address.host + ":" + connectPort(address), agent, "Proxy-Connection:"};
    return headers;
}
