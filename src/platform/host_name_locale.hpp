#pragma once

// Makes the C library read text the way the HTTP client hands non-ASCII host
// names to IDNA: once, at start-up, before the client is used.
void prepareHostNameConversion();
