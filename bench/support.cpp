/*
 * Builds a local betting service once per process and gives the benchmarks two ways to load it
 * with the same bet: through the client library on the main loop, or through a curl multi handle
 * on the calling thread. Both paths fill a window of requests, then start a new one as each is
 * answered, and report what failed or went unanswered. Env comes first, because RawClient takes
 * its URL and trust file from it and ServiceLoad its thread set. Load is measured by comparing
 * per-thread CPU times from /proc at the start and end of a run.
 */
#include "bench/support.h"

#include <curl/curl.h>
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "platform/core/main_loop.h"
#include "platform/net/url_loader.h"
#include "platform/store/pasteboard.h"
#include "platform/web/web_view.h"
#include "wagerin/WagerinSettings.h"
#include "wagerin/WagerinWebViewController.h"

namespace bench {

namespace {

// These three are registered with the service and passed to the client library, so both sides have
// to use the same values.
const std::string kClientID = "bench-client";
const std::string kClientSecret = "bench-secret-31c7";
const std::string kRedirectURI = "wagerin-bench://authorize";

// Connections per host, as the platform loader allows.
constexpr long kMaxConnectionsPerHost = 6;

std::string makeTempDir(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so the string returned below is the name
    // of the directory it created.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    return pattern;
}

}  // namespace

bool smoke() {
    const char* value = std::getenv("WAGERIN_BENCH_SMOKE");
    // Unset, empty and exactly "0" mean off. Other text turns smoke mode on, even "false".
    return value && *value && std::string(value) != "0";
}

std::size_t count(std::size_t full, std::size_t tiny) { return smoke() ? tiny : full; }

// ---------------------------------------------------------------------------

Env& Env::get() {
    static Env* env = new Env;  // lives for the whole process, as the loader does
    return *env;
}

// Finds the service's threads by subtracting a snapshot taken before it is built from one taken
// after it starts. A thread that something else starts in between would be counted as the
// service's, so keep unrelated work out of that stretch.
Env::Env() {
    const std::set<int> before = processThreads();
    wagerin_service::Options options;
    options.certDirectory = makeTempDir("wagerin-bench-certs");
    // Every connection holds a worker while it is open; the SDK and the raw
    // client each open up to six, and earlier runs may leave idle ones.
    options.workerThreads = 64;
    service_ = std::make_unique<wagerin_service::Service>(options);
    service_->start();
    std::this_thread::sleep_for(100ms);  // the pools' threads start
    for (int tid : processThreads())
        if (!before.count(tid)) serviceThreads_.insert(tid);

    service_->registerClient(kClientID, kClientSecret, kRedirectURI);
    // Registering the token directly lets both clients bet without an authorization exchange
    // first.
    service_->addAccessToken(kToken, "player-1");
    platform::URLConnection::addTrustedCAFile(service_->caFile());
    // The raw client's trust: the bundle libcurl uses by default, then the service's CA.
    trustFile_ = (std::filesystem::path(options.certDirectory) / "trust.pem").string();
    {
        std::string bundle;
        // This handle only serves to ask libcurl for its default bundle path, which is copied
        // before the handle is cleaned up. If there is no default, bundle stays empty and is
        // skipped below.
        if (CURL* probe = curl_easy_init()) {
            char* path = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) bundle = path;
            curl_easy_cleanup(probe);
        }
        // The stream closes at the end of this block, so the file is fully written before a client
        // reads it.
        std::ofstream out(trustFile_, std::ios::binary);
        for (const std::string& file : {bundle, service_->caFile()}) {
            if (file.empty()) continue;
            std::ifstream in(file, std::ios::binary);
            // The newline keeps one file's END line apart from the next file's BEGIN line if the
            // first has no final line break.
            out << in.rdbuf() << "\n";
        }
    }
    platform::ui::WebView::trustCAForHosts(service_->caFile(), {"127.0.0.1"});

    WagerinAPIURL = service_->httpsBase() + "/1.0";
    WagerinAuthorizeURL = service_->httpsBase() + "/track?action=authorize";
    WagerinBatchURL = service_->httpsBase();
    WagerinBatchVersion = "1.0";
    // Unlike the URLs above, this is a bare host and port, and it uses the service's plain HTTP
    // port.
    WagerinVerifyURL = "127.0.0.1:" + std::to_string(service_->httpPort());
    WagerinCookieDomain = "127.0.0.1";
    dataDir_ = makeTempDir("wagerin-bench-data");
    platform::Pasteboard::setDataDirectory(dataDir_);
}

std::shared_ptr<Wagerin> Env::makeClient() {
    auto client = Wagerin::initWithClientID(kClientID, kClientSecret, kRedirectURI);
    client->setAccessToken(kToken);
    // The sign-in page is preloaded at start; let it finish before measuring.
    platform::runMainLoopUntil(
        [&] { return client->currentWebView() && client->currentWebView()->finishedLoading(); }, 10s);
    // Gives work still queued on the main loop a chance to run before the caller starts timing.
    platform::runMainLoopFor(50ms);
    return client;
}

std::string Env::betURL() const {
    // The path comes from the client library itself, so the raw client follows if the library
    // changes it. The token is not escaped here and must hold only characters that are legal in a
    // query.
    return service_->httpsBase() + "/1.0" + Wagerin::getBetPath(kGame) + "?access_token=" + kToken;
}

// ---------------------------------------------------------------------------

std::set<int> processThreads() {
    std::set<int> tids;
    DIR* dir = opendir("/proc/self/task");
    // Without a readable /proc the set is empty, and threadCount() returns 0.
    if (!dir) return tids;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers to the last character count, which drops "." and "..".
        if (end != entry->d_name && *end == '\0') tids.insert(static_cast<int>(tid));
    }
    closedir(dir);
    return tids;
}

std::size_t threadCount() { return processThreads().size(); }

ThreadCPU::ThreadCPU(std::set<int> tids) : tids_(std::move(tids)) {}

// A thread that has exited has no schedstat to read and is left out, so the result can be shorter
// than tids.
std::vector<std::pair<int, double>> ThreadCPU::read(const std::set<int>& tids) {
    std::vector<std::pair<int, double>> times;
    for (int tid : tids) {
        // The first field of schedstat: nanoseconds this thread ran.
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        double ns = 0;
        if (in >> ns) times.emplace_back(tid, ns / 1e9);
    }
    return times;
}

void ThreadCPU::start() { before_ = read(tids_); }

// Subtracts each thread's time at start() from its time now. Threads going from 1.0 to 1.5 s and
// from 2.0 to 2.2 s give a total of 0.7 and a busiest of 0.5. A thread that had no reading at
// start() counts from zero, and one that has since exited adds nothing. The starting times are
// kept, so a second call measures from the same point.
ThreadCPU::Reading ThreadCPU::stop() const {
    Reading reading;
    for (const auto& [tid, seconds] : read(tids_)) {
        const auto was = std::find_if(before_.begin(), before_.end(), [&](const auto& e) { return e.first == tid; });
        const double used = seconds - (was == before_.end() ? 0 : was->second);
        reading.total += used;
        reading.busiest = std::max(reading.busiest, used);
    }
    return reading;
}

// Measuring begins on construction, so create this right before the timed work.
ServiceLoad::ServiceLoad() : cpu_(Env::get().serviceThreads()) { cpu_.start(); }

void ServiceLoad::finish(benchmark::State& state, double wallSeconds) {
    const auto reading = cpu_.stop();
    // Avoids dividing by zero; the counters are then not set. Otherwise 3 s of CPU over 2 s of
    // wall time gives a service_cpu of 1.5.
    if (wallSeconds <= 0) return;
    state.counters["service_cpu"] = reading.total / wallSeconds;
    state.counters["service_busiest"] = reading.busiest / wallSeconds;
}

// ---------------------------------------------------------------------------

void reportFailure(const platform::HTTPURLResponse* response, const platform::Error& error) {
    // The description only: the user info holds the URL, and with it the token.
    std::fprintf(stderr, "bet failed: %s %ld: %s (HTTP status %ld)\n", error.domain.c_str(), error.code,
                 error.description().c_str(), response ? response->statusCode() : 0L);
}

// With 3000 bets and 64 in flight, the loop at the end issues 64, and each callback issues one
// more until 3000 are out. The callbacks run on the main loop that this function drives, so the
// counters need no lock.
std::size_t sdkBets(Wagerin& client, std::size_t total, std::size_t inFlight) {
    static const nlohmann::json body = nlohmann::json::parse(kBetBody);
    std::size_t issued = 0, done = 0, failed = 0;
    // Declared before it is assigned so that the lambda can capture it by reference and call
    // itself.
    std::function<void()> issue;
    issue = [&] {
        ++issued;
        client.betForGame(
            kGame, body,
            [&](std::optional<nlohmann::json> reply) {
                // A reply without an "id" counts as a failure, though nothing is printed for it.
                if (!reply || !reply->is_object() || !reply->contains("id")) ++failed;
                ++done;
                if (issued < total) issue();
            },
            [&](std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string>,
                const platform::Error& error) {
                // Prints only while no failure has been counted, so a run in which every bet fails
                // does not flood stderr.
                if (!failed) reportFailure(response.get(), error);
                ++failed;
                ++done;
                if (issued < total) issue();
            });
    };
    while (issued < std::min(total, inFlight)) issue();
    platform::runMainLoopUntil([&] { return done == total; }, 300s);
    // Bets unanswered after 300 s count as failures: 2990 done out of 3000 with 4 failed returns
    // 14.
    return failed + (total - done);
}

// ---------------------------------------------------------------------------

struct RawClient::Impl {
    CURLM* multi = nullptr;
    // Curl keeps a pointer to this list, not a copy, so it has to outlive the transfers that use
    // it.
    curl_slist* headers = nullptr;
    std::string url;
    // Shared by all the POSTs. CURLOPT_POSTFIELDS does not copy the data, so this must not change
    // while transfers are pending.
    std::string body = kBetBody;
    std::string caFile;
    // Transfers added by addOne() and not yet collected by drive(); newConnectionRequest() does
    // not count here.
    std::size_t running = 0;

    struct Request {
        std::string received;
    };

    // Curl may deliver a reply in several pieces, hence the append. Returning anything but the
    // full byte count would make it abort the transfer.
    static size_t write(char* data, size_t size, size_t count, void* userData) {
        static_cast<Request*>(userData)->received.append(data, size * count);
        return size * count;
    }

    // A handle for `target` set up as the loader sets its own, its reply
    // written into `request`.
    CURL* newEasy(const std::string& target, Request* request) const {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // Keeps libcurl from using signals for timeouts, which matters in a process with many
        // threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
        // No CA directory: curl then keeps the parsed store for the next connections.
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
        return easy;
    }

    // The Request is owned by the transfer: its pointer travels in CURLOPT_PRIVATE, and drive()
    // deletes it once the transfer is done.
    void addOne() {
        auto* request = new Request;
        CURL* easy = newEasy(url, request);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, request);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_multi_add_handle(multi, easy);
        ++running;
    }

    // Drives the transfers; each finished one may start another (`more`).
    std::size_t drive(long& connections, const std::function<bool()>& more) {
        std::size_t failed = 0;
        int stillRunning = 0;
        const auto deadline = Clock::now() + 300s;
        while (running > 0 && Clock::now() < deadline) {
            curl_multi_perform(multi, &stillRunning);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                long status = 0, connects = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
                // The count is 0 for a transfer that reused a connection, so the sum is the number
                // of connections opened.
                connections += connects;
                Request* request = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
                // Looser than the check in sdkBets(): a status of 200 with any body passes, and
                // the JSON is not parsed.
                if (message->data.result != CURLE_OK || status != 200 || !request || request->received.empty())
                    ++failed;
                // The message is invalid once its handle is removed, so everything needed from it
                // is read above.
                curl_multi_remove_handle(multi, easy);
                curl_easy_cleanup(easy);
                delete request;
                --running;
                if (more()) addOne();
            }
            // Waits for socket activity for at most a second, so the deadline is still checked
            // when nothing arrives. It is skipped after the last transfer, where it would only add
            // idle time to the result.
            if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        return failed + running;
    }
};

RawClient::RawClient() : impl_(std::make_unique<Impl>()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    impl_->multi = curl_multi_init();
    // With 64 bets in flight, 6 are on the wire and the other 58 wait inside curl.
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerHost);
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    impl_->headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // A header name with no value removes the header, so curl never waits for a 100 Continue
    // before sending a body.
    impl_->headers = curl_slist_append(impl_->headers, "Expect:");
    impl_->url = Env::get().betURL();
    impl_->caFile = Env::get().trustFile();
}

RawClient::~RawClient() {
    curl_multi_cleanup(impl_->multi);
    curl_slist_free_all(impl_->headers);
}

std::size_t RawClient::bets(std::size_t total, std::size_t inFlight) {
    std::size_t issued = 0;
    while (issued < std::min(total, inFlight)) {
        impl_->addOne();
        ++issued;
    }
    // The callback both grants and counts each further bet. For 24 bets at 12 in flight, 12 start
    // above and 12 are granted here.
    return impl_->drive(connections_, [&] {
        if (issued >= total) return false;
        ++issued;
        return true;
    });
}

void RawClient::add(std::size_t total) {
    for (std::size_t i = 0; i < total; ++i) impl_->addOne();
    // One pass takes every transfer in (the first ones start, the rest wait
    // for a connection), as the loader's thread does with what it is handed.
    int stillRunning = 0;
    curl_multi_perform(impl_->multi, &stillRunning);
}

std::size_t RawClient::drive() {
    // Never grants a replacement, so only the transfers already added are run.
    return impl_->drive(connections_, [] { return false; });
}

// Call this with no bets pending: its loop takes completion messages for other handles off the
// queue and drops them, so drive() would never see those. The Request can live on the stack
// because the handle is removed before returning.
std::optional<double> RawClient::newConnectionRequest(const std::string& url) {
    Impl::Request request;
    CURL* easy = impl_->newEasy(url, &request);
    curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // Timing starts after the handle is set up, so it covers connecting, sending and receiving but
    // not the preparation.
    const auto start = Clock::now();
    curl_multi_add_handle(impl_->multi, easy);
    int running = 1;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        curl_multi_perform(impl_->multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(impl_->multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        if (!done) curl_multi_poll(impl_->multi, nullptr, 0, 1000, nullptr);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    long status = 0, connects = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    connections_ += connects;
    curl_multi_remove_handle(impl_->multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (result != CURLE_OK || status != 200) return std::nullopt;
    return ms;
}

// ---------------------------------------------------------------------------

double quantile(std::vector<double>& samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank, counted from 1. For 10 samples, q = 0.5 gives rank 5 and q = 0.95 gives
    // ceil(9.5) = 10, the largest. The clamp lifts the rank 0 of q = 0 to 1, so the index below
    // cannot wrap.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

int benchMain(int argc, char** argv) {
    platform::initMainThread();
    benchmark::Initialize(&argc, argv);
    // An unknown flag ends the run here, before the service is started.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Env::get();  // before any other thread, so the service's threads are known
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
