// Asynchronous URL loading over one libcurl multi handle driven by one I/O
// thread. Transfers are prepared on the caller's thread, handed to the I/O
// thread through a locked list, and their handlers are added to the
// caller's queue once the transfer is over.
#include "platform/net/url_loader.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/core/log.h"
#include "platform/core/shutdown.h"
#include "platform/core/spin.h"
#include "platform/net/cookies.h"

namespace platform {
namespace {

// Connections per host at once; further requests wait for a free one.
constexpr long kMaxConnectionsPerHost = 6;
// How long the I/O thread looks for a new transfer, with nothing in flight,
// before it sleeps.
constexpr auto kIdleSpin = std::chrono::microseconds(60);

// The extra trusted CA certificates, parsed once per file.
struct TrustedCAs {
    // Guards both lists: addTrustedCAFile and trustedCAFiles take it on a caller's thread,
    // sslContextFunction on the I/O thread.
    std::mutex mutex;
    // Paths that gave at least one certificate, in the order they were added.
    std::vector<std::string> files;
    std::vector<X509*> certificates;  // owned; kept for the life of the process
};

// The object is never destroyed, so a handshake on the I/O thread can still read it while the
// process runs its exit handlers.
TrustedCAs& trustedCAs() {
    static auto* cas = new TrustedCAs;
    return *cas;
}

// The trust store every connection verifies against: the system's CAs (the
// bundle and directory libcurl was built to use) and the CAs added, built
// once on the I/O thread and shared by every connection's TLS context.
// Parsing the system bundle for each new connection would cost more than
// the handshake itself.
class TrustStore {
public:
    // I/O thread only. The store with every CA added so far.
    X509_STORE* current() {
        if (!store_) build();
        if (!store_) return nullptr;
        TrustedCAs& cas = trustedCAs();
        std::lock_guard lock(cas.mutex);
        for (; added_ < cas.certificates.size(); ++added_) X509_STORE_add_cert(store_, cas.certificates[added_]);
        return store_;
    }

private:
    void build() {
        store_ = X509_STORE_new();
        if (!store_) return;
        std::string bundle, directory;
        if (CURL* probe = curl_easy_init()) {
            char* value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value) bundle = value;
            value = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value) directory = value;
            curl_easy_cleanup(probe);
        }
        if (!bundle.empty() && X509_STORE_load_file(store_, bundle.c_str()) != 1)
            log("URLConnection: cannot read the system CA bundle " + bundle);
        // A directory is looked up by subject hash only when an issuer is
        // not in the store already.
        if (!directory.empty() && X509_STORE_load_path(store_, directory.c_str()) != 1)
            log("URLConnection: cannot use the system CA directory " + directory);
        ERR_clear_error();
        // As libcurl sets up a store of its own: a trusted intermediate is
        // an anchor, and trusted certificates are tried first.
        X509_STORE_set_flags(store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    }

    X509_STORE* store_ = nullptr;  // kept for the life of the process
    std::size_t added_ = 0;
};

TrustStore& trustStore() {
    static auto* store = new TrustStore;
    return *store;
}

struct Transfer {
    URLRequest request;
    std::shared_ptr<OperationQueue> queue;
    URLReplyHandler handler;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string body;
    std::string received;
    HeaderList responseHeaders;
    bool headersArrived = false;
    bool sentAgain = false;  // once, on a new connection, after a kept one failed
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string peerCertificate;  // the server's leaf certificate, described
    std::string peerVerifyError;  // OpenSSL's first verification failure
    std::string hostKey;          // scheme, host and port: one connection pool
    std::chrono::steady_clock::time_point deadline;  // the request's time-out, from when it was sent
    URLTransferTimes times;

    Transfer(const URLRequest& r, std::shared_ptr<OperationQueue> q, URLReplyHandler h)
        : request(r), queue(std::move(q)), handler(std::move(h)) {}
    ~Transfer();
};

// Easy handles of finished transfers, kept for the next ones: a handle
// reset for reuse costs less than a new one. Only a few are kept, since each
// holds its buffers and TLS sessions while it waits.
class EasyHandles {
public:
    CURL* take() {
        CURL* easy = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                easy = free_.back();
                free_.pop_back();
            }
        }
        if (!easy) return curl_easy_init();
        curl_easy_reset(easy);
        return easy;
    }
    void give(CURL* easy) {
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < kKept) {
                free_.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

private:
    static constexpr std::size_t kKept = 8;
    std::mutex mutex_;
    std::vector<CURL*> free_;
};

EasyHandles& easyHandles() {
    static auto* handles = new EasyHandles;
    return *handles;
}

Transfer::~Transfer() {
    if (easy) easyHandles().give(easy);
    curl_slist_free_all(headerList);
}

// The benchmarks' observer of every transfer's moments, if one is set.
struct TimesObserver {
    std::atomic<bool> set{false};
    std::mutex mutex;
    std::function<void(const URLTransferTimes&)> observer;
};

TimesObserver& timesObserver() {
    static auto* o = new TimesObserver;
    return *o;
}

// The slot under which a TLS context holds its Transfer pointer. OpenSSL hands out a new index at
// each request, so it is asked for once and shared by sslContextFunction, verifyCallback and
// finish.
int sslExIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Gives the name on one line; X509_NAME_oneline cuts it to fit the buffer, so a very long name
// comes back shortened.
std::string nameText(X509_NAME* name) {
    if (!name) return "";
    char buffer[512];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

// Runs during the handshake for every certificate of the chain; records
// what the peer presented and passes OpenSSL's verdict through unchanged.
int verifyCallback(int preverifyOk, X509_STORE_CTX* storeContext) {
    // OpenSSL passes no user pointer here, so the way to the transfer is store context, SSL, its
    // SSL_CTX, then the slot that sslContextFunction filled.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* transfer = ssl ? static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslExIndex())) : nullptr;
    // Without a transfer there is nowhere to record, but the verdict must still go back as it
    // came.
    if (!transfer) return preverifyOk;
    X509* certificate = X509_STORE_CTX_get_current_cert(storeContext);
    // Depth 0 is the server's own certificate and higher depths are its issuers. OpenSSL may call
    // more than once for the same depth, hence the check that nothing is recorded yet.
    if (certificate && X509_STORE_CTX_get_error_depth(storeContext) == 0 && transfer->peerCertificate.empty())
        transfer->peerCertificate = "subject \"" + nameText(X509_get_subject_name(certificate)) + "\", issuer \"" +
                                    nameText(X509_get_issuer_name(certificate)) + "\"";
    // Only the first failure is kept; later ones must not overwrite the reason that
    // errorForTransfer reports.
    if (!preverifyOk && transfer->peerVerifyError.empty()) {
        const int error = X509_STORE_CTX_get_error(storeContext);
        transfer->peerVerifyError = X509_verify_cert_error_string(error);
        if (certificate)
            transfer->peerVerifyError +=
                " (at depth " + std::to_string(X509_STORE_CTX_get_error_depth(storeContext)) + ", subject \"" +
                nameText(X509_get_subject_name(certificate)) + "\")";
    }
    // Returning 1 here after a failure would make OpenSSL accept the certificate.
    return preverifyOk;
}

// curl has set up the context (verification on, no CAs of its own loaded);
// give it the shared trust store and the recording callback. Verification
// itself stays curl's.
CURLcode sslContextFunction(CURL*, void* sslContext, void* userData) {
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_ex_data(ctx, sslExIndex(), userData);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), verifyCallback);
    X509_STORE* store = trustStore().current();
    if (!store) return CURLE_SSL_CACERT_BADFILE;  // verification would trust nothing: refuse
    SSL_CTX_set1_cert_store(ctx, store);
    return CURLE_OK;
}

// curl may call this many times for one reply, so the pieces are appended. Returning a number
// other than the one received would make curl abort the transfer with a write error.
size_t writeBody(char* data, size_t size, size_t count, void* userData) {
    auto* transfer = static_cast<Transfer*>(userData);
    transfer->received.append(data, size * count);
    return size * count;
}

// curl passes one complete header line per call, without a terminating zero, so the view is
// bounded by the length. The full length is returned for ignored lines too, as a smaller count
// would abort the transfer.
size_t writeHeader(char* data, size_t size, size_t count, void* userData) {
    auto* transfer = static_cast<Transfer*>(userData);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: an interim reply (100 Continue) or the final one.
        transfer->responseHeaders.clear();
        transfer->headersArrived = true;
        return size * count;
    }
    const auto colon = line.find(':');
    // Skips the blank line that ends the headers and lines without a field name.
    if (colon == std::string_view::npos || colon == 0) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // For example, "Set-Cookie:  a=b " is stored as the name "Set-Cookie" and the value "a=b".
    // Repeated fields stay separate entries in the order they arrived.
    transfer->responseHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

// HTTP field names are case-insensitive, so "content-type" must match "Content-Type".
bool sameField(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A line break would end the header line and start another one, and a zero byte would cut the text
// short when it is passed to curl as a C string. Empty text passes, so callers check for that
// themselves.
bool isSafeHeaderText(const std::string& s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

Error makeError(long code, const std::string& description, const URL& url) {
    nlohmann::json info = {{kLocalizedDescriptionKey, description},
                           {kURLErrorFailingURLStringKey, url.absoluteString()}};
    return Error(kURLErrorDomain, code, std::move(info));
}

// Maps a curl failure to a URL error code. It reads the certificate notes and the error buffer of
// the transfer, so finish must call it before it gives the transfer away.
Error errorForTransfer(CURLcode result, const Transfer& t) {
    const URL& url = t.request.url();
    const std::string host = url.host().value_or("");
    switch (result) {
        case CURLE_COULDNT_CONNECT:
            return makeError(URLErrorCannotConnectToHost, "Could not connect to the server.", url);
        case CURLE_COULDNT_RESOLVE_HOST:
            return makeError(URLErrorCannotFindHost, "A server with the specified hostname could not be found.", url);
        case CURLE_OPERATION_TIMEDOUT:
            return makeError(URLErrorTimedOut, "The request timed out.", url);
        // These four mean that the connection broke before or during the reply, as when a server
        // closes after 400 of 1000 announced bytes.
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return makeError(URLErrorNetworkConnectionLost, "The network connection was lost.", url);
        case CURLE_PEER_FAILED_VERIFICATION: {
            Error error = makeError(URLErrorServerCertificateUntrusted,
                                    "The certificate for this server is invalid. You might be connecting to a server "
                                    "that is pretending to be \u201c" + host +
                                        "\u201d which could put your confidential information at risk.",
                                    url);
            std::string trust = "Server certificate for " + host;
            trust += t.peerCertificate.empty() ? ": not available" : ": " + t.peerCertificate;
            trust += "; not trusted: ";
            // If the chain verified but the certificate names another host, OpenSSL recorded no
            // failure; curl's own message then gives the reason.
            trust += !t.peerVerifyError.empty() ? t.peerVerifyError : std::string(t.errorBuffer);
            error.userInfo[kURLErrorFailingURLPeerTrustErrorKey] = trust;
            return error;
        }
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return makeError(URLErrorSecureConnectionFailed,
                             "An SSL error has occurred and a secure connection to the server cannot be made.", url);
        case CURLE_URL_MALFORMAT:
            return makeError(URLErrorBadURL, "bad URL", url);
        case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: the reply was not HTTP
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
            return makeError(URLErrorBadServerResponse, "The server returned a bad response.", url);
        default:
            return makeError(URLErrorUnknown, "An unknown error occurred.", url);
    }
}

// Hands the outcome to the transfer's queue; the transfer keeps nothing of
// its handler.
void deliver(Transfer& t, std::shared_ptr<const HTTPURLResponse> response, std::optional<std::string> data,
             std::optional<Error> error) {
    auto queue = t.queue ? std::move(t.queue) : OperationQueue::mainQueue();
    queue->addOperation([handler = std::move(t.handler), response = std::move(response), data = std::move(data),
                         error = std::move(error)]() mutable {
        if (handler) handler(std::move(response), std::move(data), std::move(error));
    });
}

class Loader {
public:
    static Loader& shared() {
        static auto* loader = new Loader;  // never destroyed; its thread ends at shutdown
        return *loader;
    }

    void start(std::unique_ptr<Transfer> transfer) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                // The process is ending: the transfer is abandoned, its handler never runs.
                abandoned_.push_back(std::move(transfer));
                return;
            }
            transfer->times.handedOver = std::chrono::steady_clock::now();
            // A wake-up is still pending when the list was not empty.
            wake = incoming_.empty();
            incoming_.push_back(std::move(transfer));
            hasIncoming_.store(true, std::memory_order_relaxed);
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        // A loop that is looking for work finds it without a wake-up.
        if (wake && !spinning_.load()) curl_multi_wakeup(multi_);
    }

    // Ends the I/O thread at shutdown. Transfers in flight are abandoned as
    // they stand: no handler runs, and nothing of theirs is freed (curl's
    // and OpenSSL's state is torn down with the process).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        curl_multi_wakeup(multi_);
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // exit() called from a handler run on this thread
        } else {
            thread_.join();
        }
    }

    long connectionsOpened() const { return connections_.load(); }

private:
    Loader() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
        // After curl_global_init, so the thread ends before OpenSSL's cleanup.
        runAtShutdown(ShutdownStage::Sources, [this] { stop(); });
    }

    void run() {
        int running = 0;
        bool polledIdle = false;
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> added;
            {
                std::lock_guard lock(mutex_);
                if (stopped_) return;
                added.swap(incoming_);
                hasIncoming_.store(false, std::memory_order_relaxed);
            }
            if (!added.empty()) {
                const auto now = std::chrono::steady_clock::now();
                for (auto& t : added) {
                    t->times.takenIn = now;
                    waiting_.push_back(std::move(t));
                }
            }
            const bool admitted = admitWaiting();
            if (admitted || !polledIdle) curl_multi_perform(multi_, &running);
            polledIdle = false;
            int left = 0;
            bool finished = false;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                finish(message->easy_handle, message->data.result);
                finished = true;
            }
            // Connections freed just now take waiting transfers at once.
            if (finished && !waiting_.empty()) continue;
            // Nothing in flight: the next request often follows the reply
            // just handed over within microseconds; look for it a moment
            // before sleeping.
            if (running == 0 && waiting_.empty() && active_.empty() && spinForIncoming()) {
                polledIdle = true;  // only the new transfer has anything to do
                continue;
            }
            int events = 0;
            curl_multi_poll(multi_, nullptr, 0, waiting_.empty() ? 1000 : 50, &events);
            // Woken with no socket ready (a new transfer, or nothing): no
            // transfer has anything to do until one is added.
            polledIdle = events == 0 && running == 0;
        }
    }

    // True when a transfer arrived within the spin time.
    bool spinForIncoming() {
        spinning_.store(true);
        spinUntil(std::chrono::steady_clock::now() + kIdleSpin,
                  [&] { return hasIncoming_.load(std::memory_order_relaxed); });
        spinning_.store(false);
        // A transfer handed over while the flag was set came without a wake-up.
        std::lock_guard lock(mutex_);
        return !incoming_.empty() || stopped_;
    }

    // Hands waiting transfers to curl while their host has a free connection.
    // A transfer in curl holds its buffers, so the ones that would only queue
    // inside curl wait here, small, in the order they were sent; one whose
    // time-out passes while it waits fails here.
    bool admitWaiting() {
        bool admitted = false;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            Transfer& t = **it;
            if (now >= t.deadline) {
                Error error = makeError(URLErrorTimedOut, "The request timed out.", t.request.url());
                deliver(t, nullptr, std::nullopt, std::move(error));
                it = waiting_.erase(it);
                continue;
            }
            long& busy = busyPerHost_[t.hostKey];
            if (busy >= kMaxConnectionsPerHost) {
                ++it;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - now).count();
            curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
            if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
                Error error = makeError(URLErrorUnknown, "An unknown error occurred.", t.request.url());
                deliver(t, nullptr, std::nullopt, std::move(error));
                it = waiting_.erase(it);
                continue;
            }
            ++busy;
            admitted = true;
            active_.emplace(t.easy, std::move(*it));
            it = waiting_.erase(it);
        }
        return admitted;
    }

    void finish(CURL* easy, CURLcode result) {
        auto it = active_.find(easy);
        if (it == active_.end()) return;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active_.erase(it);
        TimesObserver& observer = timesObserver();
        const bool observed = observer.set.load(std::memory_order_relaxed);
        if (observed) t->times.finished = std::chrono::steady_clock::now();
        long connects = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);

        // A kept connection that the server closed meanwhile (its keep-alive
        // ran out) can fail only as the request is written, which curl does
        // not retry: the request did not reach the server, so it goes once
        // more on a new connection.
        const bool sendAgain = result == CURLE_SEND_ERROR && connects == 0 && !t->headersArrived && !t->sentAgain;
        // The reply is handed over first; the bookkeeping below waits for no one.
        if (!sendAgain) handOver(*t, result);

        if (auto busy = busyPerHost_.find(t->hostKey); busy != busyPerHost_.end() && --busy->second <= 0)
            busyPerHost_.erase(busy);
        // The connection may outlive this transfer: forget it in its TLS context.
        curl_tlssessioninfo* tls = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
            tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals)
            SSL_CTX_set_ex_data(SSL_get_SSL_CTX(static_cast<SSL*>(tls->internals)), sslExIndex(), nullptr);
        curl_multi_remove_handle(multi_, easy);
        connections_ += connects;
        if (observed) {
            std::lock_guard lock(observer.mutex);
            if (observer.observer) observer.observer(t->times);
        }

        if (sendAgain) {
            t->sentAgain = true;
            t->received.clear();
            t->responseHeaders.clear();
            t->errorBuffer[0] = '\0';
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
            waiting_.push_front(std::move(t));
        }
    }

    // Stores the reply's cookies and hands the reply or the error to the
    // transfer's queue.
    static void handOver(Transfer& t, CURLcode result) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        std::shared_ptr<const HTTPURLResponse> response;
        if (t.headersArrived && status > 0) {
            // Cookies are stored before anyone sees the reply.
            HTTPCookieStorage::sharedHTTPCookieStorage().setCookiesFromResponseHeaders(t.responseHeaders,
                                                                                       t.request.url());
            response = std::make_shared<HTTPURLResponse>(t.request.url(), status, std::move(t.responseHeaders));
        }
        if (result == CURLE_OK && response) {
            deliver(t, std::move(response), std::move(t.received), std::nullopt);
            return;
        }
        Error error = result == CURLE_OK
                          ? makeError(URLErrorBadServerResponse, "The server returned a bad response.", t.request.url())
                          : errorForTransfer(result, t);
        std::optional<std::string> data;
        if (response) data = std::move(t.received);
        deliver(t, std::move(response), std::move(data), std::move(error));
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::unique_ptr<Transfer>> abandoned_;  // sent after the shutdown
    bool stopped_ = false;
    std::atomic<bool> hasIncoming_{false};  // incoming_ is not empty
    std::atomic<bool> spinning_{false};     // the loop is looking for work: no wake-up needed
    std::thread thread_;
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // I/O thread only
    std::deque<std::unique_ptr<Transfer>> waiting_;                // I/O thread only
    std::unordered_map<std::string, long> busyPerHost_;            // I/O thread only
    // Written by the I/O thread and read by any caller, hence atomic.
    std::atomic<long> connections_{0};
};

// Sets up the easy handle; on a request that cannot be sent, the error.
std::optional<Error> prepare(Transfer& t) {
    const URLRequest& request = t.request;
    const URL& url = request.url();
    const std::string scheme = [&] {
        std::string s = url.scheme().value_or("");
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }();
    if (scheme != "http" && scheme != "https") return makeError(URLErrorUnsupportedURL, "unsupported URL", url);
    if (!url.host()) return makeError(URLErrorBadURL, "bad URL", url);
    if (!isSafeHeaderText(request.HTTPMethod()) || request.HTTPMethod().empty() ||
        request.HTTPMethod().find_first_of(" \t") != std::string::npos)
        return makeError(URLErrorBadURL, "bad URL", url);

    t.easy = easyHandles().take();
    if (!t.easy) return makeError(URLErrorUnknown, "An unknown error occurred.", url);
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.absoluteString().c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, writeHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));  // a floor whatever the system policy allows

    // curl loads no CAs itself: the context gets the shared store.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslContextFunction);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

    double timeout = request.timeoutInterval();
    if (!(timeout > 0) || !std::isfinite(timeout)) timeout = kDefaultTimeoutInterval;
    // The time-out runs from now, also while the transfer waits for a
    // connection; it is set on the handle when the transfer gets one.
    t.deadline = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long long>(std::min(timeout * 1000.0, 1e9)));
    t.hostKey = scheme + "://" + *url.host() + ":" + url.port().value_or(scheme == "https" ? "443" : "80");

    bool hasContentType = false, hasCookie = false;
    for (const auto& [name, value] : request.allHTTPHeaderFields()) {
        if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value) ||
            name.find_first_of(": \t") != std::string::npos) {
            log("URLConnection: a header field with a line break or a bad name was not sent");
            continue;
        }
        if (sameField(name, "Content-Type")) hasContentType = true;
        if (sameField(name, "Cookie")) hasCookie = true;
        // "Name;" sends a field with an empty value; "Name:" would remove it.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (!hasCookie)
        if (auto cookie = HTTPCookieStorage::sharedHTTPCookieStorage().cookieHeaderForURL(url))
            t.headerList = curl_slist_append(t.headerList, ("Cookie: " + *cookie).c_str());
    t.headerList = curl_slist_append(t.headerList, "Expect:");

    const std::string& method = request.HTTPMethod();
    const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
    if (request.HTTPBody() || bodyMethod) {
        t.body = request.HTTPBody().value_or("");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
        // Like the platform's URL loading, a body sent without a type goes
        // labelled as a form; a request without a body gets no type.
        if (!hasContentType)
            t.headerList = curl_slist_append(t.headerList, request.HTTPBody()
                                                               ? "Content-Type: application/x-www-form-urlencoded"
                                                               : "Content-Type:");
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
    return std::nullopt;
}

}  // namespace

void URLConnection::sendAsynchronousRequest(const URLRequest& request, std::shared_ptr<OperationQueue> queue,
                                            URLReplyHandler handler) {
    Loader& loader = Loader::shared();  // initializes curl before any easy handle
    auto transfer = std::make_unique<Transfer>(request, std::move(queue), std::move(handler));
    if (auto error = prepare(*transfer)) {
        deliver(*transfer, nullptr, std::nullopt, std::move(error));
        return;
    }
    loader.start(std::move(transfer));
}

void URLConnection::addTrustedCAFile(const std::string& pemPath) {
    FILE* file = std::fopen(pemPath.c_str(), "r");
    if (!file) {
        log("URLConnection: cannot read the CA file " + pemPath);
        return;
    }
    // Collected without the lock, so reading the file does not hold up a handshake that needs the
    // list.
    std::vector<X509*> read;
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) read.push_back(certificate);
    std::fclose(file);
    ERR_clear_error();  // the end of the file leaves a "no start line" error
    if (read.empty()) {
        log("URLConnection: no certificate in the CA file " + pemPath);
        return;
    }
    TrustedCAs& cas = trustedCAs();
    std::lock_guard lock(cas.mutex);
    cas.files.push_back(pemPath);
    // Ownership of the certificates passes to the shared list. Contexts set up from now on include
    // them.
    cas.certificates.insert(cas.certificates.end(), read.begin(), read.end());
}

std::vector<std::string> URLConnection::trustedCAFiles() {
    TrustedCAs& cas = trustedCAs();
    std::lock_guard lock(cas.mutex);
    // The copy is made while the lock is held, so the caller can use it freely afterwards.
    return cas.files;
}

// Creates the loader, and so initializes curl, if nothing was sent yet; the I/O thread is not
// started by this.
long URLConnection::connectionsOpened() { return Loader::shared().connectionsOpened(); }

void URLConnection::setTransferTimesObserver(std::function<void(const URLTransferTimes&)> observer) {
    TimesObserver& o = timesObserver();
    std::lock_guard lock(o.mutex);
    o.set = static_cast<bool>(observer);
    o.observer = std::move(observer);
}

}  // namespace platform
