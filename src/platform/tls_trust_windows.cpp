#include "tls_trust.hpp"

void selectTrustStore(CURL* easy)
{
    // Only the Windows certificate store, which curl reads into every TLS
    // context. No file is ever read: OpenSSL's default places (and
    // SSL_CERT_FILE) would be paths on Windows that any user could plant.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

bool loadTrustStore(SSL_CTX*)
{
    return true;
}
