#include "tls_trust.hpp"

#include "tls_trust_files.hpp"

#include <openssl/x509.h>

void selectTrustStore(CURL* easy)
{
    // curl's own CA bundle settings are off: loadTrustStore decides alone.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
}

bool loadTrustStore(SSL_CTX* context, std::string& rejection)
{
    // The system trust store where the system's OpenSSL keeps it, in place
    // of which SSL_CERT_FILE and SSL_CERT_DIR each name one part.
    return loadTrustFiles(context, namedTrustFiles(), {X509_get_default_cert_file(), X509_get_default_cert_dir()},
                          rejection);
}
