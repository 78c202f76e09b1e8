#include <curl/curl.h>
#include <gtest/gtest.h>

#include <clocale>

// The same start-up as the tool's own main, once for every test: curl reads
// non-ASCII host names only under a UTF-8 character type.
int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
