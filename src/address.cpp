#include "address.hpp"

#include "ascii_text.hpp"
#include "url_handle.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace {

// PATH_AS_IS keeps "/../" as written. No CURLU_URLENCODE: escapeUnsafe has
// escaped what needs it, and with that flag libcurl 8.23 also rewrites the
// escapes already there in upper case, where the request target keeps them
// as they were written.
constexpr unsigned parseFlags = CURLU_PATH_AS_IS;

// libcurl 8.8 and later report an empty query ("/p?") as none unless asked
// with this flag, which older versions do not know and ignore; without it
// the "?" would be lost from the request target.
#ifdef CURLU_GET_EMPTY
constexpr unsigned keepEmptyParts = CURLU_GET_EMPTY;
#else
constexpr unsigned keepEmptyParts = 1U << 14;
#endif

bool isSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
        c == '.';
}

// curl reads "http:/x" and "http:///x" as host "x"; an address must name its
// host right after "//".
bool namesHostIfAbsolute(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isSchemeChar(text[i])) {
        ++i;
    }
    if (i == 0 || i >= text.size() || text[i] != ':') {
        return true;  // no scheme: a relative reference, or curl refuses it anyway
    }
    const std::string_view rest = text.substr(i + 1);
    if (rest.substr(0, 2) != "//") {
        return false;
    }
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return !authority.empty() && authority.front() != ':';
}

// Where the path starts: after "scheme:" and after "//authority" when present.
std::size_t pathStart(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isSchemeChar(text[i])) {
        ++i;
    }
    i = (i > 0 && i < text.size() && text[i] == ':') ? i + 1 : 0;
    if (text.substr(i, 2) == "//") {
        const auto end = text.find_first_of("/?#", i + 2);
        return end == std::string_view::npos ? text.size() : end;
    }
    return i;
}

// curl escapes what it must with lower-case hex; escaping here first gives
// the upper-case form that RFC 3986 recommends. The host is left alone, so a
// non-ASCII name still reaches IDNA.
std::string escapeUnsafe(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::size_t start = pathStart(text);
    const std::size_t queryAt = std::min(text.find('?', start), text.size());
    const std::size_t fragmentAt = std::min(text.find('#', start), text.size());
    std::string out(text.substr(0, start));
    for (std::size_t i = start; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool inPath = i < queryAt && i < fragmentAt;
        const bool unsafe = byte <= 0x20 || byte >= 0x7f ||
            (inPath && std::string_view("\"<>\\^`{|}").find(static_cast<char>(byte)) != std::string_view::npos);
        if (unsafe) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// Resolving a relative reference, curl rewrites its escapes (libcurl 8.23
// in upper case, 7.88 and 8.14 as written) and reads "%2e%2e" as ".." (8.14
// and 8.23, not 7.88). Handed over with every "%" after the authority
// escaped as "%25", the escapes are plain text to curl: they come back as
// written, and a dot segment is one written with dots, on every version.
// No character curl splits or resolves at changes, so curl still reads the
// reference's structure.
std::string withEscapesHidden(std::string_view text)
{
    const std::size_t start = pathStart(text);
    std::string out(text.substr(0, start));
    for (const char c : text.substr(start)) {
        out += c;
        if (c == '%') {
            out += "25";
        }
    }
    return out;
}

std::string withEscapesShown(std::string_view text)
{
    const std::size_t start = pathStart(text);
    std::string out(text.substr(0, start));
    for (std::size_t i = start; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && text.substr(i + 1, 2) == "25") {
            i += 2;
        }
    }
    return out;
}

// A "%" must start an escape of two hex digits; "%zz" makes the address
// invalid rather than being sent as written. An IPv6 zone ("[fe80::1%lo]") is
// curl's to judge.
bool escapesAreValid(std::string_view text)
{
    const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    const std::size_t start = pathStart(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[' && i < start) {
            const auto close = text.find(']', i);
            if (close != std::string_view::npos && close < start) {
                i = close;
                continue;
            }
        }
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return false;
        }
    }
    return true;
}

std::string decode(std::string_view encoded)
{
    int length = 0;
    char* raw = curl_easy_unescape(nullptr, encoded.data(), static_cast<int>(encoded.size()), &length);
    if (raw == nullptr) {
        return std::string(encoded);
    }
    std::string decoded(raw, static_cast<std::size_t>(length));
    curl_free(raw);
    return decoded;
}

// "http://" or "https://" in any letter case, and nothing before it: a
// missing or mistyped scheme gets one answer, whatever curl would make of it.
bool startsWithWebScheme(std::string_view text)
{
    const auto startsWith = [&](std::string_view prefix) {
        return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
    };
    return startsWith("http://") || startsWith("https://");
}

// curl decodes escapes in a name and lets "%25" and "%7f" through: a "%"
// it escapes again when the address is put back together (so the Host
// header and the name connected to would differ), a DEL it sends as it
// is. No host name holds either; an IPv6 zone is not part of the host here.
bool fitsAsHost(std::string_view host)
{
    const auto unfit = [](char c) { return c == '%' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
    return !host.empty() && std::none_of(host.begin(), host.end(), unfit);
}

// curl reads numeric IPv4 forms ("5", "0x7f.1", "1.2") before it decodes
// escapes, so "%35" comes out as "5", and "5" read again is 0.0.0.5. The
// connect address is read again, so the host becomes the form that reads
// back as itself: the name in the Host header is the one connected to.
std::optional<std::string> settledHost(const std::string& scheme, std::string host)
{
    for (int round = 0; round < 3; ++round) {
        UrlHandle url(curl_url());
        if (!url) {
            return std::nullopt;
        }
        const std::string text = scheme + "://" + host + "/";
        if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), parseFlags | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
            return std::nullopt;
        }
        auto again = urlPart(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
        if (!again || !fitsAsHost(*again)) {
            return std::nullopt;
        }
        if (*again == host) {
            return host;
        }
        host = std::move(*again);
    }
    return std::nullopt;
}

// Empty, after setting `fault`: the one way out of the parsers below.
std::nullopt_t fail(AddressFault& fault, AddressFault::Kind kind, std::string curlText = {})
{
    fault = {kind, std::move(curlText)};
    return std::nullopt;
}

}  // namespace

std::optional<Address> parseAddress(std::string_view text, AddressFault& fault)
{
    using enum AddressFault::Kind;
    if (!startsWithWebScheme(text)) {
        return fail(fault, text.empty() ? Empty : NoWebScheme);
    }
    UrlHandle url(curl_url());
    if (!url) {
        return fail(fault, OutOfMemory);
    }
    const std::string input = escapeUnsafe(text);
    if (text.find('\0') != std::string_view::npos) {
        return fail(fault, NulByte);
    }
    if (!escapesAreValid(text)) {
        return fail(fault, BadEscape);
    }
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, input.c_str(), parseFlags | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        return fail(fault, Rejected, curl_url_strerror(rc));
    }

    Address address;
    address.scheme = asciiLower(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
    if (address.scheme != "http" && address.scheme != "https") {
        return fail(fault, NoWebScheme);
    }
    if (!namesHostIfAbsolute(text)) {
        return fail(fault, NoHost);
    }
    // The Host header and the TLS name must be the ASCII form of the name.
    auto host = urlPart(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host || host->empty()) {
        return fail(fault, NoHost);
    }
    if (!fitsAsHost(*host)) {
        return fail(fault, BadHost);
    }
    host = settledHost(address.scheme, *host);
    if (!host) {
        return fail(fault, BadHost);
    }
    address.host = std::move(*host);
    address.port = urlPart(url.get(), CURLUPART_PORT).value_or("");
    address.path = urlPart(url.get(), CURLUPART_PATH).value_or("/");
    if (address.path.empty()) {
        address.path = "/";
    }
    address.query = urlPart(url.get(), CURLUPART_QUERY, keepEmptyParts);
    if (auto user = urlPart(url.get(), CURLUPART_USER)) {
        address.user = decode(*user);
        if (auto password = urlPart(url.get(), CURLUPART_PASSWORD)) {
            address.password = decode(*password);
        }
    }

    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
    // Setting the host clears the zone of an IPv6 address; it goes back after.
    const auto zone = urlPart(url.get(), CURLUPART_ZONEID);
    curl_url_set(url.get(), CURLUPART_HOST, address.host.c_str(), 0);
    if (zone) {
        curl_url_set(url.get(), CURLUPART_ZONEID, zone->c_str(), 0);
    }
    address.url = urlPart(url.get(), CURLUPART_URL).value_or("");
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    address.connectUrl = urlPart(url.get(), CURLUPART_URL).value_or("");
    return address;
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference, AddressFault& fault)
{
    using enum AddressFault::Kind;
    const std::string baseText(base);
    // curl's resolution gets these two wrong: both mean "the same document".
    if (reference.empty() || reference.front() == '#') {
        const auto hash = baseText.find('#');
        return baseText.substr(0, hash);
    }
    if (!namesHostIfAbsolute(reference)) {
        return fail(fault, NoHost);
    }
    if (!escapesAreValid(reference)) {
        return fail(fault, BadEscape);
    }
    UrlHandle url(curl_url());
    if (!url) {
        return fail(fault, OutOfMemory);
    }
    const std::string hiddenBase = withEscapesHidden(baseText);
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, hiddenBase.c_str(), parseFlags | CURLU_NON_SUPPORT_SCHEME);
    if (rc == CURLUE_OK) {
        const std::string ref = withEscapesHidden(escapeUnsafe(reference));
        if (reference.find('\0') != std::string_view::npos) {
            return fail(fault, NulByte);
        }
        rc = curl_url_set(url.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
    }
    if (rc != CURLUE_OK) {
        return fail(fault, Rejected, curl_url_strerror(rc));
    }
    const auto resolved = urlPart(url.get(), CURLUPART_URL);
    if (!resolved) {
        return fail(fault, Rejected);
    }
    return withEscapesShown(*resolved);
}

std::string hostHeader(const Address& address)
{
    return address.port.empty() ? address.host : address.host + ":" + address.port;
}

std::string connectPort(const Address& address)
{
    return !address.port.empty() ? address.port : address.scheme == "https" ? "443" : "80";
}

std::string originTarget(const Address& address)
{
    return address.query ? address.path + "?" + *address.query : address.path;
}

std::string absoluteTarget(const Address& address)
{
    return address.scheme + "://" + hostHeader(address) + originTarget(address);
}

std::string withoutUserInfo(const Address& address)
{
    return absoluteTarget(address);
}

std::string base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
            static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}
