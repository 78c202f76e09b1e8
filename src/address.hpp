#pragma once

#include <optional>
#include <string>
#include <string_view>

// One absolute http or https address, taken apart by curl's URL API into the
// pieces a request is built from.
struct Address {
    std::string scheme;                // "http" or "https", lower case
    std::string host;                  // ASCII (IDNA) form; IPv6 in brackets, without a zone
    std::string port;                  // as written; empty when the address names none
    std::string path;                  // escaped; "/" when the address has none
    std::optional<std::string> query;  // present when the address holds a "?"
    std::optional<std::string> user;   // user information, decoded
    std::optional<std::string> password;

    // The whole address in its escaped form, without the fragment: what a
    // relative redirect resolves against.
    std::string url;
    // The address as curl should connect to it: no user information, no fragment.
    std::string connectUrl;
};

// What makes a text no usable address; failure_reason words it for the user.
struct AddressFault {
    enum class Kind {
        Empty,        // nothing at all
        NoWebScheme,  // no "http://" or "https://" in front
        NulByte,
        BadEscape,  // a "%" without two hex digits after it
        Rejected,   // curl's URL parser refused it, for the reason in `curlText`
        NoHost,
        BadHost,  // a host holding "%", a control or a blank, or one that never reads back the same
        OutOfMemory,
    };
    Kind kind = Kind::Rejected;
    std::string curlText;
};

// Empty, with `fault` set, for anything that is not a usable http or https
// address.
std::optional<Address> parseAddress(std::string_view text, AddressFault& fault);

// A `Location` value resolved against the address it came from.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference, AddressFault& fault);

std::string hostHeader(const Address& address);       // host, ":" and port when named
std::string connectPort(const Address& address);      // the port named, or the scheme's default
std::string originTarget(const Address& address);     // path and query
std::string absoluteTarget(const Address& address);   // scheme://host[:port] + origin target
std::string withoutUserInfo(const Address& address);  // for Referer

std::string base64(std::string_view bytes);
