// The chain parameters' retrieval time-out lies among the extra fields;
// curl.h may bring in wincrypt.h, so this comes before any header.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS

#include "tls_trust.hpp"

#include "wide_text.hpp"
#include "windows_headers.hpp"

#include <wincrypt.h>

#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

// Windows' chain engine judges every certificate a server or an https proxy
// presents, as Windows' own clients have it judged: it completes the root
// list from Windows Update, honours enterprise roots and group policy, and
// fetches missing intermediates. OpenSSL still speaks TLS; only the
// verification of the chain is handed over.
//
// Revocation: every certificate but the root is checked, with all network
// look-ups of a chain sharing a few seconds, within the handshake's own
// limit. A certificate known to be revoked is refused; one whose status
// cannot be learnt in that time (no CRL or OCSP address, the server
// unreachable, offline) is accepted, as browsers on Windows do.

namespace {

constexpr DWORD revocationRetrievalMs = 3000;

struct Finding {
    const char* text;  // nullptr when the certificate is accepted
    int openSslError;  // what OpenSSL tells the peer in its alert
};
constexpr Finding accepted{nullptr, X509_V_OK};
constexpr Finding untrustedRoot{"untrusted root (the chain ends in no root certificate Windows trusts)",
                                X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY};
constexpr Finding expired{"expired or not yet valid", X509_V_ERR_CERT_HAS_EXPIRED};
constexpr Finding nameMismatch{"name mismatch: the certificate is not for", X509_V_ERR_HOSTNAME_MISMATCH};
constexpr Finding unreadable{"a certificate Windows cannot read", X509_V_ERR_UNSPECIFIED};
constexpr Finding unbuilt{"no chain could be built", X509_V_ERR_UNSPECIFIED};
constexpr Finding otherPolicyError{"refused by the SSL policy", X509_V_ERR_APPLICATION_VERIFICATION};

// Bits of the chain's trust status that refuse a certificate on their own,
// checked before the SSL policy because not every policy reports them
// (Wine's, for one, has left out partial chains and revocation). A revocation
// status that is unknown or offline is not among them.
struct TrustProblem {
    DWORD bits;
    Finding finding;
};
constexpr std::array<TrustProblem, 7> trustProblems{{
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, {"invalid signature", X509_V_ERR_CERT_SIGNATURE_FAILURE}},
    {CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, untrustedRoot},
    {CERT_TRUST_IS_EXPLICIT_DISTRUST, {"distrusted (on Windows' disallowed list)", X509_V_ERR_CERT_REJECTED}},
    {CERT_TRUST_IS_REVOKED, {"revoked", X509_V_ERR_CERT_REVOKED}},
    {CERT_TRUST_IS_NOT_TIME_VALID, expired},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, {"not valid for server authentication", X509_V_ERR_INVALID_PURPOSE}},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, {"issued by a certificate that is no CA", X509_V_ERR_INVALID_CA}},
}};

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
struct CertificateFreer {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
struct ChainFreer {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// The certificate as Windows holds it, added to `store`.
Certificate addToStore(HCERTSTORE store, X509* certificate)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return nullptr;
    }
    const CERT_CONTEXT* added = nullptr;
    CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(length), CERT_STORE_ADD_ALWAYS,
                                     &added);
    OPENSSL_free(der);
    return Certificate(added);
}

// The chain the peer sent, from its leaf to the trust anchor Windows chooses.
Chain buildChain(X509_STORE_CTX* store)
{
    // The peer's certificates are where the engine looks for intermediates
    // first; the leaf comes first among them.
    Store sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    X509* leafX509 = X509_STORE_CTX_get0_cert(store);
    if (!sent || leafX509 == nullptr) {
        return nullptr;
    }
    Certificate leaf = addToStore(sent.get(), leafX509);
    if (!leaf) {
        return nullptr;
    }
    if (STACK_OF(X509)* chainSent = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(chainSent); ++i) {
            X509* certificate = sk_X509_value(chainSent, i);
            if (X509_cmp(certificate, leafX509) != 0) {
                addToStore(sent.get(), certificate);
            }
        }
    }

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA parameters{};
    // The size of the fields used: older systems, and Wine, know no later ones.
    parameters.cbSize = offsetof(CERT_CHAIN_PARA, pftCacheResync);
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    parameters.dwUrlRetrievalTimeout = revocationRetrievalMs;
    const DWORD flags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &parameters, flags, nullptr, &built)) {
        return nullptr;
    }
    return Chain(built);
}

// What Windows finds; `host` receives the name the certificate was checked for.
Finding judge(X509_STORE_CTX* store, std::wstring& host)
{
    Chain chain = buildChain(store);
    if (!chain) {
        return X509_STORE_CTX_get0_cert(store) == nullptr ? unreadable : unbuilt;
    }
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    for (const TrustProblem& problem : trustProblems) {
        if ((status & problem.bits) != 0) {
            return problem.finding;
        }
    }

    // The name curl sent as SNI is the host the certificate must be for. An
    // IP-address host has none: Windows then judges the chain alone, and
    // curl checks the address against the certificate's IP-address entries.
    if (const SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()))) {
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
            host = wideFromUtf8(name);
        }
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
    server.cbSize = sizeof server;
    server.dwAuthType = AUTHTYPE_SERVER;
    // Revocation was judged above from the chain's own status.
    constexpr DWORD ignoreRevocation = 0x80;  // SECURITY_FLAG_IGNORE_REVOCATION
    server.fdwChecks = ignoreRevocation;
    server.pwszServerName = host.empty() ? nullptr : host.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &server;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
        return otherPolicyError;
    }
    switch (static_cast<HRESULT>(verdict.dwError)) {
    case S_OK:
        return accepted;
    case CERT_E_CN_NO_MATCH:
        return nameMismatch;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
        return untrustedRoot;
    case CERT_E_EXPIRED:
        return expired;
    default:
        return otherPolicyError;
    }
}

// OpenSSL's certificate-verify callback: judges the chain the peer sent in
// place of OpenSSL's own verification.
int verifyWithWindows(X509_STORE_CTX* store, void* rejection) noexcept
{
    try {
        std::wstring host;
        const Finding finding = judge(store, host);
        X509_STORE_CTX_set_error(store, finding.openSslError);
        if (finding.text == nullptr) {
            return 1;
        }
        std::string text = std::string("certificate rejected by Windows: ") + finding.text;
        if (finding.openSslError == nameMismatch.openSslError) {
            // Appended in two steps: " " + a temporary trips a false
            // -Wrestrict in GCC 12's string concatenation.
            text += ' ';
            text += utf8FromWide(host);
        }
        *static_cast<std::string*>(rejection) = std::move(text);
    } catch (...) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_OUT_OF_MEM);
    }
    return 0;
}

}  // namespace

void selectTrustStore(CURL* easy)
{
    // No file is ever read: OpenSSL's default places (and SSL_CERT_FILE)
    // would be paths on Windows that any user could plant. Windows judges
    // the certificates instead (loadTrustStore).
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
}

bool loadTrustStore(SSL_CTX* context, std::string& rejection)
{
    SSL_CTX_set_cert_verify_callback(context, verifyWithWindows, &rejection);
    return true;
}
