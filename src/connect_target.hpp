#pragma once

#include <string>

struct Address;
struct ProxyDecision;

// Where the tool's own connection of one request goes: the origin, or the
// proxy when one is used (the proxy's exchanges stay curl's).
struct ConnectTarget {
    std::string host;  // ASCII (IDNA) form, as written; IPv6 without brackets or zone
    std::string port;  // always named
    std::string zone;  // of a scoped IPv6 address; empty otherwise
    bool numeric = false;
    bool proxy = false;

    // The name as curl keys its resolved hosts ("host:port"), for pinning the
    // address the tool connected to; empty for a numeric host, which curl
    // never resolves.
    std::string pinnedName() const;
};

ConnectTarget connectTarget(const Address& address, const ProxyDecision& proxy);
