#include "tls_trust_files.hpp"

#include "environment_variable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

// OpenSSL's own search (SSL_CTX_set_default_verify_paths) passes over a
// bundle it cannot read without a word, and with it every reason a run then
// fails with "unable to get local issuer certificate": a variable naming a
// file that is not there, a bundle one bad block spoils. Here each place is
// judged first, with OpenSSL's own loaders, so that what they accept is
// what the system's OpenSSL accepts from the same files.

const char* const trustVariablesHint =
    "set SSL_CERT_FILE to a file of trusted CA certificates, or SSL_CERT_DIR to a directory of them";

namespace {

// What is wrong with a place, in words that follow its name; empty when it
// gives certificates.
using Problem = std::string;

Problem statProblem(int error)
{
    if (error == ENOENT || error == ENOTDIR) {
        return "does not exist";
    }
    return std::string("cannot be read: ") + std::strerror(error);
}

// Opened and closed again only to learn whether it can be read: OpenSSL's
// loader would say no more than that it failed.
Problem openProblem(const std::string& path, int flags)
{
    const int descriptor = open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    close(descriptor);
    return {};
}

Problem loadBundle(X509_STORE* store, const std::string& path)
{
    struct stat status { };
    if (stat(path.c_str(), &status) != 0) {
        return statProblem(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return "is a directory, not a file of certificates";
    }
    // Nothing else is read, a FIFO above all, which would hold the run.
    if (!S_ISREG(status.st_mode)) {
        return "is not a regular file";
    }
    if (Problem problem = openProblem(path, 0); !problem.empty()) {
        return problem;
    }
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr) {
        return "cannot be read: out of memory";
    }
    ERR_clear_error();
    if (X509_load_cert_crl_file(lookup, path.c_str(), X509_FILETYPE_PEM) > 0) {
        return {};
    }
    // OpenSSL's loader takes the whole file or nothing, as the system's
    // does. Its reason for a bad block ("too long", "bad base64 decode")
    // names a step of its decoding, and changes with its version.
    const unsigned long error = ERR_peek_error();
    ERR_clear_error();
    if (error == 0 || ERR_GET_REASON(error) == X509_R_NO_CERTIFICATE_OR_CRL_FOUND) {
        return "holds no certificate";
    }
    return "holds a block that is no certificate OpenSSL can read";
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

// OpenSSL reads a directory's certificates only when a chain asks for one,
// and a hashed link whose target is gone says nothing until then: a
// directory counts when one of its hashed names leads to a file.
Problem judgeDirectory(const std::string& path)
{
    struct stat status { };
    if (stat(path.c_str(), &status) != 0) {
        return statProblem(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return "is not a directory";
    }
    const std::unique_ptr<DIR, DirectoryCloser> directory(opendir(path.c_str()));
    if (!directory) {
        return std::string("cannot be read: ") + std::strerror(errno);
    }
    while (const dirent* entry = readdir(directory.get())) {
        struct stat target { };
        if (isHashedName(entry->d_name) && fstatat(dirfd(directory.get()), entry->d_name, &target, 0) == 0 &&
            S_ISREG(target.st_mode)) {
            return {};
        }
    }
    return "holds no certificate under its subject's hash (as openssl rehash names them)";
}

std::vector<std::string> splitDirectories(const std::string& list)
{
    std::vector<std::string> directories;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start) {
            directories.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return directories;
}

struct Outcome {
    bool gave = false;               // some place gave certificates
    std::vector<std::string> named;  // what is wrong with a place a variable names
    std::vector<std::string> other;  // what is wrong with a default place
};

void judged(Outcome& outcome, const char* variable, const std::string& path, const Problem& problem)
{
    if (problem.empty()) {
        outcome.gave = true;
    } else if (variable != nullptr) {
        outcome.named.push_back(std::string(variable) + " names " + path + ", which " + problem);
    } else {
        outcome.other.push_back(path + " " + problem);
    }
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (const std::string& part : parts) {
        text += text.empty() ? "" : separator;
        text += part;
    }
    return text;
}

std::string nonEmptyVariable(const char* name)
{
    return environmentVariable(name).value_or("");
}

}  // namespace

TrustFiles namedTrustFiles()
{
    return {nonEmptyVariable("SSL_CERT_FILE"), nonEmptyVariable("SSL_CERT_DIR")};
}

bool loadTrustFiles(SSL_CTX* context, const TrustFiles& named, const TrustFiles& defaults, std::string& rejection)
{
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    Outcome outcome;
    const bool bundleNamed = !named.bundle.empty();
    const std::string& bundle = bundleNamed ? named.bundle : defaults.bundle;
    if (!bundle.empty()) {
        judged(outcome, bundleNamed ? "SSL_CERT_FILE" : nullptr, bundle, loadBundle(store, bundle));
    }
    const bool directoriesNamed = !named.directories.empty();
    const std::string& directories = directoriesNamed ? named.directories : defaults.directories;
    X509_LOOKUP* lookup = nullptr;
    for (const std::string& directory : splitDirectories(directories)) {
        const Problem problem = judgeDirectory(directory);
        judged(outcome, directoriesNamed ? "SSL_CERT_DIR" : nullptr, directory, problem);
        if (!problem.empty()) {
            continue;
        }
        if (lookup == nullptr) {
            lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        }
        if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, directory.c_str(), X509_FILETYPE_PEM) != 1) {
            rejection = "cannot use the trusted CA certificates in " + directory + ": out of memory";
            return false;
        }
    }
    if (!outcome.named.empty()) {
        rejection = joined(outcome.named, "; ");
        return false;
    }
    if (!outcome.gave) {
        const std::string places = outcome.other.empty() ? "" : " (" + joined(outcome.other, ", ") + ")";
        rejection = "no trusted CA certificates found" + places + ": " + trustVariablesHint;
        return false;
    }
    return true;
}
