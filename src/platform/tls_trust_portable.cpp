#include "tls_trust.hpp"

#include "environment_variable.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <memory>
#include <string_view>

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

// A name such as 9d66eef0.0: eight hex digits, a dot and a number.
bool isHashedName(std::string_view name)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (name.size() < 10 || name[8] != '.') {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i != 8 && !(i < 8 ? hex(name[i]) : digit(name[i]))) {
            return false;
        }
    }
    return true;
}

// A deleter of its own: glibc declares closedir with attributes that a
// function-pointer type would drop.
struct DirectoryCloser {
    void operator()(DIR* directory) const { closedir(directory); }
};

bool holdsHashedCertificates(const char* path)
{
    const std::unique_ptr<DIR, DirectoryCloser> directory(opendir(path));
    if (!directory) {
        return false;
    }
    while (const dirent* entry = readdir(directory.get())) {
        if (isHashedName(entry->d_name)) {
            return true;
        }
    }
    return false;
}

bool variableSet(const char* name)
{
    const auto value = environmentVariable(name);
    return value && !value->empty();
}

std::string notFoundReason()
{
    std::string places;
    for (const char* bundle : bundles) {
        places += bundle;
        places += ", ";
    }
    return "no trusted CA certificates found (looked for " + places + "and certificates in " + hashedDirectory +
        "): set SSL_CERT_FILE to a file of trusted CA certificates, or SSL_CERT_DIR to a directory of them";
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
    // The variables name the store as they do for the package, where OpenSSL
    // reads them.
    if (variableSet("SSL_CERT_FILE") || variableSet("SSL_CERT_DIR")) {
        return SSL_CTX_set_default_verify_paths(context) == 1;
    }
    const char* bundle = nullptr;
    for (const char* candidate : bundles) {
        if (isFile(candidate)) {
            bundle = candidate;
            break;
        }
    }
    const char* directory = holdsHashedCertificates(hashedDirectory) ? hashedDirectory : nullptr;
    if (bundle == nullptr && directory == nullptr) {
        rejection = notFoundReason();
        return false;
    }
    if (SSL_CTX_load_verify_locations(context, bundle, directory) != 1) {
        rejection = std::string("the trusted CA certificates in ") + (bundle != nullptr ? bundle : directory) +
            " cannot be read";
        return false;
    }
    return true;
}
