#include "transfer.hpp"

#include "address.hpp"
#include "body_sink.hpp"
#include "cipher_order.hpp"
#include "connect_target.hpp"
#include "connection_setup.hpp"
#include "failure_reason.hpp"
#include "platform/socket_close.hpp"
#include "platform/socket_wait.hpp"
#include "platform/tcp_keepalive.hpp"
#include "platform/tls_trust.hpp"
#include "platform/wake_signal.hpp"
#include "proxy_choice.hpp"
#include "redirect_policy.hpp"
#include "request_head.hpp"
#include "response_head.hpp"
#include "time_limits.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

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

constexpr int keepAliveSeconds = 30;
// How long the loop waits on curl when no limit is running: curl's own
// timers wake it sooner whenever curl has something to do.
constexpr std::chrono::milliseconds idleWait{1000};
// How often a lookup is looked at when the system gave no wake-up descriptor.
constexpr int noWakeWaitMs = 10;
constexpr std::int64_t maxRedirectDrain = 2048;
constexpr std::string_view userAgent = "speed/" SPEED_VERSION;

enum class Stage { AwaitingHead, Draining, Reading };

HeaderList makeList(const std::vector<std::string>& lines)
{
    curl_slist* list = nullptr;
    for (const auto& line : lines) {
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

using Clock = std::chrono::steady_clock;

struct Transfer::State {
    // Pooled connections close when the handles go, and the close-socket
    // callback reads this state: the handles go while all of it lives.
    ~State()
    {
        // A lookup left behind wakes the multi handle until it is given up.
        setUp.reset();
        multi.reset();
        easy.reset();
    }

    EasyHandle easy{curl_easy_init()};
    MultiHandle multi{curl_multi_init()};
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};

    std::optional<ProxyEnvironment> proxyEnvironment;  // read at the first request
    RequestRoute route;                                // of the current hop, for failure reasons

    // The header lists of the current hop: curl keeps pointers to lists, not copies.
    HeaderList requestHeaders;
    HeaderList proxyHeaders;

    // The response of the current hop, as the header and body callbacks see it.
    Stage stage = Stage::AwaitingHead;
    ResponseHeadReader head;
    std::string callbackError;
    TimeLimits limits;

    bool done = false;
    CURLcode result = CURLE_OK;
    bool attached = false;

    std::int64_t drained = 0;

    // What curl asked the loop to wait for: each socket with CURL_POLL_IN,
    // _OUT or _INOUT, and when curl wants to be called whatever happens.
    std::vector<std::pair<curl_socket_t, int>> curlWants;
    std::optional<Clock::time_point> curlTimer;
    CURLMcode curlFault = CURLM_OK;  // the first failure curl's driving call returned
    std::vector<SocketWait> waitList;
    // Ends the loop's wait from the resolver's thread; outlives every set-up.
    WakeSignal wakeSignal;

    // The tool's own connection of the current hop: being set up, then ready
    // for curl to take when it opens a socket.
    ConnectTarget target;
    std::string connectionKey;  // what curl reuses a connection for
    std::optional<ConnectionSetUp> setUp;
    std::vector<curl_waitfd> waited;  // the set-up's sockets in the last wait
    Clock::time_point hopStarted{};
    curl_socket_t readySocket = CURL_SOCKET_BAD;
    HeaderList pinnedAddress;  // curl keeps a pointer to the list
    // curl asked for a socket when the tool had none ready: it could not
    // reuse a connection it held after all.
    bool askedWithoutSocket = false;
    bool setUpAgain = false;
    // The sockets curl holds, with the connection key of each.
    std::vector<std::pair<curl_socket_t, std::string>> curlSockets;
    bool withoutTls = false;       // the current request's connection carries no TLS
    std::optional<BodySink> sink;  // the final response's body, from readBody on
};

namespace {

using State = Transfer::State;

// ---------------------------------------------------------------------------
// Callbacks: events from curl and OpenSSL, handed to the units that judge them

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept
{
    auto& state = *static_cast<State*>(user);
    const size_t length = size * count;
    try {
        // curl has parsed a status line before it hands it over.
        long code = 0;
        curl_easy_getinfo(state.easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (state.head.feed(std::string_view(data, length), static_cast<int>(code)) ==
            ResponseHeadReader::Step::Malformed) {
            state.callbackError = state.head.error();
            return 0;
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
        if (!state.head.bodyStarted()) {
            try {
                state.callbackError = state.head.error();
            } catch (...) {
            }
            return 0;
        }
        // Hold the body back until the caller has taken its reading.
        return CURL_WRITEFUNC_PAUSE;
    case Stage::Draining:
        state.drained += static_cast<std::int64_t>(length);
        return state.drained > maxRedirectDrain ? 0 : length;
    case Stage::Reading:
        return state.sink->feed(data, length) ? length : 0;
    }
    return 0;
}

// curl connects nothing itself: every connection it opens is one the loop
// set up, handed over here. Without one ready, curl had counted on a
// connection it held and found it gone; the loop then sets one up and starts
// the request again.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr*) noexcept
{
    auto& state = *static_cast<State*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || state.readySocket == CURL_SOCKET_BAD) {
        state.askedWithoutSocket = true;
        return CURL_SOCKET_BAD;
    }
    try {
        state.curlSockets.emplace_back(state.readySocket, state.connectionKey);
    } catch (...) {
        return CURL_SOCKET_BAD;
    }
    return std::exchange(state.readySocket, CURL_SOCKET_BAD);
}

int onSocketOpened(void* user, curl_socket_t, curlsocktype purpose) noexcept
{
    if (purpose == CURLSOCKTYPE_IPCXN) {
        static_cast<State*>(user)->limits.socketOpened(Clock::now());
        return CURL_SOCKOPT_ALREADY_CONNECTED;
    }
    return CURL_SOCKOPT_OK;
}

// curl says which of its sockets the loop is to wait on, and for what; the
// wait itself is the loop's, with the tool's own sockets.
int onCurlSocket(CURL*, curl_socket_t socket, int what, void* user, void*) noexcept
{
    auto& wants = static_cast<State*>(user)->curlWants;
    const auto known = std::find_if(wants.begin(), wants.end(), [&](const auto& want) { return want.first == socket; });
    if (what == CURL_POLL_REMOVE) {
        if (known != wants.end()) {
            wants.erase(known);
        }
        return 0;
    }
    if (known != wants.end()) {
        known->second = what;
        return 0;
    }
    try {
        wants.emplace_back(socket, what);
    } catch (...) {
        return -1;
    }
    return 0;
}

// When curl wants to be called with no socket ready: none (-1), at once
// (0), or after so many milliseconds.
int onCurlTimer(CURLM*, long timeoutMs, void* user) noexcept
{
    auto& state = *static_cast<State*>(user);
    if (timeoutMs < 0) {
        state.curlTimer.reset();
    } else {
        state.curlTimer = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
}

// OpenSSL's info callback takes no user pointer; the context's ex-data slot
// carries the time limits to it. Every TLS connection has a context of its own.
int limitsIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void onTlsInfo(const SSL* ssl, int where, int) noexcept
{
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) {
        return;
    }
    if (auto* limits = static_cast<TimeLimits*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), limitsIndex()))) {
        limits->handshakeDone(Clock::now());
    }
}

// curl makes a fresh context for every TLS connection, to an https proxy as
// well as to the server, just before its handshake.
CURLcode onSslContext(CURL*, void* sslContext, void* user) noexcept
{
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto& state = *static_cast<State*>(user);
    // A certificate the system rejects is reported in the system's words.
    if (!loadTrustStore(context, state.callbackError)) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_ex_data(context, limitsIndex(), &state.limits);
    SSL_CTX_set_info_callback(context, onTlsInfo);
    state.limits.handshakeStarted(Clock::now());
    return CURLE_OK;
}

int onCloseSocket(void* user, curl_socket_t socket) noexcept
{
    auto& state = *static_cast<State*>(user);
    std::erase_if(state.curlSockets, [socket](const auto& held) { return held.first == socket; });
    if (closeSocketSeeingReset(socket) && state.stage == Stage::Reading) {
        state.sink->connectionReset();
    }
    return 0;
}

bool limitRunOut(State& state, Clock::time_point now);

// The loop judges the limits after every wait; but curl reads a proxy's
// answer to CONNECT a byte at a time within one call, which under Windows
// takes minutes for a long answer, and calls only this between the bytes.
// The loop's own verdict ends the transfer from here too. Once a head is in,
// curl returns to the loop after every read, which is the loop's to judge.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    auto& state = *static_cast<State*>(user);
    if (state.stage != Stage::AwaitingHead) {
        return 0;
    }
    try {
        return limitRunOut(state, Clock::now()) ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

// What ALPN chose on the connection this request goes out on. The TLS object
// curl hands out is the server's, never an https proxy's.
bool connectionSpeaksHttp2(CURL* easy)
{
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
        session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr) {
        return false;
    }
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(session->internals), &protocol, &length);
    return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

// Called for every request curl sends, on a new or a reused connection, when
// the connection is ready and the request is about to be written.
int onRequestReady(void* user, char*, char*, int, int) noexcept
{
    auto& state = *static_cast<State*>(user);
    state.limits.requestSent();
    state.head.setHttp2(connectionSpeaksHttp2(state.easy.get()));
    return CURL_PREREQFUNC_OK;
}

// ---------------------------------------------------------------------------
// Options: every curl setting of the client is made here

// Settings that hold for every request of the process.
void configureClient(State& state)
{
    CURL* easy = state.easy.get();

    // Connection
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // curl resolves nothing while the pinned name is its key; should it ever
    // start a lookup of its own, the process does not wait for its thread.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // The loop sets up every connection (connection_setup) and judges its
    // time; curl's own connect time-out, 300 s, is never reached first.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &state);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    curl_multi_setopt(state.multi.get(), CURLMOPT_MAXCONNECTS, 100L);
    // The loop waits on curl's sockets itself and tells curl which are ready.
    curl_multi_setopt(state.multi.get(), CURLMOPT_SOCKETFUNCTION, onCurlSocket);
    curl_multi_setopt(state.multi.get(), CURLMOPT_SOCKETDATA, &state);
    curl_multi_setopt(state.multi.get(), CURLMOPT_TIMERFUNCTION, onCurlTimer);
    curl_multi_setopt(state.multi.get(), CURLMOPT_TIMERDATA, &state);

    // TLS
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    selectTrustStore(easy);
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
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);         // redirects are followed by open()
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // gzip is decoded by GzipCounter
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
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
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &state);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &state);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &state);
}

// Settings of one request (the first, or one redirect hop).
bool configureRequest(State& state, const Address& address, const std::optional<std::string>& referer,
                      std::string& error)
{
    CURL* easy = state.easy.get();
    if (!state.proxyEnvironment) {
        state.proxyEnvironment = ProxyEnvironment::fromProcess();
    }
    const ProxyDecision proxy = chooseProxy(*state.proxyEnvironment, address);
    state.route = requestRoute(address, proxy);
    state.target = connectTarget(address, proxy);
    state.connectionKey = address.scheme + "://" + address.host + ":" + connectPort(address) + " " +
        (proxy.route == ProxyDecision::Route::Proxy ? proxy.proxyUrl : std::string());
    if (proxy.route == ProxyDecision::Route::Refused) {
        error = proxy.reason;
        return false;
    }
    const bool viaProxy = proxy.route == ProxyDecision::Route::Proxy;
    state.withoutTls = address.scheme == "http" && !(viaProxy && proxy.kind == ProxyDecision::Kind::Https);

    const RequestHeaders lines = requestHeaders(address, referer, userAgent);
    state.requestHeaders = makeList(lines.request);
    state.proxyHeaders = makeList(lines.connect);
    if (!state.requestHeaders || !state.proxyHeaders) {
        error = "out of memory";
        return false;
    }

    // Plain http through an http(s) proxy is asked for in absolute form; a
    // SOCKS proxy only relays the connection, and https always tunnels.
    const bool httpProxy = viaProxy && proxy.kind != ProxyDecision::Kind::Socks5;
    const std::string requestTarget =
        httpProxy && address.scheme == "http" ? absoluteTarget(address) : originTarget(address);

    // curl copies strings it is given; the lists it only points to.
    curl_easy_setopt(easy, CURLOPT_URL, address.connectUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, requestTarget.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state.requestHeaders.get());
    // Without a tunnel curl would add the proxy list to the request itself.
    const bool tunnel = httpProxy && address.scheme == "https";
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, tunnel ? state.proxyHeaders.get() : nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY, viaProxy ? proxy.proxyUrl.c_str() : "");
    return true;
}

// ---------------------------------------------------------------------------
// Driving the transfer

// OpenSSL's reason when a peer's first bytes are no TLS record, as curl's
// text carries it; OpenSSL's own string, so it matches whatever curl wraps
// around it.
bool peerAnsweredWithoutTls(const State& state)
{
    const char* reason = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER));
    return state.result == CURLE_SSL_CONNECT_ERROR && reason != nullptr &&
        std::string_view(state.errorBuffer.data()).find(reason) != std::string_view::npos;
}

// Until a proxy has answered CONNECT, every step of the set-up is the
// proxy's: its name, its connection, an https proxy's handshake, a SOCKS
// exchange. Inside the tunnel only the server's handshake is left; no byte
// reached the server before.
bool proxyNotAnswered(const State& state)
{
    long connectCode = 0;
    curl_easy_getinfo(state.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
    return !state.route.proxy.empty() && connectCode == 0;
}

// An https proxy's handshake comes first; the server's only inside the
// tunnel the proxy opened.
bool proxyHandshakeFailed(const State& state)
{
    return state.route.proxyOverTls && proxyNotAnswered(state);
}

// The connection was closed or reset before a byte of any reply, interim
// heads and a proxy's answer to CONNECT included.
bool nothingReceived(const State& state)
{
    long headerBytes = 0;
    curl_easy_getinfo(state.easy.get(), CURLINFO_HEADER_SIZE, &headerBytes);
    return (state.result == CURLE_GOT_NOTHING || state.result == CURLE_RECV_ERROR) && headerBytes == 0;
}

std::string errorText(const State& state)
{
    if (!state.callbackError.empty()) {
        return state.callbackError;
    }
    // curl refuses a header line over its cap as if memory had run out; from
    // 8.6 on with an error of its own, CURLE_TOO_LARGE (100), which the older
    // headers this may be built with do not name, and without a text.
    const bool lineRefused = state.result == CURLE_OUT_OF_MEMORY ||
        (state.result == static_cast<CURLcode>(100) && state.errorBuffer[0] == '\0');
    if (lineRefused && state.stage == Stage::AwaitingHead) {
        return "response header line too long (over " + std::to_string(maxHeaderLineBytes / 1024) + " KiB)";
    }
    if (peerAnsweredWithoutTls(state)) {
        return answeredWithoutTlsReason(state.errorBuffer.data(), proxyHandshakeFailed(state), state.route);
    }
    if (nothingReceived(state)) {
        const std::string reason = droppedWithoutReplyReason(
            state.errorBuffer[0] != '\0' ? state.errorBuffer.data() : curl_easy_strerror(state.result),
            state.withoutTls, !proxyNotAnswered(state), state.route);
        if (!reason.empty()) {
            return reason;
        }
    }
    // libcurl 8.23's own text names the server first ("Failed to connect
    // to origin.test:443 over proxy ..."), which was never reached.
    if (state.result == CURLE_COULDNT_CONNECT && proxyNotAnswered(state)) {
        return proxyConnectFailedReason(state.errorBuffer[0] != '\0' ? state.errorBuffer.data()
                                                                     : curl_easy_strerror(state.result));
    }
    if (state.errorBuffer[0] != '\0') {
        return state.errorBuffer.data();
    }
    if (state.result == CURLE_OK) {
        return "the server sent no final response";
    }
    return curl_easy_strerror(state.result);
}

// Whether a set-up or handshake limit has run out at `now`; the request's
// failure reason then names it.
bool limitRunOut(State& state, Clock::time_point now)
{
    const TimeLimits::Limit exceeded = state.limits.exceededLimit(now);
    if (exceeded == TimeLimits::Limit::None) {
        return false;
    }
    const bool atProxy =
        exceeded == TimeLimits::Limit::Handshake ? proxyHandshakeFailed(state) : proxyNotAnswered(state);
    state.callbackError = timedOutReason(exceeded, atProxy, state.route);
    return true;
}

// How long the loop may wait on curl: until the nearest deadline, rounded up
// so that it has passed on waking.
int waitMs(const TimeLimits& limits, Clock::time_point now)
{
    auto wait = idleWait;
    if (const auto deadline = limits.nextDeadline()) {
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(deadline->at - now),
                          std::chrono::milliseconds::zero(), idleWait);
    }
    return static_cast<int>(wait.count());
}

// Milliseconds from `now` to `at`, rounded up so that it has passed on
// waking, and never more than `wait`.
int waitUntil(int wait, Clock::time_point now, Clock::time_point at)
{
    return static_cast<int>(
        std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(at - now).count(), 0, wait));
}

void tellCurl(State& state, curl_socket_t socket, int ready)
{
    int running = 0;
    const CURLMcode told = curl_multi_socket_action(state.multi.get(), socket, ready, &running);
    if (told != CURLM_OK && state.curlFault == CURLM_OK) {
        state.curlFault = told;
    }
}

// The loop's one wait: curl's sockets, the set-up's attempts and the
// resolver's wake-up together, for `wait` ms at most and no longer than
// curl's own timer. Then curl hears which of its sockets are ready, and
// whether its timer ran out; the attempts' outcome is left in `waited` for
// the set-up to read.
void waitOnce(State& state, Clock::time_point now, int wait, std::vector<curl_waitfd> attempts)
{
    if (state.curlTimer) {
        wait = waitUntil(wait, now, *state.curlTimer);
    }
    // Kept from wait to wait, so that a wait allocates nothing.
    auto& sockets = state.waitList;
    sockets.clear();
    for (const auto& [socket, what] : state.curlWants) {
        SocketWait entry;
        entry.socket = socket;
        entry.forReading = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
        entry.forWriting = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
        sockets.push_back(entry);
    }
    const std::size_t curlCount = sockets.size();
    for (const auto& attempt : attempts) {
        SocketWait entry;
        entry.socket = attempt.fd;
        entry.forWriting = true;
        sockets.push_back(entry);
    }
    // Only a name lookup wakes the loop; a wait in the transfer itself is
    // spared the look at the wake-up's descriptor.
    const curl_socket_t wake = state.setUp ? state.wakeSignal.socket() : CURL_SOCKET_BAD;
    if (wake != CURL_SOCKET_BAD) {
        SocketWait entry;
        entry.socket = wake;
        entry.forReading = true;
        sockets.push_back(entry);
    }
    waitOnSockets(sockets, wait);

    for (std::size_t index = 0; index < attempts.size(); ++index) {
        const auto& outcome = sockets[curlCount + index];
        attempts[index].revents = outcome.writable || outcome.failed ? CURL_WAIT_POLLOUT : 0;
    }
    state.waited = std::move(attempts);
    if (wake != CURL_SOCKET_BAD && sockets.back().readable) {
        state.wakeSignal.drain();
    }
    for (std::size_t index = 0; index < curlCount; ++index) {
        const auto& outcome = sockets[index];
        // A socket in error or hung up counts as ready for what curl waits
        // on, as in curl's own wait: curl's read or write then meets the
        // failure and names it in its own words. Told of the error alone,
        // libcurl 7.88 says no more than "select/poll returned error".
        const bool readable = outcome.readable || (outcome.failed && outcome.forReading);
        const bool writable = outcome.writable || (outcome.failed && outcome.forWriting);
        const int ready = (readable ? CURL_CSELECT_IN : 0) | (writable ? CURL_CSELECT_OUT : 0);
        if (ready != 0) {
            tellCurl(state, outcome.socket, ready);
        }
    }
    if (state.curlTimer && *state.curlTimer <= Clock::now()) {
        // curl may set its timer again from inside the call.
        state.curlTimer.reset();
        tellCurl(state, CURL_SOCKET_TIMEOUT, 0);
    }
}

void closeReadySocket(State& state)
{
    if (state.readySocket != CURL_SOCKET_BAD) {
        closeSocketSeeingReset(std::exchange(state.readySocket, CURL_SOCKET_BAD));
    }
}

bool attach(State& state)
{
    state.askedWithoutSocket = false;
    if (curl_multi_add_handle(state.multi.get(), state.easy.get()) != CURLM_OK) {
        state.callbackError = "cannot start the request";
        return false;
    }
    state.attached = true;
    return true;
}

void detach(State& state)
{
    if (state.attached) {
        // Removing a transfer that is still running closes its connection.
        curl_multi_remove_handle(state.multi.get(), state.easy.get());
        state.attached = false;
    }
    // A connection set up for a hop that curl carried on one it held.
    closeReadySocket(state);
}

void beginSetUp(State& state, Clock::time_point now)
{
    const auto deadline = state.limits.nextDeadline();
    WakeSignal* wake = &state.wakeSignal;
    state.hopStarted = now;
    state.waited.clear();
    state.setUp.emplace(state.target.host, state.target.zone, state.target.port, deadline ? deadline->at : now,
                        [wake] { wake->wake(); });
}

void endWith(State& state, CURLcode result, std::string reason)
{
    state.setUp.reset();
    state.done = true;
    state.result = result;
    state.callbackError = std::move(reason);
}

// Hands the connected socket to curl: its address pinned under the name
// curl looks up, so that curl resolves nothing itself, and kept alive.
bool handOver(State& state)
{
    const curl_socket_t socket = state.setUp->takeConnected();
    const std::string pinned = state.target.pinnedName();
    if (!pinned.empty()) {
        state.pinnedAddress = makeList({pinned + ":" + numericHost(state.setUp->connectedAddress())});
        if (!state.pinnedAddress) {
            closeSocketSeeingReset(socket);
            endWith(state, CURLE_OUT_OF_MEMORY, "out of memory");
            return false;
        }
        curl_easy_setopt(state.easy.get(), CURLOPT_RESOLVE, state.pinnedAddress.get());
    }
    state.setUp.reset();
    enableKeepAlive(socket, keepAliveSeconds, keepAliveSeconds);
    closeReadySocket(state);
    state.readySocket = socket;
    if (!attach(state)) {
        state.done = true;
        state.result = CURLE_FAILED_INIT;
        return false;
    }
    return true;
}

// One round of the tool's own set-up: moves it on after the last wait, and
// waits on its sockets and the resolver until the next thing due. False
// when the request ended (a failure, or the time ran out).
bool driveSetUp(State& state)
{
    const auto now = Clock::now();
    const ConnectionSetUp::Phase phase = state.setUp->advance(now, state.waited);
    const bool atProxy = state.target.proxy;
    switch (phase) {
    case ConnectionSetUp::Phase::Connected:
        return handOver(state);
    case ConnectionSetUp::Phase::NameUnknown:
        endWith(state, atProxy ? CURLE_COULDNT_RESOLVE_PROXY : CURLE_COULDNT_RESOLVE_HOST,
                nameUnknownReason(atProxy, state.target.host));
        return false;
    case ConnectionSetUp::Phase::Failed: {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.hopStarted);
        std::string reason = connectFailedReason(state.target.host, state.target.port, elapsed.count(),
                                                 curl_easy_strerror(CURLE_COULDNT_CONNECT));
        endWith(state, CURLE_COULDNT_CONNECT, atProxy ? proxyConnectFailedReason(reason) : std::move(reason));
        return false;
    }
    case ConnectionSetUp::Phase::Resolving:
    case ConnectionSetUp::Phase::Connecting:
        break;
    }
    if (state.limits.exceededLimit(now) != TimeLimits::Limit::None) {
        endWith(state, CURLE_OPERATION_TIMEDOUT,
                phase == ConnectionSetUp::Phase::Resolving
                    ? resolutionTimedOutReason(atProxy, state.route)
                    : timedOutReason(TimeLimits::Limit::SetUp, atProxy, state.route));
        return false;
    }
    int wait = waitMs(state.limits, now);
    if (const auto next = state.setUp->nextEvent()) {
        wait = waitUntil(wait, now, *next);
    }
    if (phase == ConnectionSetUp::Phase::Resolving && state.wakeSignal.socket() == CURL_SOCKET_BAD) {
        // Nothing to wake the wait: the answer is looked for every so often.
        wait = std::min(wait, noWakeWaitMs);
    }
    waitOnce(state, now, wait, state.setUp->waitFor());
    return true;
}

// A request about to start, or to start again: nothing of a response yet,
// and the set-up's time from now.
Clock::time_point resetRequest(State& state)
{
    state.head = ResponseHeadReader{};
    state.stage = Stage::AwaitingHead;
    state.callbackError.clear();
    state.errorBuffer[0] = '\0';
    state.done = false;
    state.result = CURLE_OK;
    const auto now = Clock::now();
    state.limits.requestStarted(now);
    return now;
}

// Whether curl, having found a connection it held gone, asked for a socket
// the loop did not have: the request starts again, once, on a connection
// set up now. Nothing reached the server on the one that was gone.
bool setUpAfterLostConnection(State& state)
{
    if (!state.askedWithoutSocket || state.setUpAgain || state.stage != Stage::AwaitingHead) {
        return false;
    }
    state.setUpAgain = true;
    detach(state);
    beginSetUp(state, resetRequest(state));
    return true;
}

// Runs the transfer until it is done or, when asked, until the response
// head is complete. The limits are judged here after every wait, whatever
// curl did or did not call meanwhile.
void drive(State& state, bool untilHead)
{
    while (!state.done) {
        if (state.setUp) {
            if (!driveSetUp(state)) {
                return;
            }
            continue;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(state.multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == state.easy.get()) {
                state.done = true;
                state.result = message->data.result;
            }
        }
        if (state.curlFault != CURLM_OK && !state.done) {
            state.done = true;
            state.result = CURLE_FAILED_INIT;
            state.callbackError = curl_multi_strerror(std::exchange(state.curlFault, CURLM_OK));
        }
        if (state.done && state.result != CURLE_OK && setUpAfterLostConnection(state)) {
            continue;
        }
        if (state.done || (untilHead && state.head.complete())) {
            return;
        }
        const auto now = Clock::now();
        if (limitRunOut(state, now)) {
            // Left to the caller to detach, which closes the connection.
            state.done = true;
            state.result = CURLE_OPERATION_TIMEDOUT;
            return;
        }
        waitOnce(state, now, waitMs(state.limits, now), {});
    }
}

// curl carries a hop on a connection it holds to the same place; for any
// other, the loop sets one up first.
bool startRequest(State& state)
{
    state.drained = 0;
    state.setUpAgain = false;
    const auto now = resetRequest(state);
    const bool held = std::any_of(state.curlSockets.begin(), state.curlSockets.end(),
                                  [&](const auto& socket) { return socket.second == state.connectionKey; });
    if (held) {
        return attach(state);
    }
    beginSetUp(state, now);
    return true;
}

// A connection can carry the next hop only if the redirect's body is read off
// it; a long one is cheaper to drop with its connection.
void drainRedirect(State& state)
{
    const auto& declared = state.head.head().contentLength;
    if (!state.done && (!declared || *declared <= maxRedirectDrain)) {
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
    AddressFault fault;
    auto address = parseAddress(url, fault);
    if (!address) {
        return {std::nullopt, invalidAddressReason(fault, url)};
    }
    std::string error;
    std::optional<std::string> referer;
    for (int request = 1;; ++request) {
        if (!configureRequest(state, *address, referer, error)) {
            return {std::nullopt, error};
        }
        if (!startRequest(state)) {
            return {std::nullopt, errorText(state)};
        }
        drive(state, true);
        if (!state.head.complete()) {
            const std::string failure = withProxyNamed(errorText(state), state.route);
            detach(state);
            return {std::nullopt, failure};
        }
        const HeadFields& fields = state.head.head();
        ResponseHead head{fields.code, fields.statusText};
        auto decision = decideRedirect(*address, fields, request);
        switch (decision.action) {
        case RedirectDecision::Action::Deliver:
            return {std::move(head), ""};
        case RedirectDecision::Action::StopAtLimit:
            drainRedirect(state);
            return {std::move(head), decision.error};
        case RedirectDecision::Action::Fail:
            // Nothing goes out after it, so its body is not waited for.
            detach(state);
            return {std::nullopt, decision.error};
        case RedirectDecision::Action::Follow:
            drainRedirect(state);
            break;
        }
        address = std::move(decision.next);
        referer = std::move(decision.referer);
    }
}

BodyResult Transfer::readBody()
{
    State& state = *state_;
    const HeadFields& fields = state.head.head();
    const auto end = fields.chunked ? BodySink::End::LastChunk
        : fields.contentLength      ? BodySink::End::Length
                                    : BodySink::End::Close;
    state.sink.emplace(BodySink::Framing{fields.contentEncoding, end, !state.withoutTls});
    state.stage = Stage::Reading;
    bool refused = false;
    if (!state.done) {
        refused = curl_easy_pause(state.easy.get(), CURLPAUSE_CONT) != CURLE_OK;
        if (!refused) {
            drive(state, false);
        }
    }
    BodyResult body;
    body.bytes = state.sink->bytes();
    body.complete = state.sink->complete(!refused && state.result == CURLE_OK);
    return body;
}

void Transfer::closeBody()
{
    detach(*state_);
}
