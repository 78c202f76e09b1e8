#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

// Ownership of curl URL API handles, and one part of a handle as a string.

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// Empty when the handle has no such part or curl cannot give it in that form.
inline std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* raw = nullptr;
    const CURLUcode rc = curl_url_get(url, part, &raw, flags);
    // Owned before the result is looked at: some failures (a host name that
    // cannot take its ASCII form) still hand over a string.
    const std::unique_ptr<char, CurlFree> owned(raw);
    if (rc != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    return std::string(owned.get());
}
