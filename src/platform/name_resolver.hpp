#pragma once

#include "socket_address.hpp"

#include <string>
#include <vector>

// The addresses of `host` (a name or a numeric address, IPv6 without
// brackets) for TCP to `port`, in the order the system's resolver gives
// them; empty when the name does not resolve. Blocks for as long as the
// resolver takes: it runs on a thread of its own.
std::vector<SocketAddress> resolveName(const std::string& host, const std::string& port);
