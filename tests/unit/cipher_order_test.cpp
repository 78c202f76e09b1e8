#include "cipher_order.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace {

using Names = std::vector<std::string>;

Names split(const std::string& list)
{
    Names out;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ':');) {
        out.push_back(name);
    }
    return out;
}

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CipherOrder, MovesOnlyThePreferredSuitesToTheFront)
{
    const Names stock = {"TLS_AES_256_GCM_SHA384",      "TLS_CHACHA20_POLY1305_SHA256",
                         "TLS_AES_128_GCM_SHA256",      "ECDHE-ECDSA-AES256-GCM-SHA384",
                         "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305",
                         "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES128-GCM-SHA256",
                         "ECDHE-RSA-AES128-GCM-SHA256", "AES128-SHA"};
    struct Case {
        const char* name;
        Names in;
        bool aes;
        Names out;
    } cases[] = {
        {"with AES instructions",
         stock,
         true,
         {"TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
          "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
          "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305", "AES128-SHA"}},
        {"without",
         stock,
         false,
         {"TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
          "TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
          "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256", "AES128-SHA"}},
        {"absent suites are not added",
         {"AES128-SHA", "ECDHE-RSA-AES128-GCM-SHA256"},
         true,
         {"ECDHE-RSA-AES128-GCM-SHA256", "AES128-SHA"}},
        {"nothing to move", {"AES128-SHA", "AES256-SHA"}, false, {"AES128-SHA", "AES256-SHA"}},
        {"empty", {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(preferredOrder(c.in, c.aes), c.out);
    }
}

// Whatever this OpenSSL's defaults are, the lists handed to curl must offer
// exactly that set, and OpenSSL must accept them as written.
TEST(CipherOrder, OffersOpenSslsDefaultSetInTheNewOrder)
{
    for (bool aes : {true, false}) {
        SCOPED_TRACE(aes);
        const CipherLists lists = cipherLists(aes);
        const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> stock(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ours(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        ASSERT_TRUE(stock && ours);
        ASSERT_EQ(SSL_CTX_set_cipher_list(ours.get(), lists.tls12.c_str()), 1);
        ASSERT_EQ(SSL_CTX_set_ciphersuites(ours.get(), lists.tls13.c_str()), 1);
        auto names = [](SSL_CTX* context) {
            Names out;
            STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
            for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
                out.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
            }
            return out;
        };
        const Names offered = names(ours.get());
        EXPECT_EQ(sorted(offered), sorted(names(stock.get())));
        ASSERT_FALSE(offered.empty());
        EXPECT_EQ(offered.front(), aes ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256");
        EXPECT_EQ(split(lists.tls12).front(), aes ? "ECDHE-ECDSA-AES128-GCM-SHA256" : "ECDHE-ECDSA-CHACHA20-POLY1305");
    }
}

// A 64-bit ARM core counts as fast at AES-GCM only with both the AES and the
// PMULL instructions; either alone leaves GHASH or AES in software.
TEST(CipherOrder, ArmHardwareCapabilities)
{
    constexpr unsigned long fp = 1UL << 0, asimd = 1UL << 1, aes = 1UL << 3, pmull = 1UL << 4, sha2 = 1UL << 6;
    const struct {
        unsigned long hwcap;
        bool fast;
    } cases[] = {
        {0, false},
        {fp | asimd, false},
        {aes | fp | asimd, false},
        {pmull | sha2, false},
        {aes | pmull, true},
        {fp | asimd | aes | pmull | sha2 | (~0UL << 7), true},
        {~(aes | pmull), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hwcap);
        EXPECT_EQ(armHwcapHasAesGcm(c.hwcap), c.fast);
    }
}

// A 32-bit ARM system reports the same two instructions in its second set of
// bits, beside SHA-1, SHA-2 and CRC32.
TEST(CipherOrder, Arm32HardwareCapabilities)
{
    constexpr unsigned long aes = 1UL << 0, pmull = 1UL << 1, sha1 = 1UL << 2, sha2 = 1UL << 3, crc32 = 1UL << 4;
    const struct {
        unsigned long hwcap2;
        bool fast;
    } cases[] = {
        {0, false},
        {aes, false},
        {pmull | sha1 | sha2, false},
        {aes | pmull, true},
        {aes | pmull | sha1 | sha2 | crc32, true},
        {~(aes | pmull), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hwcap2);
        EXPECT_EQ(arm32Hwcap2HasAesGcm(c.hwcap2), c.fast);
    }
}

}  // namespace
