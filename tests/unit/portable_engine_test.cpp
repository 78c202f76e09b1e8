#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>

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

}  // namespace
