#include "tls_trust.hpp"

#include "tls_trust_files.hpp"

#include <sys/stat.h>

#include <openssl/x509.h>

#include <array>

// A static build runs on distributions that keep their trust store in
// different places, and its OpenSSL's built-in default (/etc/ssl/cert.pem
// and the hashed /etc/ssl/certs) finds only some of them: never Debian's
// ca-certificates.crt as a bundle, nor Fedora's or openSUSE's. No bundle of
// our own is shipped, since the host's is the one its administrator keeps
// current.

namespace {

// The first of these that exists is the bundle, in the order of how many
// systems keep theirs there.
constexpr std::array<const char*, 4> bundles{
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch, Alpine, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",
};
// Certificates filed under their subject's hash, as OpenSSL looks them up.
constexpr const char* hashedDirectory = "/etc/ssl/certs";

bool isFile(const char* path)
{
    struct stat status { };
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

std::string notFoundReason()
{
    std::string places;
    for (const char* bundle : bundles) {
        places += bundle;
        places += ", ";
    }
    return "no trusted CA certificates found (looked for " + places + "and certificates in " + hashedDirectory +
        "): " + trustVariablesHint;
}

}  // namespace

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
    // The variables name the store as they do for the package: each one in
    // place of OpenSSL's default for its part.
    const TrustFiles named = namedTrustFiles();
    if (!named.bundle.empty() || !named.directories.empty()) {
        return loadTrustFiles(context, named, {X509_get_default_cert_file(), X509_get_default_cert_dir()}, rejection);
    }
    // The hashed directory is read whatever became of the bundle beside it,
    // as the package's OpenSSL reads it: one unusable bundle does not take
    // the whole store with it.
    TrustFiles found{"", hashedDirectory};
    for (const char* candidate : bundles) {
        if (isFile(candidate)) {
            found.bundle = candidate;
            break;
        }
    }
    if (!loadTrustFiles(context, {}, found, rejection)) {
        if (found.bundle.empty()) {
            rejection = notFoundReason();
        }
        return false;
    }
    return true;
}
