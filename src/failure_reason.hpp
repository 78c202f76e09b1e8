#pragma once

#include "time_limits.hpp"

#include <cstdint>
#include <string>
#include <string_view>

struct Address;
struct AddressFault;
struct ProxyDecision;

// The texts that follow "Error reading Web resource: " when a request got no
// response, where the library's own text would not tell a user what to do.

// Where one request went: what a reason for its failure names.
struct RequestRoute {
    std::string host;              // as the request names it: ASCII form, IPv6 in brackets
    std::string port;              // the scheme's default when the address names none
    std::string proxy;             // the proxy without user information; empty when direct
    std::string proxyVariable;     // the environment variable that named the proxy
    std::string proxyUrl;          // the proxy as curl was given it, user information and all: never shown
    bool proxyOverTls = false;     // an https proxy: the first TLS handshake is the proxy's
    bool proxyReadsPlain = false;  // an http proxy: the request, or CONNECT, reaches it without TLS
};

RequestRoute requestRoute(const Address& address, const ProxyDecision& proxy);

// `written`, an address or what was meant for one, as a message may quote
// it: without anything that may be user information.
std::string addressForMessage(std::string_view written);

// What is wrong with `given`, the address asked for. An address that is
// empty or lacks http:// or https:// in front is told how to mend it, with
// what was given quoted.
std::string invalidAddressReason(const AddressFault& fault, std::string_view given);

// What is wrong with the address a redirect's `location` names.
std::string invalidRedirectReason(const AddressFault& fault, std::string_view location);

// -size named a size for which there is no built-in test file.
std::string noTestFileReason(std::int64_t size);

// A connection's set-up or TLS handshake ran past its limit. `atProxy`: the
// step that stalled was the proxy's (its connection, its handshake, its
// answer to CONNECT), so the origin is not named.
std::string timedOutReason(TimeLimits::Limit limit, bool atProxy, const RequestRoute& route);

// No connection to the proxy could be made; `connectError` is the library's
// text for it, kept after the tool's words.
std::string proxyConnectFailedReason(std::string_view connectError);

// A TLS handshake whose peer answered with bytes that are no TLS record,
// most likely a plain HTTP server or proxy; `tlsError` is the library's text
// for it, kept beside the advice. `proxyAnswered`: the peer was the proxy.
std::string answeredWithoutTlsReason(std::string_view tlsError, bool proxyAnswered, const RequestRoute& route);

// A request sent without TLS that got not one byte of reply before its
// peer closed or reset the connection: most likely a TLS server or proxy,
// for a TLS server drops a plain request without a word. `plainRequest`: the
// request itself went out without TLS (an http:// address, no https proxy).
// `proxyAnswered`: a proxy answered, so the peer was beyond it. Empty when
// the peer was reached over TLS; else the advice, with `libraryText`, the
// library's text, beside it.
std::string droppedWithoutReplyReason(std::string_view libraryText, bool plainRequest, bool proxyAnswered,
                                      const RequestRoute& route);

// `error` as it stands for a direct request; through a proxy, followed by the
// proxy and the variable it came from, so that a failing proxy is recognised,
// and with the proxy as curl was given it shown without user information
// wherever `error`, a text of curl's, quotes it.
std::string withProxyNamed(std::string_view error, const RequestRoute& route);

// The set-up time ran out while the name of the host (or of the proxy, with
// `atProxy`) was still being resolved.
std::string resolutionTimedOutReason(bool atProxy, const RequestRoute& route);

// No address of the host, or of the proxy with `atProxy`, was found.
std::string nameUnknownReason(bool atProxy, std::string_view host);

// Every address of `host` refused the connection or could not be reached;
// `libraryText` is curl's text for a connection that failed, kept after the
// place and the time taken, as curl itself words it.
std::string connectFailedReason(std::string_view host, std::string_view port, std::int64_t elapsedMs,
                                std::string_view libraryText);
