// The client under load while the local service injects faults: every
// request ends in exactly one callback, on the main thread, with the outcome
// the client's rules give for what the service sent; memory returns to its
// level once all have completed. And a service that stops and comes back on
// the same ports: requests fail with transfer errors while it is away and
// succeed again afterwards.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/net/url_loader.h"
#include "platform/store/pasteboard.h"
#include "service/service.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinSettings.h"

namespace {

// Heap figures are read with glibc's per-thread caches off: with them on,
// each of the service's and the loader's threads keeps freed blocks that
// count as in use, and the figure creeps up with the number of threads that
// have run, hiding or faking a leak. The tunable only acts at start, so the
// binary runs itself again once with it set.
constexpr const char* kNoThreadCaches = "glibc.malloc.tcache_count=0";

__attribute__((constructor)) void restartWithoutThreadCaches(int, char** argv) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, kNoThreadCaches)) return;
    const std::string value = tunables && *tunables ? std::string(tunables) + ":" + kNoThreadCaches : kNoThreadCaches;
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    // Not restarted: the figures below would be loose; say so and go on.
    std::fprintf(stderr, "faults_tests: cannot restart with %s\n", kNoThreadCaches);
}

bool threadCachesOff() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, kNoThreadCaches);
}

using namespace std::chrono_literals;
using wagerin_service::Fault;
using Kind = Fault::Kind;

constexpr const char* kToken = "fault-token";
constexpr const char* kUser = "player-f";
constexpr std::size_t kHugeBytes = 10 * 1024 * 1024;
const std::string kNotJSONBody = "<html>this is not JSON</html>";

// A directory of its own for the service's certificates and the client's
// pasteboards, removed at the end.
class TempDir {
public:
    explicit TempDir(const std::string& tag)
        : path_(std::filesystem::temp_directory_path() /
                ("wagerin-faults-" + tag + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string str(const std::string& child = "") const { return (path_ / child).string(); }

private:
    std::filesystem::path path_;
};

std::unique_ptr<wagerin_service::Service> startService(const std::string& certDirectory, int httpPort = 0,
                                                       int httpsPort = 0) {
    wagerin_service::Options options;
    options.certDirectory = certDirectory;
    options.httpPort = httpPort;
    options.httpsPort = httpsPort;
    auto service = std::make_unique<wagerin_service::Service>(options);
    service->start();
    service->addAccessToken(kToken, kUser);
    return service;
}

// Bytes in use by malloc (small chunks and mmapped ones), across all arenas.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

enum class Operation { Bet, UnbackedBet, CreditBet, Account, Wallet };

const char* operationName(Operation op) {
    switch (op) {
        case Operation::Bet: return "bet";
        case Operation::UnbackedBet: return "unbacked_bet";
        case Operation::CreditBet: return "credit_bet";
        case Operation::Account: return "account";
        case Operation::Wallet: return "wallet";
    }
    return "?";
}

// What the service is told to do with one request.
struct Injection {
    Kind kind = Kind::None;
    std::chrono::milliseconds delay{0};
    int status = 200;
    std::string body;  // Kind::Status

    Fault fault(const std::string& prefix, int times) const {
        Fault f;
        f.pathPrefix = prefix;
        f.kind = kind;
        f.delay = delay;
        f.status = status;
        f.body = body;
        f.hugeBytes = kHugeBytes;
        f.times = times;
        return f;
    }
};

// One request and everything that reached its callbacks.
struct Call {
    Operation op = Operation::Bet;
    std::string game;
    Injection injection;

    int completions = 0;
    int failures = 0;
    bool offMain = false;
    std::optional<nlohmann::json> reply;
    std::shared_ptr<const platform::HTTPURLResponse> response;
    std::optional<std::string> body;
    std::optional<platform::Error> error;

    int calls() const { return completions + failures; }
};

void send(Wagerin& client, const std::shared_ptr<Call>& call) {
    auto onComplete = [call](std::optional<nlohmann::json> reply) {
        call->offMain = call->offMain || !platform::isMainThread();
        ++call->completions;
        call->reply = std::move(reply);
    };
    auto onFailure = [call](std::shared_ptr<const platform::HTTPURLResponse> response,
                            std::optional<std::string> body, const platform::Error& error) {
        call->offMain = call->offMain || !platform::isMainThread();
        ++call->failures;
        call->response = std::move(response);
        call->body = std::move(body);
        call->error = error;
    };
    const nlohmann::json data = {{"amount", 5}, {"pick", call->game}};
    switch (call->op) {
        case Operation::Bet: client.betForGame(call->game, data, onComplete, onFailure); break;
        case Operation::UnbackedBet: client.unbackedBetForGame(call->game, data, onComplete, onFailure); break;
        case Operation::CreditBet: client.creditBetForGame(call->game, "c", data, onComplete, onFailure); break;
        case Operation::Account: client.userAccountOnComplete(onComplete, onFailure); break;
        case Operation::Wallet: client.userWalletOnComplete(onComplete, onFailure); break;
    }
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::None: return "none";
        case Kind::Status: return "status";
        case Kind::NotJSON: return "not_json";
        case Kind::NotUTF8: return "not_utf8";
        case Kind::Empty: return "empty";
        case Kind::Drop: return "drop";
        case Kind::HugeBody: return "huge_body";
    }
    return "?";
}

std::string describe(const Call& call) {
    std::string text = std::string(operationName(call.op)) + " " + call.game + " (fault " +
                       kindName(call.injection.kind) + ", status " +
                       std::to_string(call.injection.status) + ", body '" + call.injection.body + "'): " +
                       std::to_string(call.completions) + " completions, " + std::to_string(call.failures) +
                       " failures";
    if (call.error) text += ", error " + call.error->domain + " " + std::to_string(call.error->code);
    if (call.reply) text += ", reply " + call.reply->dump().substr(0, 200);
    return text;
}

// The reply the service gives without a fault.
bool isNormalReply(const Call& call) {
    if (!call.reply || !call.reply->is_object()) return false;
    const nlohmann::json& reply = *call.reply;
    switch (call.op) {
        case Operation::Bet:
        case Operation::UnbackedBet:
        case Operation::CreditBet: {
            const char* kind = call.op == Operation::Bet           ? "bet"
                               : call.op == Operation::UnbackedBet ? "unbacked_bet"
                                                                   : "credit_bet";
            return reply.value("kind", "") == kind && reply.value("game", "") == call.game &&
                   reply.value("user_id", "") == kUser;
        }
        case Operation::Account: return reply.value("id", "") == kUser;
        case Operation::Wallet: return reply.value("balance", 0.0) == 1000.0;
    }
    return false;
}

bool isInvalidReply(const Call& call, long status, const std::string& body) {
    return call.failures == 1 && call.error && call.error->domain == WagerinErrorDomain &&
           call.error->code == WagerinErrorInvalidReply && call.response && call.response->statusCode() == status &&
           call.body == body;
}

bool isTransferError(const Call& call, std::initializer_list<long> codes) {
    if (call.failures != 1 || !call.error || call.error->domain != platform::kURLErrorDomain) return false;
    for (long code : codes) {
        if (call.error->code == code) return true;
    }
    return false;
}

// The outcome the client's rules give for what the service sent: the HTTP
// status is never read; a body that is JSON text reaches the completion, one
// that is not (empty included) the failure with WagerinErrorInvalidReply;
// bytes that are not UTF-8 reach the completion as an absent reply; only a
// broken transfer is a "NSURLErrorDomain" failure. Every callback runs once,
// on the main thread.
bool hasExpectedOutcome(const Call& call) {
    if (call.calls() != 1 || call.offMain) return false;
    const Injection& in = call.injection;
    switch (in.kind) {
        case Kind::None: return call.completions == 1 && isNormalReply(call);
        case Kind::Status:
            if (nlohmann::json::accept(in.body)) {
                return call.completions == 1 && call.reply == nlohmann::json::parse(in.body);
            }
            return isInvalidReply(call, in.status, in.body);
        case Kind::NotJSON: return isInvalidReply(call, 200, kNotJSONBody);
        case Kind::Empty: return isInvalidReply(call, 200, "");
        case Kind::NotUTF8: return call.completions == 1 && !call.reply;
        case Kind::HugeBody:
            return call.completions == 1 && call.reply && call.reply->is_object() &&
                   call.reply->contains("data") && (*call.reply)["data"].is_string() &&
                   (*call.reply)["data"].get_ref<const std::string&>().size() == kHugeBytes - 11;
        case Kind::Drop: return isTransferError(call, {platform::URLErrorNetworkConnectionLost});
    }
    return false;
}

// Checks every call; reports the first few that went wrong.
void expectOutcomes(const std::vector<std::shared_ptr<Call>>& calls, int* wrong = nullptr) {
    int count = 0;
    for (const auto& call : calls) {
        if (hasExpectedOutcome(*call)) continue;
        if (++count <= 10) ADD_FAILURE() << describe(*call);
    }
    if (wrong) *wrong += count;
    EXPECT_EQ(count, 0) << count << " of " << calls.size() << " requests had another outcome";
}

// Draws the fault of one request.
Injection drawInjection(std::mt19937& random) {
    Injection in;
    const int roll = std::uniform_int_distribution<int>(0, 999)(random);
    // About half the requests are answered normally; HugeBody is rare, since
    // each one moves 10 MiB.
    if (roll < 500) {
        in.kind = Kind::None;
    } else if (roll < 580) {
        in.kind = Kind::Status;
    } else if (roll < 660) {
        in.kind = Kind::NotJSON;
    } else if (roll < 740) {
        in.kind = Kind::NotUTF8;
    } else if (roll < 820) {
        in.kind = Kind::Empty;
    } else if (roll < 997) {
        in.kind = Kind::Drop;
    } else {
        in.kind = Kind::HugeBody;
    }
    if (in.kind == Kind::Status) {
        static const int statuses[] = {400, 401, 403, 404, 409, 429, 500, 502, 503, 504};
        in.status = statuses[std::uniform_int_distribution<int>(0, 9)(random)];
        switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0: in.body = R"({"error":"refused","status":)" + std::to_string(in.status) + "}"; break;
            case 1: in.body = "Service Unavailable"; break;
            default: in.body = ""; break;
        }
    }
    if (std::uniform_int_distribution<int>(0, 9)(random) == 0) {
        in.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 30)(random));
    }
    return in;
}

unsigned seedFromEnvironment() {
    if (const char* text = std::getenv("WAGERIN_FAULTS_SEED")) return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Pasteboard::setDataDirectory(dir_.str("pasteboards"));
        // Replies that are not JSON log a line each; thousands of them would
        // drown the test's output.
        previousSink_ = platform::setLogSink([](const std::string&) {});
    }
    void TearDown() override { platform::setLogSink(previousSink_); }

    void pointClientAt(const std::string& base) { WagerinAPIURL = base + "/1.0"; }

    std::shared_ptr<Wagerin> makeClient() {
        auto client = Wagerin::init();
        client->setAccessToken(std::string(kToken));
        return client;
    }

    // Sends the calls and runs the main loop until each has had a callback,
    // then a while longer, so that a second callback would show.
    void runAll(Wagerin& client, const std::vector<std::shared_ptr<Call>>& calls,
                std::chrono::milliseconds timeout = 60s) {
        for (const auto& call : calls) send(client, call);
        waitAll(calls, timeout);
    }

    void waitAll(const std::vector<std::shared_ptr<Call>>& calls, std::chrono::milliseconds timeout = 60s) {
        const bool done = platform::runMainLoopUntil(
            [&] {
                for (const auto& call : calls) {
                    if (call->calls() == 0) return false;
                }
                return true;
            },
            timeout);
        platform::runMainLoopFor(100ms);
        std::size_t lost = 0;
        for (const auto& call : calls) lost += call->calls() == 0;
        EXPECT_TRUE(done) << lost << " of " << calls.size() << " requests had no callback";
    }

    TempDir dir_{"client"};
    platform::LogSink previousSink_;
};

TEST_F(FaultsTest, TenThousandRequestsUnderRandomFaultsEachEndInTheirOneOutcome) {
    TempDir certs("certs");
    auto service = startService(certs.str());
    platform::URLConnection::addTrustedCAFile(service->caFile());
    auto client = makeClient();

    const unsigned seed = seedFromEnvironment();
    std::cout << "[ faults   ] seed " << seed << " (set WAGERIN_FAULTS_SEED to repeat)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    constexpr int kRounds = 50;
    constexpr int kPerRound = 200;
    std::map<Kind, int> injected;
    int requests = 0, lost = 0, doubled = 0, wrong = 0;
    // One round of faulted requests. Rounds -2 and -1 warm up (one over
    // each transport): connections, TLS sessions, the service's workers and
    // the error paths have run before the baseline is taken; they are not
    // counted.
    auto runRound = [&](int round) {
        // Half the rounds over HTTPS, half over plain HTTP.
        pointClientAt(round % 2 ? service->httpBase() : service->httpsBase());
        // Account and wallet share their paths, so each round gives each of
        // them one fault for all its requests; every bet has a game of its
        // own and so a fault of its own.
        const Injection walletFault = drawInjection(random), accountFault = drawInjection(random);
        service->addFault(walletFault.fault("/account/wallet", -1));
        service->addFault(accountFault.fault("/account", -1));

        std::vector<std::shared_ptr<Call>> calls;
        for (int i = 0; i < kPerRound; ++i) {
            auto call = std::make_shared<Call>();
            call->op = static_cast<Operation>(std::uniform_int_distribution<int>(0, 4)(random));
            call->game = "r" + std::to_string(round) + "q" + std::to_string(i);
            if (call->op == Operation::Account) {
                call->injection = accountFault;
            } else if (call->op == Operation::Wallet) {
                call->injection = walletFault;
            } else {
                call->injection = drawInjection(random);
                service->addFault(call->injection.fault("/games/" + call->game + "/", 1));
            }
            calls.push_back(call);
        }
        runAll(*client, calls);
        if (round >= 0) {
            for (const auto& call : calls) {
                ++requests;
                ++injected[call->injection.kind];
                lost += call->calls() == 0;
                doubled += call->calls() > 1;
            }
        }
        expectOutcomes(calls, &wrong);
        service->clearFaults();
        service->clearRequests();
    };

    // The loader keeps idle connections, each TLS one with its buffers and
    // certificate store; how many are open when the heap is measured would
    // blur the figure. So the service is left to close them (its keep-alive
    // is 2 s; a loaded machine takes longer), then one request per transport
    // makes the loader prune the dead ones and hold one live connection
    // each. A request sent while the service is still closing them could
    // meet one closing connection after another.
    auto quiesce = [&] {
        EXPECT_TRUE(platform::runMainLoopUntil([&] { return service->connectionsOpen() == 0; }, 60s))
            << service->connectionsOpen() << " connections still open";
        for (const std::string& base : {service->httpsBase(), service->httpBase()}) {
            pointClientAt(base);
            auto call = std::make_shared<Call>();
            call->op = Operation::Account;
            runAll(*client, {call});
            expectOutcomes({call});
        }
        platform::runMainLoopFor(100ms);
    };

    runRound(-2);
    runRound(-1);
    quiesce();
    const std::size_t baseline = heapInUse();
    // The heap is measured again after the first fifth: high-water marks
    // fill early, while a leak keeps growing.
    constexpr int kSettledRounds = kRounds / 5;
    std::size_t settled = 0;
    for (int round = 0; round < kRounds && wrong <= 50; ++round) {  // 50 wrong say enough
        runRound(round);
        if (round + 1 == kSettledRounds) {
            quiesce();
            settled = heapInUse();
        }
    }

    std::cout << "[ faults   ] requests " << requests << ", lost callbacks " << lost << ", doubled " << doubled
              << "; injected:";
    int faults = 0;
    for (const auto& [kind, count] : injected) {
        std::cout << " " << kindName(kind) << "=" << count;
        if (kind != Kind::None) faults += count;
    }
    std::cout << " (" << faults << " faults)" << std::endl;
    EXPECT_EQ(requests, kRounds * kPerRound);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);

    // Everything has completed: what the requests held is given back.
    quiesce();
    const std::size_t after = heapInUse();
    const auto growth = [](std::size_t from, std::size_t to) {
        return static_cast<long long>(to) - static_cast<long long>(from);
    };
    std::cout << "[ faults   ] heap in use: baseline " << baseline << ", after " << kSettledRounds * kPerRound
              << " requests " << settled << ", after all " << after << " (" << growth(baseline, after)
              << " bytes in all, " << growth(settled, after) << " over the last "
              << (kRounds - kSettledRounds) * kPerRound << ")" << std::endl;
    ASSERT_TRUE(threadCachesOff()) << "the heap figures need " << kNoThreadCaches;
    EXPECT_LT(growth(baseline, after), 512LL * 1024) << "memory not given back after " << requests << " requests";
    // 128 KiB over 8,000 requests: a leak of more than 16 bytes each.
    EXPECT_LT(growth(settled, after), 128LL * 1024) << "memory grows with the requests";
}

TEST_F(FaultsTest, AServiceThatStopsAndComesBackOnItsPortsFailsThenServesRequests) {
    TempDir certs("restart");
    auto service = startService(certs.str());
    platform::URLConnection::addTrustedCAFile(service->caFile());
    const int httpPort = service->httpPort(), httpsPort = service->httpsPort();
    auto client = makeClient();

    auto batch = [](int count, const std::string& tag) {
        std::vector<std::shared_ptr<Call>> calls;
        for (int i = 0; i < count; ++i) {
            auto call = std::make_shared<Call>();
            call->op = static_cast<Operation>(i % 5);
            call->game = tag + std::to_string(i);
            calls.push_back(call);
        }
        return calls;
    };

    for (const std::string scheme : {"https", "http"}) {
        SCOPED_TRACE(scheme);
        const auto base = [&] { return scheme == "https" ? service->httpsBase() : service->httpBase(); };
        pointClientAt(base());

        auto before = batch(30, "before");
        runAll(*client, before);
        expectOutcomes(before);

        // Stopped with requests on the wire (held by a delay) and more
        // queued in the loader: each still ends in one callback, a reply
        // that made it out or a transfer error. Over HTTPS a connection
        // whose handshake was under way when the service went away ends as
        // a failed secure connection, as the platform reports a peer that
        // closes mid-handshake (how many do depends on the machine's load).
        const auto lostInFlight = [https = scheme == "https"](const Call& call) {
            return isTransferError(call, {platform::URLErrorCannotConnectToHost,
                                          platform::URLErrorNetworkConnectionLost}) ||
                   (https && isTransferError(call, {platform::URLErrorSecureConnectionFailed}));
        };
        Fault slow;
        slow.delay = 300ms;
        service->addFault(slow);
        auto inFlight = batch(30, "inflight");
        for (const auto& call : inFlight) send(*client, call);
        ASSERT_TRUE(service->waitForRequests(1, 10s));
        service->stop();
        waitAll(inFlight);
        for (const auto& call : inFlight) {
            EXPECT_TRUE(call->calls() == 1 && !call->offMain &&
                        ((call->completions == 1 && isNormalReply(*call)) || lostInFlight(*call)))
                << describe(*call);
        }

        auto during = batch(30, "during");
        runAll(*client, during);
        for (const auto& call : during) {
            EXPECT_TRUE(call->calls() == 1 && !call->offMain &&
                        isTransferError(*call, {platform::URLErrorCannotConnectToHost,
                                                platform::URLErrorNetworkConnectionLost}))
                << describe(*call);
        }

        service.reset();
        service = startService(certs.str(), httpPort, httpsPort);
        ASSERT_EQ(service->httpsPort(), httpsPort);
        ASSERT_EQ(base(), scheme == "https" ? "https://127.0.0.1:" + std::to_string(httpsPort)
                                            : "http://127.0.0.1:" + std::to_string(httpPort));

        auto afterwards = batch(30, "after");
        runAll(*client, afterwards);
        expectOutcomes(afterwards);
    }
}

}  // namespace
