#pragma once

#include <array>
#include <string>

enum class IpFamily { V4, V6 };

// Whether `text` is an address of `family` in its standard notation (dotted
// decimal, or IPv6), as the system's inet_pton reads it. Its bytes, 4 or 16
// in network order, go to the front of `bytes`.
bool ipAddressFromText(IpFamily family, const std::string& text, std::array<unsigned char, 16>& bytes);
