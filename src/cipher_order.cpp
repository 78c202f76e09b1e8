#include "cipher_order.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

#if (defined(__aarch64__) || defined(__arm__)) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace {

// With AES-NI, AES-128-GCM decrypts about a third faster than AES-256-GCM and
// far faster than ChaCha20-Poly1305; without it ChaCha20 wins.
const char* const aesFirst[] = {"TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
                                "ECDHE-RSA-AES128-GCM-SHA256"};
const char* const chachaFirst[] = {"TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
                                   "ECDHE-RSA-CHACHA20-POLY1305"};

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ':';
        }
        out += name;
    }
    return out;
}

}  // namespace

bool armHwcapHasAesGcm(unsigned long hwcap)
{
    // HWCAP_AES and HWCAP_PMULL of the arm64 kernel ABI, spelled out so the
    // rule compiles (and is tested) on every machine.
    constexpr unsigned long aes = 1UL << 3;
    constexpr unsigned long pmull = 1UL << 4;
    return (hwcap & (aes | pmull)) == (aes | pmull);
}

bool arm32Hwcap2HasAesGcm(unsigned long hwcap2)
{
    // HWCAP2_AES and HWCAP2_PMULL of the 32-bit ARM kernel ABI: an ARMv8 core
    // running a 32-bit system has the same instructions, and OpenSSL's
    // 32-bit ARM code uses them.
    constexpr unsigned long aes = 1UL << 0;
    constexpr unsigned long pmull = 1UL << 1;
    return (hwcap2 & (aes | pmull)) == (aes | pmull);
}

bool cpuHasAesGcmInstructions()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
    // Most 64-bit ARM server and desktop cores have these instructions; some
    // small boards' cores lack them, and there ChaCha20 stays ahead.
    return armHwcapHasAesGcm(getauxval(AT_HWCAP));
#elif defined(__arm__) && defined(__linux__)
    return arm32Hwcap2HasAesGcm(getauxval(AT_HWCAP2));
#else
    return false;
#endif
}

std::vector<std::string> preferredOrder(std::vector<std::string> suites, bool aesGcmInstructions)
{
    const auto& preferred = aesGcmInstructions ? aesFirst : chachaFirst;
    auto front = suites.begin();
    for (const char* name : preferred) {
        const auto found = std::find(front, suites.end(), name);
        if (found != suites.end()) {
            std::rotate(front, found, found + 1);
            ++front;
        }
    }
    return suites;
}

CipherLists cipherLists(bool aesGcmInstructions)
{
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) {
        return {};
    }
    std::vector<std::string> tls12;
    std::vector<std::string> tls13;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        // TLS 1.3 suites are the 0x13 block of the registry, set apart by OpenSSL.
        const bool tls13Suite = (SSL_CIPHER_get_protocol_id(cipher) >> 8) == 0x13;
        (tls13Suite ? tls13 : tls12).emplace_back(SSL_CIPHER_get_name(cipher));
    }
    return {joined(preferredOrder(std::move(tls12), aesGcmInstructions)),
            joined(preferredOrder(std::move(tls13), aesGcmInstructions))};
}
