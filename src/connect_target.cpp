#include "connect_target.hpp"

#include "address.hpp"
#include "ascii_text.hpp"
#include "proxy_choice.hpp"
#include "url_handle.hpp"

namespace {

void setHost(ConnectTarget& target, std::string host)
{
    target.numeric = host.empty() || host.front() == '[' || host.find_first_not_of("0123456789.") == std::string::npos;
    if (!host.empty() && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    target.host = std::move(host);
}

}  // namespace

std::string ConnectTarget::pinnedName() const
{
    // curl keys them in lower case, and finds no entry under another
    // spelling: it would then resolve the name itself.
    return numeric ? std::string() : asciiLower(host) + ":" + port;
}

ConnectTarget connectTarget(const Address& address, const ProxyDecision& proxy)
{
    ConnectTarget target;
    // The proxy setting and the address have both been read by curl's URL
    // parser before: read again, they give curl's own host and zone.
    const bool viaProxy = proxy.route == ProxyDecision::Route::Proxy;
    const UrlHandle url(curl_url());
    const std::string& text = viaProxy ? proxy.proxyUrl : address.connectUrl;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        setHost(target, address.host);
        target.port = connectPort(address);
        return target;
    }
    target.proxy = viaProxy;
    setHost(target, viaProxy ? urlPart(url.get(), CURLUPART_HOST, CURLU_PUNYCODE).value_or("") : address.host);
    target.zone = urlPart(url.get(), CURLUPART_ZONEID).value_or("");
    target.port = viaProxy ? urlPart(url.get(), CURLUPART_PORT).value_or("") : connectPort(address);
    return target;
}
