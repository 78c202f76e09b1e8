#include "tls_trust.hpp"

void selectTrustStore(CURL* easy)
{
    // curl's own CA bundle settings are off: loadTrustStore decides alone.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
}

bool loadTrustStore(SSL_CTX* context, std::string&)
{
    // The system trust store as OpenSSL knows it, so SSL_CERT_FILE and
    // SSL_CERT_DIR are honoured. OpenSSL's own messages name what it found.
    return SSL_CTX_set_default_verify_paths(context) == 1;
}
