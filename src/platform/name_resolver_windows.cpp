#include "name_resolver.hpp"

#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "name_resolver_getaddrinfo.inc"
