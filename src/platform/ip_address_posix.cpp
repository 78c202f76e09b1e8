/*
 * Only a result of 1 from inet_pton means a valid address; 0 and -1 both give false.
 */
#include "ip_address.hpp"

#include <arpa/inet.h>

bool ipAddressFromText(IpFamily family, const std::string& text, std::array<unsigned char, 16>& bytes)
{
    return inet_pton(family == IpFamily::V4 ? AF_INET : AF_INET6, text.c_str(), bytes.data()) == 1;
}
