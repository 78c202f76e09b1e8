#pragma once

#include <string>
#include <vector>

// The order in which TLS cipher suites are offered. The set is OpenSSL's
// default; only the order changes, so that the server, which usually honours
// the client's preference among suites it shares, picks the one this CPU
// decrypts fastest.

struct CipherLists {
    std::string tls12;  // OpenSSL cipher string for TLS 1.2 and below
    std::string tls13;  // TLS 1.3 cipher suites
};

// Whether the CPU has AES and carry-less multiply instructions, which make
// AES-GCM faster than ChaCha20-Poly1305: AES-NI and PCLMULQDQ on x86, the AES
// and PMULL instructions of the ARMv8 Cryptography Extensions on ARM.
bool cpuHasAesGcmInstructions();

// The same judged from the hardware capability bits a 64-bit ARM Linux kernel
// reports (getauxval(AT_HWCAP)): both AES and PMULL are needed.
bool armHwcapHasAesGcm(unsigned long hwcap);

// The same from the second set of bits a 32-bit ARM Linux kernel reports
// (getauxval(AT_HWCAP2)), where an ARMv8 core shows these instructions.
bool arm32Hwcap2HasAesGcm(unsigned long hwcap2);

// Moves the preferred suites to the front, in their own order, and keeps the
// rest as they were. Names not in `suites` are not added.
std::vector<std::string> preferredOrder(std::vector<std::string> suites, bool aesGcmInstructions);

// OpenSSL's default client suites, reordered for this CPU.
CipherLists cipherLists(bool aesGcmInstructions);
