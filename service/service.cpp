// The HTTP layer of the service: three cpp-httplib servers (HTTP, HTTPS, and
// HTTPS with a certificate nobody trusts) that record each request, apply
// the fault switches, answer the admin endpoints and hand the rest to the
// handlers.
#include "service/service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/certificates.h"
#include "service/handlers.h"
#include "service/text.h"
#include "service/tls_server.h"

namespace wagerin_service {

using nlohmann::json;

namespace {

// Which of the three servers took a request. The code only tests for Http or not Http: that sets
// the recorded `tls` flag and decides whether an unreadable request ends its connection.
enum class Listener { Http, Https, Untrusted };

// Requests seen so far on the connection that this worker thread serves (a
// worker serves one connection from accept to close).
thread_local long requestsOnConnection = 0;

// Whether the request being answered on this worker reached the routes; a
// response made without them is cpp-httplib's refusal of a request it could
// not read. Cleared after every response.
thread_local bool requestRouted = false;

// The worker pool of a server, counting the connections it is handed: the
// server enqueues one job per accepted connection, which serves it until it
// is closed.
class CountingQueue : public httplib::TaskQueue {
public:
    // The counters are held by reference: the pools of all three servers add to the same pair,
    // which must outlive them.
    CountingQueue(std::size_t threads, std::atomic<long>& accepted, std::atomic<long>& open)
        : pool_(threads), accepted_(accepted), open_(open) {}
    // Both counters go up before the job is queued, so a connection that still waits for a free
    // worker is already open. With one worker and two clients, the open count is 2 while one is
    // served.
    void enqueue(std::function<void()> fn) override {
        ++accepted_;
        ++open_;
        pool_.enqueue([fn = std::move(fn), &open = open_] {
            // Pool threads are reused and the counter is thread-local. Without this reset the
            // first request of a new connection would look like one on a reused connection, and a
            // Drop fault would answer it differently.
            requestsOnConnection = 0;
            fn();
            --open;
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::atomic<long>& accepted_;
    std::atomic<long>& open_;
};

// Headers that cpp-httplib adds to a request itself.
bool addedByServer(const std::string& name) {
    // The match is exact, and a header of the same name sent by the client is left out of the
    // record too.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Gives the port in host byte order, or -1 for other address families such as Unix sockets, which
// then matches no listening port.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The connected sockets of this process whose local port is one of `ports`
// (and, when given, whose peer port is `peerPort`): the connections that our
// servers accepted.
std::vector<int> acceptedSockets(const std::vector<int>& ports, int peerPort) {
    std::vector<int> found;
    // On Linux this directory has one numeric entry per open descriptor of the process. If it
    // cannot be opened, the result is empty.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", and the descriptor that this very scan uses.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // These two calls do the filtering: files and pipes fail the first, listening sockets have
        // no peer and fail the second. What remains is connected sockets.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        int port = portOf(local);
        // A client in this same process has our port as its peer, not as its local port. For a
        // client on 50000 talking to 8080, the end with local port 8080 is kept and the end with
        // local port 50000 is skipped.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
        if (peerPort >= 0 && portOf(peer) != peerPort) continue;
        // The descriptors stay the property of whoever opened them; callers here only shut them
        // down and never close them.
        found.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    return found;
}

bool isLoopback(const std::string& address) {
    // The last form is an IPv4 loopback address written as an IPv4-mapped IPv6 one, such as
    // ::ffff:127.0.0.1.
    return text::startsWith(address, "127.") || address == "::1" || text::startsWith(address, "::ffff:127.");
}

// The spellings that the admin endpoint accepts. `kindNamed` searches through this function, so a
// new kind needs a case here and an entry in the list there.
const char* kindName(Fault::Kind kind) {
    switch (kind) {
        case Fault::Kind::None: return "none";
        case Fault::Kind::Status: return "status";
        case Fault::Kind::NotJSON: return "not_json";
        case Fault::Kind::NotUTF8: return "not_utf8";
        case Fault::Kind::Empty: return "empty";
        case Fault::Kind::Drop: return "drop";
        case Fault::Kind::HugeBody: return "huge_body";
    }
    return "none";
}

std::optional<Fault::Kind> kindNamed(const std::string& name) {
    for (auto kind : {Fault::Kind::None, Fault::Kind::Status, Fault::Kind::NotJSON, Fault::Kind::NotUTF8,
                      Fault::Kind::Empty, Fault::Kind::Drop, Fault::Kind::HugeBody}) {
        if (name == kindName(kind)) return kind;
    }
    return std::nullopt;
}

json toJSON(const RecordedRequest& r) {
    // An array of [name, value] pairs rather than an object, so a header that was sent twice
    // appears twice.
    json headers = json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    return {{"method", r.method}, {"path", r.path},      {"raw_query", r.rawQuery}, {"query", r.query},
            {"headers", headers}, {"body", r.body}, {"tls", r.tls}};
}

void apply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    // `set_header` adds rather than replaces, so a name that the reply lists twice is sent twice.
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.contentType.c_str());
}

}  // namespace

// State shared by the worker threads, the listening threads and the callers of Service.
// `recorded`, `faults` and `stopping` are each guarded by the mutex declared beside them, the two
// counters are atomic, and no method holds two of these mutexes at once.
struct Service::Impl {
    // The registry reads `options`, not `o`, which has been moved from by then. This relies on
    // `options` being declared before `registry`.
    explicit Impl(Options o) : options(std::move(o)), registry(options.apiVersion) {}

    Options options;
    Registry registry;

    std::string certDirectory;
    // True only when `start` made a temporary directory itself; the destructor deletes the
    // directory in that case and leaves one given by the caller alone.
    bool ownsCertDirectory = false;
    CertificateFiles certificates;

    std::unique_ptr<httplib::Server> http;
    std::unique_ptr<TLSServer> https;
    std::unique_ptr<TLSServer> untrusted;
    std::vector<std::thread> threads;
    // In the order HTTP, HTTPS, untrusted, as in the arrays of `start` and `stop`. All are 0
    // before the first start, and they keep their last values after a stop.
    int ports[3] = {0, 0, 0};
    bool running = false;
    std::atomic<long> connections{0};
    std::atomic<long> openConnections{0};

    mutable std::mutex requestsMutex;
    mutable std::condition_variable requestsChanged;
    std::vector<RecordedRequest> recorded;

    std::mutex faultsMutex;
    std::vector<Fault> faults;

    std::mutex stopMutex;
    std::condition_variable stopChanged;
    // Set by `stop` and cleared by `start`, under `stopMutex`; it cuts short the waits in `pause`.
    bool stopping = false;

    void configure(httplib::Server& server, Listener listener);
    void handle(Listener listener, const httplib::Request& req, httplib::Response& res);
    Reply route(const RecordedRequest& request, const httplib::Request& req);
    Reply admin(const RecordedRequest& request);
    bool applyFault(const RecordedRequest& request, const httplib::Request& req, httplib::Response& res);
    std::optional<Fault> takeFault(const std::string& path);
    void pause(std::chrono::milliseconds duration);
    void record(RecordedRequest request);
    std::vector<int> ourPorts() const { return {ports[0], ports[1], ports[2]}; }
};

void Service::Impl::configure(httplib::Server& server, Listener listener) {
    // At least one worker, since a negative option converted to `size_t` would become an enormous
    // thread count.
    std::size_t workers = static_cast<std::size_t>(std::max(1, options.workerThreads));
    // Each server asks for its own queue and owns it, so the default of 32 workers means up to 96
    // for the three servers.
    server.new_task_queue = [this, workers] { return new CountingQueue(workers, connections, openConnections); };
    // Keep-alive stays on; an idle connection holds a worker, so it is let go
    // after a short while.
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(2);
    server.set_tcp_nodelay(true);
    auto handler = [this, listener](const httplib::Request& req, httplib::Response& res) {
        handle(listener, req, res);
    };
    // In these regular expressions a dot does not match a line break, so ".*" would miss a path
    // that holds an encoded newline once it is decoded.
    const std::string any = "[\\s\\S]*";
    // cpp-httplib sends HEAD requests to the GET handlers too. `request.method` is then "HEAD",
    // which the GET-only routes answer with 405.
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Patch(any, handler);
    server.Delete(any, handler);
    server.Options(any, handler);
    // An exception thrown while handling a request becomes a JSON 500 instead of the library's own
    // answer.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        apply(errorReply(500, "server_error", "The service failed on this request"), res);
    });
    // A request that cpp-httplib refuses before the routes gets a JSON error
    // too. Its unread rest would be taken for the next request, so over TLS,
    // where it stays in the session, the connection ends after the answer.
    server.set_error_handler(httplib::Server::HandlerWithResponse([listener](const httplib::Request&,
                                                                             httplib::Response& res) {
        // cpp-httplib calls this handler for every status of 400 and above, including the ones our
        // routes chose. Without this test a 404 from `route` would have its body replaced by "The
        // request cannot be read".
        if (requestRouted) return httplib::Server::HandlerResponse::Unhandled;
        const int status = res.status;
        apply(errorReply(status, "invalid_request", "The request cannot be read"), res);
        if (listener != Listener::Http) {
            res.set_header("Connection", "close");
            TLSServer::endConnectionAfterResponse();
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    // The logger runs once a response has been written, which makes it the place to clear the
    // flag. If it stayed set, an unreadable request that follows a good one on this worker would
    // pass for a routed one.
    server.set_logger([](const httplib::Request&, const httplib::Response&) { requestRouted = false; });
}

void Service::Impl::record(RecordedRequest request) {
    {
        std::lock_guard lock(requestsMutex);
        recorded.push_back(std::move(request));
    }
    // Notified after the lock is released, so a woken waiter does not block on it at once. All
    // waiters are woken because each may wait for a different count.
    requestsChanged.notify_all();
}

void Service::Impl::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(stopMutex);
    // Waits out the duration unless the service stops. A 60 second delay ends after one second if
    // `stop` is called then, and a wait begun after that call returns immediately; otherwise a
    // delayed request would hold up the shutdown.
    stopChanged.wait_for(lock, duration, [this] { return stopping; });
}

// Finds the first fault for the path and uses up one of its turns. Search and countdown share one
// lock, so two workers cannot both take the last turn. The caller gets a copy and can wait out the
// delay without the lock.
std::optional<Fault> Service::Impl::takeFault(const std::string& path) {
    std::string unversioned = stripVersion(path, options.apiVersion);
    std::lock_guard lock(faultsMutex);
    for (auto& fault : faults) {
        // A used-up fault stays in the list but is passed over, which lets a later fault with the
        // same prefix take effect.
        if (fault.times == 0) continue;
        if (!text::startsWith(path, fault.pathPrefix) && !text::startsWith(unversioned, fault.pathPrefix)) continue;
        // Negative counts are left alone and so never run out. With `times` 2 the count goes 2, 1,
        // 0, and the third request is no longer matched.
        if (fault.times > 0) --fault.times;
        return fault;
    }
    return std::nullopt;
}

// True when the fault answered the request (or dropped it).
bool Service::Impl::applyFault(const RecordedRequest& request, const httplib::Request& req, httplib::Response& res) {
    auto fault = takeFault(request.path);
    if (!fault) return false;
    // The delay comes before the switch, so it applies to every kind.
    if (fault->delay.count() > 0) pause(fault->delay);
    switch (fault->kind) {
        case Fault::Kind::None:
            // The turn is spent and the delay is over; returning false lets `handle` go on to the
            // normal answer.
            return false;
        case Fault::Kind::Status:
            res.status = fault->status;
            res.set_content(fault->body, kJSONContentType);
            return true;
        case Fault::Kind::NotJSON:
            // No status is set here or in the next kinds, so cpp-httplib fills in its default, 200
            // for a request without a Range header.
            res.set_content("<html>this is not JSON</html>", kJSONContentType);
            return true;
        case Fault::Kind::NotUTF8:
            // The bytes FF and FE never occur in valid UTF-8, so a strict decoder fails before it
            // gets to the braces.
            res.set_content(std::string("\xff\xfe{}"), kJSONContentType);
            return true;
        case Fault::Kind::Empty:
            res.set_content("", kJSONContentType);
            return true;
        case Fault::Kind::HugeBody: {
            // The wrapper takes 11 bytes, 9 before the filler and 2 after it. The minimum of 12
            // keeps the subtraction below from wrapping around: `hugeBytes` 20 gives 9 + 9 + 2 =
            // 20 bytes, and 0 gives 12.
            std::size_t size = std::max<std::size_t>(fault->hugeBytes, 12);
            std::string body = "{\"data\":\"";
            body.append(size - 11, 'x');
            body += "\"}";
            res.set_content(std::move(body), kJSONContentType);
            return true;
        }
        case Fault::Kind::Drop: {
            // `handle` has already counted this request, so 1 means the first on its connection.
            // Admin requests on the same connection count as well.
            if (requestsOnConnection > 1) {
                // A client silently retries a request that dies without a
                // reply on a reused connection, so here the reply breaks off
                // after its headers and a few bytes instead.
                res.set_content_provider(1024, kJSONContentType,
                                         [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             // The headers promise 1024 bytes, but 11 are written;
                                             // returning false makes the server give up the
                                             // response, so the client sees a body cut short.
                                             sink.write("{\"partial\":", 11);
                                             return false;
                                         });
                return true;
            }
            // Close the connection before any byte of a reply: shut the
            // socket down (the server closes it when its write fails).
            std::vector<int> sockets;
            // A TLS request can name its own descriptor. A plain one cannot, so its socket is
            // looked up by the pair of local and remote port.
            if (req.ssl) {
                sockets.push_back(SSL_get_fd(req.ssl));
            } else {
                sockets = acceptedSockets({req.local_port}, req.remote_port);
            }
            for (int fd : sockets) {
                // Shut down but not closed: the server still owns the descriptor, and closing it
                // here could let its number be reused before the server closes it again.
                // `SSL_get_fd` gives -1 when there is none.
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            }
            res.set_content("", kJSONContentType);
            return true;
        }
    }
    return false;
}

void Service::Impl::handle(Listener listener, const httplib::Request& req, httplib::Response& res) {
    // Set before anything that can throw, so the 500 from the exception handler is not taken for
    // an unreadable request and rewritten.
    requestRouted = true;
    ++requestsOnConnection;
    RecordedRequest request;
    request.method = req.method;
    // The raw target is split here because cpp-httplib's own path is already decoded. "/a?x=1"
    // gives path "/a" and raw query "x=1"; without a question mark, `npos` makes the path the
    // whole target.
    std::size_t question = req.target.find('?');
    request.path = req.target.substr(0, question);
    if (question != std::string::npos) request.rawQuery = req.target.substr(question + 1);
    request.query = text::parseQuery(request.rawQuery);
    for (const auto& [name, value] : req.headers) {
        if (!addedByServer(name)) request.headers.emplace_back(name, value);
    }
    request.body = req.body;
    request.tls = listener != Listener::Http;

    // Admin calls branch off before recording and faults, so a fault with an empty prefix, which
    // matches every other path, can still be cleared over HTTP.
    if (text::startsWith(request.path, "/_admin/")) {
        apply(isLoopback(req.remote_addr) ? admin(request) : errorReply(403, "forbidden", "Loopback only"), res);
        return;
    }
    // Recorded before the fault and the answer, so dropped requests show up too. A waiter in
    // `waitForRequests` may therefore wake before the client has its reply.
    record(request);
    if (applyFault(request, req, res)) return;
    apply(route(request, req), res);
}

// Tries the fixed paths first, then the API; what neither takes gets a 404.
Reply Service::Impl::route(const RecordedRequest& request, const httplib::Request& req) {
    const std::string& path = request.path;
    if (path == "/profiles/verification/" || path == "/profiles/verification") {
        if (request.method != "GET") return errorReply(405, "method_not_allowed", "Use GET");
        return verifyProfile(registry, request.query);
    }
    if (path == "/track" || path == "/authorize") {
        if (request.method != "GET") return errorReply(405, "method_not_allowed", "Use GET");
        return authorizationPage(registry, request.query, req.get_header_value("Cookie"), path == "/track", request.tls);
    }
    if (text::startsWith(path, "/pages/")) {
        if (request.method != "GET") return errorReply(405, "method_not_allowed", "Use GET");
        // The page gets `pause` for its waiting, so a slow page also ends early when the service
        // stops.
        auto page = testPage(path, request.query, [this](std::chrono::milliseconds d) { pause(d); });
        // A page name that is not known falls through to the API lookup below.
        if (page) return *page;
    }
    ApiCall call;
    call.method = request.method;
    // The API call carries both forms of the path: as sent, and with the version segment stripped
    // for matching.
    call.sentPath = path;
    call.path = stripVersion(path, options.apiVersion);
    call.rawQuery = request.rawQuery;
    call.query = request.query;
    call.body = request.body;
    call.contentType = req.get_header_value("Content-Type");
    call.authorization = req.get_header_value("Authorization");
    if (auto reply = handleApi(registry, call)) return *reply;
    return errorReply(404, "not_found", "No such path");
}

Reply Service::Impl::admin(const RecordedRequest& request) {
    // Cuts off the 8 characters of the prefix, so "/_admin/reset" becomes "reset". `handle` has
    // already checked that they are there.
    const std::string name = request.path.substr(std::string("/_admin/").size());
    if (name == "requests" || name == "connections") {
        if (request.method != "GET") return errorReply(405, "method_not_allowed", "Use GET");
        // The total since the Service was constructed, including the connection that asks; neither
        // "reset" nor a restart sets it back.
        if (name == "connections") return jsonReply(200, {{"connections", connections.load()}});
        // Without a prefix the string is empty, which every path starts with, so all requests are
        // listed.
        auto prefix = request.query.count("prefix") ? request.query.at("prefix") : std::string();
        json list = json::array();
        std::lock_guard lock(requestsMutex);
        for (const auto& r : recorded) {
            if (text::startsWith(r.path, prefix)) list.push_back(toJSON(r));
        }
        return jsonReply(200, {{"requests", list}});
    }
    // The method is checked before the name, so a GET for an unknown endpoint gets 405 rather than
    // 404.
    if (request.method != "POST") return errorReply(405, "method_not_allowed", "Use POST");
    // Clears faults and recorded requests only; registered clients, tokens and profiles stay. The
    // locks are taken one after the other, not nested.
    if (name == "reset") {
        {
            std::lock_guard lock(faultsMutex);
            faults.clear();
        }
        std::lock_guard lock(requestsMutex);
        recorded.clear();
        return jsonReply(200, {{"ok", true}});
    }
    // With exceptions switched off, bad JSON gives a discarded value. That is not an object, so it
    // ends in the same 400 as an array or a number would.
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return errorReply(400, "invalid_request", "The body must be a JSON object");
    // A key of the wrong type counts as missing: required fields then lead to a 400, optional ones
    // to their default.
    auto textOf = [&](const char* key) -> std::optional<std::string> {
        if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
        return body[key].get<std::string>();
    };
    auto numberOf = [&](const char* key, long fallback) -> long {
        // Only integers are taken; 1.5 or "2" gives the fallback.
        return body.contains(key) && body[key].is_number_integer() ? body[key].get<long>() : fallback;
    };
    if (name == "fault") {
        Fault fault;
        fault.pathPrefix = textOf("path_prefix").value_or("");
        auto kind = kindNamed(textOf("kind").value_or("none"));
        if (!kind) return errorReply(400, "invalid_request", "Unknown fault kind");
        fault.kind = *kind;
        fault.delay = std::chrono::milliseconds(numberOf("delay_ms", 0));
        fault.status = static_cast<int>(numberOf("status", 200));
        fault.body = textOf("body").value_or("");
        fault.hugeBytes = static_cast<std::size_t>(numberOf("huge_bytes", static_cast<long>(fault.hugeBytes)));
        fault.times = static_cast<int>(numberOf("times", -1));
        std::lock_guard lock(faultsMutex);
        faults.push_back(fault);
        return jsonReply(200, {{"ok", true}});
    }
    if (name == "client") {
        auto id = textOf("client_id"), secret = textOf("client_secret"), redirect = textOf("redirect_uri");
        if (!id || !secret || !redirect)
            return errorReply(400, "invalid_request", "client_id, client_secret and redirect_uri are needed");
        registry.registerClient(*id, *secret, *redirect);
        return jsonReply(200, {{"ok", true}});
    }
    if (name == "profile") {
        auto sig = textOf("signature"), exp = textOf("expiry"), api = textOf("api_url"), auth = textOf("auth_url"),
             id = textOf("client_id");
        if (!sig || !exp || !api || !auth || !id)
            return errorReply(400, "invalid_request", "signature, expiry, api_url, auth_url and client_id are needed");
        // Filled by position, so the order must match the fields of ProfileTexts.
        registry.vouch({*sig, *exp, *api, *auth, *id});
        return jsonReply(200, {{"ok", true}});
    }
    if (name == "token") {
        auto token = textOf("access_token"), user = textOf("user_id");
        if (!token || !user) return errorReply(400, "invalid_request", "access_token and user_id are needed");
        registry.addToken(*token, *user);
        return jsonReply(200, {{"ok", true}});
    }
    if (name == "code") {
        auto id = textOf("client_id");
        if (!id) return errorReply(400, "invalid_request", "client_id is needed");
        return jsonReply(200, {{"code", registry.issueCode(*id, textOf("user_id").value_or(kDefaultUserID))}});
    }
    return errorReply(404, "not_found", "No such admin endpoint");
}

// --- Service ------------------------------------------------------------------

namespace {

// The services still running when the process ends are stopped before
// OpenSSL and the other libraries clean up, so no worker thread of theirs
// serves a connection through state that is being torn down (a test binary
// keeps one service for its whole life).
std::mutex gRunningMutex;
std::vector<Service*>& runningServices() {
    // Allocated once and never freed, so the list still exists when the exit handler runs,
    // whatever order static objects are destroyed in.
    static auto* services = new std::vector<Service*>();
    return *services;
}

void stopRunningServices() {
    std::vector<Service*> running;
    {
        std::lock_guard lock(gRunningMutex);
        // Works on a copy, because `stop` calls `setRunning`, which locks the same mutex; holding
        // it across the loop would deadlock.
        running = runningServices();
    }
    for (Service* service : running) service->stop();
}

// Exit handlers run newest first: OpenSSL's own is registered before ours.
void stopAtExit() {
    static std::once_flag once;
    // One handler serves every Service in the process, however many are started.
    std::call_once(once, [] {
        OPENSSL_init_ssl(0, nullptr);
        std::atexit(stopRunningServices);
    });
}

void setRunning(Service* service, bool running) {
    std::lock_guard lock(gRunningMutex);
    auto& services = runningServices();
    // Removing the entry first keeps a service from being listed twice.
    services.erase(std::remove(services.begin(), services.end(), service), services.end());
    if (running) services.push_back(service);
}

}  // namespace

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() {
    // The threads must be gone before the certificate files and `impl_` are.
    stop();
    if (impl_->ownsCertDirectory) {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(impl_->certDirectory, ec);
    }
}

void Service::start() {
    Impl& d = *impl_;
    if (d.running) return;
    {
        std::lock_guard lock(d.stopMutex);
        // Left set by an earlier `stop`, this would make every delay return at once after a
        // restart.
        d.stopping = false;
    }
    // A peer that goes away while we write must not end the process.
    struct sigaction current {};
    // Changed only while the default action is in place, so a handler installed by the host
    // program is kept.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

    // A second start finds the directory already set and uses it again.
    if (d.certDirectory.empty()) {
        if (d.options.certDirectory.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "wagerin-service-XXXXXX").string();
            // `mkdtemp` replaces the six X characters in the string itself, so `pattern` holds the
            // real path afterwards.
            if (!mkdtemp(pattern.data())) throw std::runtime_error("service: cannot make a certificate directory");
            d.certDirectory = pattern;
            d.ownsCertDirectory = true;
        } else {
            d.certDirectory = d.options.certDirectory;
        }
    }
    d.certificates = ensureCertificates(d.certDirectory);

    d.http = std::make_unique<httplib::Server>();
    d.https = std::make_unique<TLSServer>(d.certificates.serverCert, d.certificates.serverKey);
    d.untrusted = std::make_unique<TLSServer>(d.certificates.untrustedCert, d.certificates.untrustedKey);
    if (!d.https->is_valid() || !d.untrusted->is_valid())
        throw std::runtime_error("service: the TLS servers cannot use their certificates");
    httplib::Server* servers[3] = {d.http.get(), d.https.get(), d.untrusted.get()};
    const Listener listeners[3] = {Listener::Http, Listener::Https, Listener::Untrusted};
    // The untrusted server has no port option and gets a free port each time.
    const int wanted[3] = {d.options.httpPort, d.options.httpsPort, 0};
    // All three are bound before any thread starts. The ports are thus known early, and a failure
    // can throw with no thread left to join.
    for (int i = 0; i < 3; ++i) {
        d.configure(*servers[i], listeners[i]);
        if (wanted[i] == 0) {
            d.ports[i] = servers[i]->bind_to_any_port(d.options.host);
        } else {
            d.ports[i] = servers[i]->bind_to_port(d.options.host, wanted[i]) ? wanted[i] : -1;
        }
        if (d.ports[i] <= 0)
            throw std::runtime_error("service: cannot listen on " + d.options.host + ":" + std::to_string(wanted[i]));
    }
    // `listen_after_bind` blocks until its server is stopped, so each server needs a thread of its
    // own.
    for (auto* server : servers) d.threads.emplace_back([server] { server->listen_after_bind(); });
    // The servers begin running on other threads, hence the polling; the ten seconds are shared by
    // all three, not given to each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto* server : servers) {
        while (!server->is_running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d.running = true;
    stopAtExit();
    setRunning(this, true);
}

void Service::stop() {
    Impl& d = *impl_;
    if (!d.running) return;
    {
        std::lock_guard lock(d.stopMutex);
        // Set before the servers are stopped, so workers that sit in a fault's delay or a slow
        // page finish soon.
        d.stopping = true;
    }
    d.stopChanged.notify_all();
    httplib::Server* servers[3] = {d.http.get(), d.https.get(), d.untrusted.get()};
    for (auto* server : servers) server->stop();
    // Workers wait on idle keep-alive connections; shutting those sockets
    // down lets them go at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Repeated every 5 ms because one sweep can miss a connection accepted just after it. The loop
    // ends when no server runs or the ten seconds are over.
    for (;;) {
        for (int fd : acceptedSockets(d.ourPorts(), -1)) ::shutdown(fd, SHUT_RDWR);
        bool anyRunning = false;
        for (auto* server : servers) anyRunning = anyRunning || server->is_running();
        if (!anyRunning || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The threads use the server objects, so they are joined before those are destroyed.
    for (auto& thread : d.threads) thread.join();
    d.threads.clear();
    d.http.reset();
    d.https.reset();
    d.untrusted.reset();
    d.running = false;
    setRunning(this, false);
}

// 0 until the first start, and so are the other two ports, which the base URLs below are built
// from.
int Service::httpPort() const { return impl_->ports[0]; }
int Service::httpsPort() const { return impl_->ports[1]; }
std::string Service::httpBase() const { return "http://" + impl_->options.host + ":" + std::to_string(impl_->ports[0]); }
std::string Service::httpsBase() const {
    return "https://" + impl_->options.host + ":" + std::to_string(impl_->ports[1]);
}
std::string Service::untrustedHttpsBase() const {
    return "https://" + impl_->options.host + ":" + std::to_string(impl_->ports[2]);
}
std::string Service::caFile() const { return impl_->certificates.caFile; }

void Service::registerClient(const std::string& clientID, const std::string& clientSecret,
                             const std::string& redirectURI) {
    impl_->registry.registerClient(clientID, clientSecret, redirectURI);
}

std::string Service::issueCode(const std::string& clientID) { return impl_->registry.issueCode(clientID, kDefaultUserID); }

std::string Service::issueCode(const std::string& clientID, const std::string& userID) {
    return impl_->registry.issueCode(clientID, userID);
}

void Service::addAccessToken(const std::string& token, const std::string& userID) {
    impl_->registry.addToken(token, userID);
}

std::map<std::string, std::string> Service::accessTokens() const { return impl_->registry.tokens(); }

void Service::vouchForProfile(const ProfileTexts& profile) { impl_->registry.vouch(profile); }

void Service::addFault(const Fault& fault) {
    std::lock_guard lock(impl_->faultsMutex);
    // Added at the end, so faults added earlier take precedence over this one.
    impl_->faults.push_back(fault);
}

void Service::clearFaults() {
    std::lock_guard lock(impl_->faultsMutex);
    impl_->faults.clear();
}

std::vector<RecordedRequest> Service::requests() const {
    std::lock_guard lock(impl_->requestsMutex);
    // Copied under the lock, so the caller's list does not change as more requests arrive.
    return impl_->recorded;
}

std::vector<RecordedRequest> Service::requestsTo(const std::string& pathPrefix) const {
    std::vector<RecordedRequest> matching;
    std::lock_guard lock(impl_->requestsMutex);
    for (const auto& r : impl_->recorded) {
        if (text::startsWith(r.path, pathPrefix)) matching.push_back(r);
    }
    return matching;
}

void Service::clearRequests() {
    std::lock_guard lock(impl_->requestsMutex);
    impl_->recorded.clear();
}

// Counts everything recorded since the last clear, not just new arrivals: with 3 requests
// recorded, waiting for one more means passing 4. Returns true at once if enough are there
// already, and false on timeout.
bool Service::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->requestsMutex);
    return impl_->requestsChanged.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= count; });
}

long Service::connectionsAccepted() const { return impl_->connections.load(); }
long Service::connectionsOpen() const { return impl_->openConnections.load(); }

}  // namespace wagerin_service
