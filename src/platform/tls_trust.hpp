#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <string>

// The trust store that servers and https proxies alike are verified against.

// The client options that choose it, set once on the handle.
void selectTrustStore(CURL* easy);

// Called for every new TLS context before its handshake; false when the
// store cannot be read. Where the system judges the certificate itself, the
// reason for a rejection is written to `rejection` during the handshake.
bool loadTrustStore(SSL_CTX* context, std::string& rejection);
