#include "transfer.hpp"

#include "address.hpp"
#include "ascii_text.hpp"
#include "cipher_order.hpp"
#include "gzip_counter.hpp"
#include "proxy_choice.hpp"
#include "quote.hpp"
#include "status_text.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <array>
#include <charconv>
#include <chrono>
#include <map>

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

constexpr int maxRequests = 10;
constexpr std::chrono::seconds setUpLimit{30};  // name resolution and TCP
constexpr std::chrono::seconds tlsHandshakeLimit{10};
// curl's own connect time-out spans resolution, TCP and TLS together; the two
// limits above are enforced apart in onProgress, and this is only a backstop.
constexpr long connectBackstopMs = 40000;
constexpr std::int64_t maxRedirectDrain = 2048;
constexpr std::string_view userAgent = "speed/" SPEED_VERSION;

enum class Stage { AwaitingHead, Draining, Reading };

bool isRedirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

HeaderList makeList(std::initializer_list<std::string> lines)
{
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
        if (line.empty()) {
            continue;
        }
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    return HeaderList(list);
}

}  // namespace

struct Transfer::State {
    EasyHandle easy{curl_easy_init()};
    MultiHandle multi{curl_multi_init()};
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};

    std::optional<ProxyEnvironment> proxyEnvironment;  // read at the first request

    // The request of the current hop. curl keeps pointers to the lists.
    HeaderList http1Headers;
    HeaderList http2Headers;
    HeaderList proxyHeaders;
    std::string requestTarget;

    // The response of the current hop, as the header callback sees it.
    Stage stage = Stage::AwaitingHead;
    int code = 0;
    std::string statusText;
    bool headComplete = false;
    std::optional<std::string> location;
    std::optional<std::string> contentEncoding;
    std::int64_t contentLength = -1;
    std::string callbackError;

    // Set-up of the current request, for its two time limits: when it began,
    // whether it went out, and the TLS handshake of a new connection.
    std::chrono::steady_clock::time_point requestStart;
    bool requestSent = false;  // the connection was ready and the request went out
    std::optional<std::chrono::steady_clock::time_point> handshakeStart;
    bool handshakeDone = false;
    // ALPN's answer in the handshake that finished last, until a request
    // claims it; then per connection, by its local address.
    std::optional<bool> handshakeChoseHttp2;
    std::map<std::string, bool> http2Connections;

    bool done = false;
    CURLcode result = CURLE_OK;
    bool attached = false;

    std::int64_t drained = 0;
    std::int64_t rawBytes = 0;
    std::optional<GzipCounter> gzip;

    void resetResponse()
    {
        code = 0;
        statusText.clear();
        headComplete = false;
        location.reset();
        contentEncoding.reset();
        contentLength = -1;
    }
};

namespace {

using State = Transfer::State;

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept
{
    auto& state = *static_cast<State*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (state.headComplete) {
        return length;  // chunked trailers: not part of the response head
    }
    try {
        if (line.starts_with("HTTP/")) {
            state.resetResponse();
            if (line.starts_with("HTTP/2") || line.starts_with("HTTP/3")) {
                // curl writes "HTTP/2 200 " for the :status field alone.
                long code = 0;
                curl_easy_getinfo(state.easy.get(), CURLINFO_RESPONSE_CODE, &code);
                const auto status = http2Status(static_cast<int>(code));
                state.code = status.code;
                state.statusText = status.text;
            } else {
                auto status = parseStatusLine(line);
                if (!status) {
                    // Quoted, so a hostile line cannot put control bytes on the terminal.
                    state.callbackError = "malformed HTTP status line " + quote(trimmed(line));
                    return 0;
                }
                state.code = status->code;
                state.statusText = std::move(status->text);
            }
            return length;
        }
        if (trimmed(line).empty()) {
            // 1xx blocks are interim; the head that counts comes after them.
            if (state.code >= 200 || state.code == 101) {
                state.headComplete = true;
            }
            return length;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return length;
        }
        const auto name = trimmed(line.substr(0, colon));
        const auto value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Location") && !state.location) {
            // An empty Location leaves nowhere to go: the redirect is final.
            if (!value.empty()) {
                state.location = std::string(value);
            }
        } else if (equalsIgnoringCase(name, "Content-Encoding") && !state.contentEncoding) {
            state.contentEncoding = std::string(value);
        } else if (equalsIgnoringCase(name, "Content-Length") && state.contentLength < 0) {
            std::int64_t declared = -1;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), declared);
            if (error == std::errc{} && end == value.data() + value.size()) {
                state.contentLength = declared;
            }
        }
        return length;
    } catch (...) {
        state.callbackError = "out of memory";
        return 0;
    }
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept
{
    auto& state = *static_cast<State*>(user);
    const size_t length = size * count;
    switch (state.stage) {
    case Stage::AwaitingHead:
        // Body bytes mean curl has closed the head, even where it did not
        // pass us the blank line (a bare CR ends a head for curl). Hold the
        // body back until the caller has taken its reading.
        state.headComplete = true;
        return CURL_WRITEFUNC_PAUSE;
    case Stage::Draining:
        state.drained += static_cast<std::int64_t>(length);
        return state.drained > maxRedirectDrain ? 0 : length;
    case Stage::Reading:
        if (state.gzip) {
            return state.gzip->feed(data, length) ? length : 0;
        }
        state.rawBytes += static_cast<std::int64_t>(length);
        return length;
    }
    return 0;
}

int stateIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void onTlsInfo(const SSL* ssl, int where, int) noexcept
{
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) {
        return;
    }
    auto* state = static_cast<State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), stateIndex()));
    if (state == nullptr) {
        return;
    }
    state->handshakeDone = true;
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    state->handshakeChoseHttp2 = std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

// curl makes a fresh context for every TLS connection, just before its handshake.
CURLcode onSslContext(CURL*, void* sslContext, void* user) noexcept
{
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto& state = *static_cast<State*>(user);
    // The system trust store as OpenSSL knows it, so SSL_CERT_FILE and
    // SSL_CERT_DIR are honoured; curl's own CA bundle settings are off.
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_ex_data(context, stateIndex(), &state);
    SSL_CTX_set_info_callback(context, onTlsInfo);
    state.handshakeStart = std::chrono::steady_clock::now();
    state.handshakeDone = false;
    return CURLE_OK;
}

// curl has one time-out for connection and handshake together; the handshake
// gets its own limit here.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    auto& state = *static_cast<State*>(user);
    if (state.requestSent) {
        return 0;  // no limit on waiting for the response or reading the body
    }
    const auto now = std::chrono::steady_clock::now();
    if (state.handshakeStart) {
        if (!state.handshakeDone && now - *state.handshakeStart > tlsHandshakeLimit) {
            state.callbackError = "TLS handshake timeout";
            return 1;
        }
    } else if (now - state.requestStart > setUpLimit) {
        state.callbackError = "connection timed out";
        return 1;
    }
    return 0;
}

int onRequestReady(void* user, char*, char* localIp, int, int localPort) noexcept
{
    auto& state = *static_cast<State*>(user);
    state.requestSent = true;
    // The connection is up, so ALPN has spoken, and HTTP/2 wants its own
    // header order. curl does not tell the version at this point: a new
    // connection's handshake has just finished, and a reused one is known
    // by its local address.
    bool http2 = false;
    try {
        const std::string connection = std::string(localIp ? localIp : "") + " " + std::to_string(localPort);
        if (state.handshakeChoseHttp2) {
            state.http2Connections[connection] = *state.handshakeChoseHttp2;
            state.handshakeChoseHttp2.reset();
        }
        const auto found = state.http2Connections.find(connection);
        http2 = found != state.http2Connections.end() && found->second;
    } catch (...) {
        // Falls back to the HTTP/1.1 order, which HTTP/2 accepts too.
    }
    curl_easy_setopt(state.easy.get(), CURLOPT_HTTPHEADER, http2 ? state.http2Headers.get() : state.http1Headers.get());
    return CURL_PREREQFUNC_OK;
}

// Settings that hold for every request of the process.
void configureClient(State& state)
{
    CURL* easy = state.easy.get();

    // Connection
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_multi_setopt(state.multi.get(), CURLMOPT_MAXCONNECTS, 100L);

    // TLS
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    // Same suites as OpenSSL's default, the fastest for this CPU first; curl copies the strings.
    // Empty lists (OpenSSL could not say) leave curl's defaults in place.
    const CipherLists ciphers = cipherLists(cpuHasAesGcmInstructions());
    const char* tls12 = ciphers.tls12.empty() ? nullptr : ciphers.tls12.c_str();
    const char* tls13 = ciphers.tls13.empty() ? nullptr : ciphers.tls13.c_str();
    curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, tls12);
    curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS, tls13);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_CIPHER_LIST, tls12);
    curl_easy_setopt(easy, CURLOPT_PROXY_TLS13_CIPHERS, tls13);
    // Serves https proxies too: curl calls it for every TLS connection.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state);

    // HTTP
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by open()
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // gzip is decoded by GzipCounter
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    // Measured on loopback (bench/run.sh, 6 GiB over plain http): 4 KiB reads
    // cost 9.6 CPU seconds, 16 KiB 2.7, 64 KiB 2.0, 256 KiB 1.8. The larger
    // buffer keeps the tool far from being the bottleneck at a fixed 256 KiB.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);

    // Proxy: chosen per request by proxy_choice, never by curl from the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Callbacks
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state.errorBuffer.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &state);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);
}

// Settings of one request (the first, or one redirect hop).
bool configureRequest(State& state, const Address& address, const std::optional<std::string>& referer,
                      std::string& error)
{
    CURL* easy = state.easy.get();
    if (!state.proxyEnvironment) {
        state.proxyEnvironment = ProxyEnvironment::fromProcess();
    }
    const ProxyDecision proxy = chooseProxy(*state.proxyEnvironment, address.connectUrl);
    if (proxy.route == ProxyDecision::Route::Refused) {
        error = proxy.reason;
        return false;
    }
    const bool viaProxy = proxy.route == ProxyDecision::Route::Proxy;

    // Our own header lines, in our order; an empty "Accept:" drops curl's own,
    // and "Proxy-Connection:" the one curl adds for requests through a proxy.
    const std::string host = "Host: " + hostHeader(address);
    const std::string agent = "User-Agent: " + std::string(userAgent);
    const std::string authorization =
        address.user ? "Authorization: Basic " + base64(*address.user + ":" + address.password.value_or("")) : "";
    const std::string refererLine = referer ? "Referer: " + *referer : "";
    const std::string encoding = "Accept-Encoding: gzip";
    state.http1Headers =
        makeList({host, agent, authorization, refererLine, encoding, "Accept:", "Proxy-Connection:"});
    state.http2Headers = makeList({host, authorization, refererLine, encoding, agent, "Accept:"});
    // A CONNECT names the host with its port, the default one included.
    const std::string tunnelHost =
        "Host: " + address.host + ":" + (address.port.empty() ? (address.scheme == "https" ? "443" : "80") : address.port);
    state.proxyHeaders = makeList({tunnelHost, agent, "Proxy-Connection:"});
    if (!state.http1Headers || !state.http2Headers || !state.proxyHeaders) {
        error = "out of memory";
        return false;
    }

    // Plain http through an http(s) proxy is asked for in absolute form; a
    // SOCKS proxy only relays the connection, and https always tunnels.
    const bool httpProxy = viaProxy && !proxy.proxyUrl.starts_with("socks");
    state.requestTarget = httpProxy && address.scheme == "http" ? absoluteTarget(address) : originTarget(address);

    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectBackstopMs);
    curl_easy_setopt(easy, CURLOPT_URL, address.connectUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, state.requestTarget.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state.http1Headers.get());
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    // Without a tunnel curl would add the proxy list to the request itself.
    const bool tunnel = httpProxy && address.scheme == "https";
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, tunnel ? state.proxyHeaders.get() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY, viaProxy ? proxy.proxyUrl.c_str() : "");
    return true;
}

std::string errorText(const State& state)
{
    if (!state.callbackError.empty()) {
        return state.callbackError;
    }
    if (state.errorBuffer[0] != '\0') {
        return state.errorBuffer.data();
    }
    return curl_easy_strerror(state.result);
}

// Runs the transfer until it is done or, when asked, until the response
// head is complete.
void drive(State& state, bool untilHead)
{
    while (!state.done) {
        int running = 0;
        const CURLMcode performed = curl_multi_perform(state.multi.get(), &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(state.multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == state.easy.get()) {
                state.done = true;
                state.result = message->data.result;
            }
        }
        if (performed != CURLM_OK && !state.done) {
            state.done = true;
            state.result = CURLE_FAILED_INIT;
            state.callbackError = curl_multi_strerror(performed);
        }
        if (state.done || (untilHead && state.headComplete)) {
            return;
        }
        curl_multi_poll(state.multi.get(), nullptr, 0, 1000, nullptr);
    }
}

void detach(State& state)
{
    if (state.attached) {
        // Removing a transfer that is still running closes its connection.
        curl_multi_remove_handle(state.multi.get(), state.easy.get());
        state.attached = false;
    }
}

bool startRequest(State& state)
{
    state.resetResponse();
    state.stage = Stage::AwaitingHead;
    state.callbackError.clear();
    state.errorBuffer[0] = '\0';
    state.done = false;
    state.result = CURLE_OK;
    state.drained = 0;
    state.requestStart = std::chrono::steady_clock::now();
    state.requestSent = false;
    state.handshakeStart.reset();
    state.handshakeDone = false;
    if (curl_multi_add_handle(state.multi.get(), state.easy.get()) != CURLM_OK) {
        state.callbackError = "cannot start the request";
        return false;
    }
    state.attached = true;
    return true;
}

// A connection can carry the next hop only if the redirect's body is read off
// it; a long one is cheaper to drop with its connection.
void drainRedirect(State& state)
{
    if (!state.done && state.contentLength <= maxRedirectDrain) {
        state.stage = Stage::Draining;
        // Data held back while paused is handed over inside this call; an
        // over-long body refused there would otherwise go unnoticed by curl.
        if (curl_easy_pause(state.easy.get(), CURLPAUSE_CONT) == CURLE_OK && state.drained <= maxRedirectDrain) {
            drive(state, false);
        }
    }
    detach(state);
}

}  // namespace

Transfer::Transfer() : state_(std::make_unique<State>())
{
    if (state_->easy && state_->multi) {
        configureClient(*state_);
    }
}

Transfer::~Transfer()
{
    if (state_) {
        detach(*state_);
    }
}

OpenResult Transfer::open(std::string_view url)
{
    State& state = *state_;
    if (!state.easy || !state.multi) {
        return {std::nullopt, "cannot initialise the HTTP client"};
    }
    std::string current(url);
    std::optional<std::string> referer;
    std::optional<Address> previous;
    for (int request = 1;; ++request) {
        std::string error;
        auto address = parseAddress(current, error);
        if (!address) {
            return {std::nullopt, error};
        }
        if (previous) {
            // No Referer leaves an https page for a plain http one.
            referer.reset();
            if (!(previous->scheme == "https" && address->scheme == "http")) {
                referer = withoutUserInfo(*previous);
            }
        }
        if (!configureRequest(state, *address, referer, error)) {
            return {std::nullopt, error};
        }
        if (!startRequest(state)) {
            return {std::nullopt, errorText(state)};
        }
        drive(state, true);
        if (!state.headComplete) {
            const std::string failure = errorText(state);
            detach(state);
            return {std::nullopt, failure};
        }
        ResponseHead head{state.code, state.statusText};
        if (!isRedirect(state.code) || !state.location) {
            return {std::move(head), ""};
        }
        if (request == maxRequests) {
            drainRedirect(state);
            return {std::move(head), "stopped after " + std::to_string(maxRequests) + " redirects"};
        }
        auto next = resolveReference(current, *state.location, error);
        drainRedirect(state);
        if (!next) {
            return {std::nullopt, error};
        }
        previous = std::move(address);
        current = std::move(*next);
    }
}

BodyResult Transfer::readBody()
{
    State& state = *state_;
    state.stage = Stage::Reading;
    state.rawBytes = 0;
    state.gzip.reset();
    if (state.contentEncoding && equalsIgnoringCase(*state.contentEncoding, "gzip")) {
        state.gzip.emplace();
    }
    bool refused = false;
    if (!state.done) {
        refused = curl_easy_pause(state.easy.get(), CURLPAUSE_CONT) != CURLE_OK;
        if (!refused) {
            drive(state, false);
        }
    }
    BodyResult body;
    body.bytes = state.gzip ? state.gzip->decodedBytes() : state.rawBytes;
    body.complete = !refused && state.result == CURLE_OK && (!state.gzip || state.gzip->finish());
    return body;
}

void Transfer::closeBody()
{
    detach(*state_);
}
