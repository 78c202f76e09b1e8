#include "host_name_locale.hpp"

void prepareHostNameConversion()
{
    // The static build's curl hands host names to libidn2 as UTF-8 whatever
    // the locale, and the locale is left alone: its files on the host belong
    // to another C library, whose format a static one need not read right.
}
