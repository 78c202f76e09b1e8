#include "name_resolver.hpp"

#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "name_resolver_getaddrinfo.inc"
