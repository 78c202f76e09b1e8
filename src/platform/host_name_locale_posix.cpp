#include "host_name_locale.hpp"

#include <clocale>

void prepareHostNameConversion()
{
    // curl takes non-ASCII host names only under a UTF-8 character type.
    std::setlocale(LC_CTYPE, "C.UTF-8");
}
