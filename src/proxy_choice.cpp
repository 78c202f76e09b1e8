#include "proxy_choice.hpp"

#include "ascii_text.hpp"
#include "platform/environment_variable.hpp"
#include "platform/ip_address.hpp"
#include "url_handle.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

namespace {

// Null when curl does not take `text` as an absolute URL.
UrlHandle parseUrl(std::string_view text, unsigned int flags)
{
    UrlHandle url(curl_url());
    const std::string terminated(text);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), flags) != CURLUE_OK) {
        return nullptr;
    }
    return url;
}

std::optional<int> decimalNumber(std::string_view text, int largest)
{
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || number < 0 || number > largest) {
        return std::nullopt;
    }
    return number;
}

std::optional<int> portNumber(std::string_view text)
{
    return decimalNumber(text, 65535);
}

struct IpAddress {
    IpFamily family = IpFamily::V4;
    std::array<unsigned char, 16> bytes{};

    int bitCount() const { return family == IpFamily::V4 ? 32 : 128; }
    bool operator==(const IpAddress&) const = default;
};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is that IPv4 address: the
// same host, and the same loopback, no-proxy and CIDR answers.
std::optional<IpAddress> parseIp(std::string_view text)
{
    const std::string terminated(text);
    IpAddress ip;
    if (ipAddressFromText(IpFamily::V4, terminated, ip.bytes)) {
        return ip;
    }
    if (!ipAddressFromText(IpFamily::V6, terminated, ip.bytes)) {
        return std::nullopt;
    }
    ip.family = IpFamily::V6;
    constexpr std::array<unsigned char, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mappedPrefix.begin(), mappedPrefix.end(), ip.bytes.begin())) {
        IpAddress v4;
        std::copy_n(ip.bytes.begin() + 12, 4, v4.bytes.begin());
        return v4;
    }
    return ip;
}

bool isLoopback(const IpAddress& ip)
{
    if (ip.family == IpFamily::V4) {
        return ip.bytes[0] == 127;
    }
    constexpr std::array<unsigned char, 16> ipv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == ipv6Loopback;
}

struct CidrRange {
    IpAddress network;
    std::size_t prefixBits = 0;

    bool contains(const IpAddress& ip) const
    {
        if (ip.family != network.family) {
            return false;
        }
        const std::size_t wholeBytes = prefixBits / 8;
        if (!std::equal(network.bytes.begin(), network.bytes.begin() + wholeBytes, ip.bytes.begin())) {
            return false;
        }
        const std::size_t restBits = prefixBits % 8;
        if (restBits == 0) {
            return true;
        }
        const auto mask = static_cast<unsigned char>(0xff << (8 - restBits));
        return (network.bytes[wholeBytes] & mask) == (ip.bytes[wholeBytes] & mask);
    }
};

std::optional<CidrRange> parseCidr(std::string_view text)
{
    const auto slash = text.find('/');
    const auto network = parseIp(text.substr(0, slash));
    if (!network) {
        return std::nullopt;
    }
    const auto bits = decimalNumber(text.substr(slash + 1), network->bitCount());
    if (!bits) {
        return std::nullopt;
    }
    return CidrRange{*network, std::size_t(*bits)};
}

// The parts of the requested address that proxy selection looks at.
struct Target {
    std::string host;  // lower case, IPv6 without brackets
    int port = 0;      // the scheme's default when the address names none
    std::optional<IpAddress> ip;
};

// A host name in its ASCII (IDNA) form, the form requests carry; the name
// as it stands when it is ASCII already or no valid name.
std::string idnaName(std::string_view name)
{
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(name);
    }
    const UrlHandle url = parseUrl("http://" + std::string(name) + "/", 0);
    const auto ascii = url ? urlPart(url.get(), CURLUPART_HOST, CURLU_PUNYCODE) : std::nullopt;
    return ascii ? asciiLower(*ascii) : std::string(name);
}

Target targetOf(const Address& address)
{
    std::string_view host = address.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    Target target;
    target.host = asciiLower(host);
    // curl has checked the port and written it as a plain number.
    target.port = portNumber(connectPort(address)).value_or(0);
    target.ip = parseIp(target.host);
    return target;
}

bool isProxyScheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// A setting that spells one of the proxy schemes but that curl rejects (a bad
// port, no host) is invalid as it stands; putting "http://" in front of it
// would turn "http://proxy:99999" into a proxy on the host "http".
bool namesProxyScheme(std::string_view setting)
{
    const auto colon = setting.find(':');
    return colon != std::string_view::npos && isProxyScheme(asciiLower(setting.substr(0, colon)));
}

int defaultProxyPort(std::string_view scheme)
{
    if (scheme == "https") {
        return 443;
    }
    return scheme == "socks5" ? 1080 : 80;
}

// Whether user information, percent-encoded as curl hands it over, decodes
// to a control byte. libcurl 7.88 drops such a proxy without a word and
// connects direct, while 8.23 fails the request: no version sends it as it
// stands, so the setting is no valid address, on every version alike.
bool decodesToControl(std::string_view encoded)
{
    int length = 0;
    char* raw = curl_easy_unescape(nullptr, encoded.data(), static_cast<int>(encoded.size()), &length);
    if (raw == nullptr) {
        return true;
    }
    const std::string_view decoded(raw, static_cast<std::size_t>(length));
    const bool control = std::any_of(decoded.begin(), decoded.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    curl_free(raw);
    return control;
}

struct ProxySetting {
    ProxyDecision::Kind kind;
    std::string url;
};

ProxyDecision::Kind kindOf(std::string_view scheme)
{
    if (scheme == "https") {
        return ProxyDecision::Kind::Https;
    }
    return scheme == "socks5" ? ProxyDecision::Kind::Socks5 : ProxyDecision::Kind::Http;
}

// The setting as the proxy's kind and a URL for CURLOPT_PROXY, or nothing
// when it is empty or invalid. The port is always written out: curl's own default proxy port is
// 1080 whatever the scheme, where this tool wants 80 and 443 for http and https.
std::optional<ProxySetting> proxyFromSetting(std::string_view setting)
{
    if (setting.empty()) {
        return std::nullopt;
    }
    // socks5 is no protocol curl speaks on its own, so it passes only as an
    // unsupported scheme.
    UrlHandle url = parseUrl(setting, CURLU_NON_SUPPORT_SCHEME);
    std::string scheme;
    if (url) {
        scheme = asciiLower(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
    }
    if (!isProxyScheme(scheme)) {
        if (!url && namesProxyScheme(setting)) {
            return std::nullopt;
        }
        url = parseUrl("http://" + std::string(setting), CURLU_NON_SUPPORT_SCHEME);
        if (!url) {
            return std::nullopt;
        }
        scheme = "http";
    }
    const auto host = urlPart(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) {
        return std::nullopt;
    }
    std::string hostText = *host;
    if (const auto zone = urlPart(url.get(), CURLUPART_ZONEID); zone && hostText.back() == ']') {
        hostText.insert(hostText.size() - 1, "%25" + *zone);
    }
    const std::string port = urlPart(url.get(), CURLUPART_PORT).value_or(std::to_string(defaultProxyPort(scheme)));

    // The host name goes to a SOCKS5 proxy unresolved: curl's "socks5h"; its
    // "socks5" would resolve the name here first.
    std::string proxyUrl = (scheme == "socks5" ? "socks5h" : scheme) + "://";
    // Kept percent-encoded as given: curl decodes the user information of
    // CURLOPT_PROXY itself and sends Proxy-Authorization (or SOCKS5 login).
    const auto user = urlPart(url.get(), CURLUPART_USER);
    const auto password = urlPart(url.get(), CURLUPART_PASSWORD);
    if (decodesToControl(user.value_or("")) || decodesToControl(password.value_or(""))) {
        return std::nullopt;
    }
    if (user || password) {
        proxyUrl += user.value_or("");
        if (password) {
            proxyUrl += ":" + *password;
        }
        proxyUrl += "@";
    }
    proxyUrl += hostText + ":" + port;
    return ProxySetting{kindOf(scheme), std::move(proxyUrl)};
}

// One no-proxy entry, already trimmed and in lower case, other than "*".
bool entryMatches(std::string_view entry, const Target& target)
{
    if (entry.find('/') != std::string_view::npos) {
        const auto range = parseCidr(entry);
        return range && target.ip && range->contains(*target.ip);
    }

    std::string_view host = entry;
    std::string_view port;
    if (entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        host = entry.substr(1, close - 1);
        const std::string_view rest = entry.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        port = rest.substr(std::min<std::size_t>(1, rest.size()));
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        const auto colon = entry.find(':');
        host = entry.substr(0, colon);
        port = entry.substr(colon + 1);
    }
    // Two colons or more without brackets: a bare IPv6 address, no port.
    if (host.empty()) {
        return false;
    }
    if (!port.empty()) {
        const auto entryPort = portNumber(port);
        if (!entryPort || *entryPort != target.port) {
            return false;
        }
    }

    if (const auto ip = parseIp(host)) {
        return target.ip && *ip == *target.ip;
    }

    if (host.starts_with("*.")) {
        host.remove_prefix(1);
    }
    const bool subdomainsOnly = host.front() == '.';
    if (subdomainsOnly) {
        host.remove_prefix(1);
    }
    const std::string name = idnaName(host);
    const bool isSubdomain = target.host.size() > name.size() && target.host.ends_with(name) &&
        target.host[target.host.size() - name.size() - 1] == '.';
    return isSubdomain || (!subdomainsOnly && target.host == name);
}

bool bypassesProxy(const Target& target, std::string_view noProxy)
{
    if (target.host == "localhost" || (target.ip && isLoopback(*target.ip))) {
        return true;
    }
    while (!noProxy.empty()) {
        const auto comma = noProxy.find(',');
        const std::string entry = asciiLower(trimmed(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        if (entry == "*" || entryMatches(entry, target)) {
            return true;
        }
    }
    return false;
}

// The upper-case name wins unless it is unset or empty; `name` becomes the
// one the value came from.
std::string environmentValue(const char* upperName, const char* lowerName, std::string* name = nullptr)
{
    auto value = environmentVariable(upperName);
    if (!value || value->empty()) {
        value = environmentVariable(lowerName);
        if (name != nullptr && value && !value->empty()) {
            *name = lowerName;
        }
    }
    return value.value_or(std::string());
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess()
{
    ProxyEnvironment environment;
    environment.httpProxy = environmentValue("HTTP_PROXY", "http_proxy", &environment.httpProxyVariable);
    environment.httpsProxy = environmentValue("HTTPS_PROXY", "https_proxy", &environment.httpsProxyVariable);
    environment.noProxy = environmentValue("NO_PROXY", "no_proxy");
    const auto requestMethod = environmentVariable("REQUEST_METHOD");
    environment.cgi = requestMethod && !requestMethod->empty();
    return environment;
}

ProxyDecision chooseProxy(const ProxyEnvironment& environment, const Address& address)
{
    ProxyDecision decision;
    const bool plainHttp = address.scheme == "http";
    auto proxy = proxyFromSetting(plainHttp ? environment.httpProxy : environment.httpsProxy);
    if (!proxy || bypassesProxy(targetOf(address), environment.noProxy)) {
        return decision;
    }
    // Under CGI, HTTP_PROXY can be set by a client's "Proxy:" request header
    // (httpoxy), so it is not trusted for plain HTTP.
    if (plainHttp && environment.cgi) {
        decision.route = ProxyDecision::Route::Refused;
        decision.reason = "refusing to use HTTP_PROXY value in CGI environment";
        return decision;
    }
    decision.route = ProxyDecision::Route::Proxy;
    decision.kind = proxy->kind;
    decision.proxyUrl = std::move(proxy->url);
    decision.variable = plainHttp ? environment.httpProxyVariable : environment.httpsProxyVariable;
    return decision;
}
