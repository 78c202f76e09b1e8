#pragma once

#include <openssl/ssl.h>

#include <string>

// The trust store read from files, as OpenSSL keeps it on a Linux system: a
// bundle of PEM certificates, and directories of certificates filed under
// their subject's hash (a list separated by colons, as OpenSSL takes it).
// An empty member names nothing.
struct TrustFiles {
    std::string bundle;
    std::string directories;
};

// What SSL_CERT_FILE and SSL_CERT_DIR name. An empty variable names nothing,
// as an unset one does.
TrustFiles namedTrustFiles();

// Loads into the context what `named` names, and each part of `defaults`
// where `named` leaves that part empty. Every place a variable names must
// give certificates; of the defaults, one that gives none is passed over as
// long as the other gives some. Otherwise false, with a reason in
// `rejection` that names each place and what is wrong with it.
bool loadTrustFiles(SSL_CTX* context, const TrustFiles& named, const TrustFiles& defaults, std::string& rejection);

// The hint every failure to find trusted certificates ends with.
extern const char* const trustVariablesHint;
