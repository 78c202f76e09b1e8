#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>

// A static build for any Linux carries its HTTP client inside: what curl
// reports of itself is what every machine the binary runs on gets. Built
// only into that build's unit tests.

namespace {

TEST(PortableEngine, CurlHasWhatTheToolNeedsAndNothingItDoesNot)
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version_num, static_cast<unsigned>(LIBCURL_VERSION_NUM));
    EXPECT_EQ(std::string(info->ssl_version), std::string("OpenSSL/") + OPENSSL_VERSION_STR);
    EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0);
    EXPECT_NE(info->features & CURL_VERSION_IDN, 0);
    EXPECT_NE(info->libidn, nullptr);
    // Names resolve through c-ares, never the C library's NSS.
    EXPECT_NE(info->features & CURL_VERSION_ASYNCHDNS, 0);
    EXPECT_NE(info->ares, nullptr);
    // The tool decodes gzip itself.
    EXPECT_EQ(info->libz_version, nullptr);
}

// A 32-bit build (armhf) keeps time and file offsets in 64 bits, the tool
// and its libraries alike: a time past January 2038 crosses curl's and
// OpenSSL's interfaces whole.
TEST(PortableEngine, TimeAndFileOffsetsAreSixtyFourBitsAcrossTheLibraries)
{
    EXPECT_EQ(sizeof(time_t), 8u);
    EXPECT_EQ(sizeof(off_t), 8u);
    const time_t in2040 = 2208988800;  // 2040-01-01 00:00:00 UTC
    EXPECT_EQ(curl_getdate("Sun, 01 Jan 2040 00:00:00 GMT", nullptr), in2040);
    const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(ASN1_TIME_set(nullptr, in2040), ASN1_TIME_free);
    ASSERT_NE(time, nullptr);
    std::tm fields{};
    ASSERT_EQ(ASN1_TIME_to_tm(time.get(), &fields), 1);
    EXPECT_EQ(fields.tm_year + 1900, 2040);
    // Later than now, by OpenSSL's clock.
    EXPECT_EQ(X509_cmp_current_time(time.get()), 1);
}

}  // namespace
