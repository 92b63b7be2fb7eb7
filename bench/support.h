#pragma once
// What every benchmark binary shares: the in-process service on loopback
// with the client library pointed at it, a bare libcurl client as the
// baseline, CPU readings of the service's threads, and the common main.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/service.h"
#include "wagerin/Wagerin.h"

namespace bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// WAGERIN_BENCH_SMOKE=1: every benchmark runs once with tiny counts, to show
// that it builds and runs (no timing is read from it).
bool smoke();
// `full` normally, `tiny` in smoke mode.
std::size_t count(std::size_t full, std::size_t tiny);

inline const std::string kToken = "bench-token-5e1a";
inline const std::string kGame = "g1";
// The bet that every benchmark places, as the client writes it.
inline const char* kBetBody = R"({"amount":5,"currency":"USD","odds":"3/2","selection":"home"})";

// The service (started once, with enough workers that it is not the
// bottleneck), the client library's settings aimed at it, its CA trusted,
// and a scratch pasteboard directory.
class Env {
public:
    static Env& get();
    wagerin_service::Service& service() { return *service_; }
    // A client with the token, as an app makes one; its page preload has
    // finished (or given up) before it is returned.
    std::shared_ptr<Wagerin> makeClient();
    // The bet URL with the token, as the client sends it.
    std::string betURL() const;
    // The threads the service started.
    const std::set<int>& serviceThreads() const { return serviceThreads_; }
    // What both clients trust: the system's CA bundle and the service's CA,
    // in one PEM file.
    const std::string& trustFile() const { return trustFile_; }

private:
    Env();
    std::unique_ptr<wagerin_service::Service> service_;
    std::set<int> serviceThreads_;
    std::string dataDir_;
    std::string trustFile_;
};

// CPU time of a set of threads of this process, for reading how busy they
// were over a measured stretch.
class ThreadCPU {
public:
    explicit ThreadCPU(std::set<int> tids);
    void start();
    // Since start(): total CPU seconds and the busiest thread's seconds.
    struct Reading {
        double total = 0;
        double busiest = 0;
    };
    Reading stop() const;

private:
    static std::vector<std::pair<int, double>> read(const std::set<int>& tids);
    std::set<int> tids_;
    std::vector<std::pair<int, double>> before_;
};

// The thread ids of this process now.
std::set<int> processThreads();
// How many threads this process has now.
std::size_t threadCount();

// Records the service's load over a benchmark run as counters:
// service_cpu (cores), service_busiest (share of one core of its busiest
// thread over the wall time).
class ServiceLoad {
public:
    ServiceLoad();
    void finish(benchmark::State& state, double wallSeconds);

private:
    ThreadCPU cpu_;
};

// Prints a failed bet's error (its description, never its user info).
void reportFailure(const platform::HTTPURLResponse* response, const platform::Error& error);

// Bets through the client, `inFlight` at a time, until `total` have been
// answered; runs the main loop meanwhile. Returns the failures.
std::size_t sdkBets(Wagerin& client, std::size_t total, std::size_t inFlight);

// A bare libcurl multi handle on the calling thread, set up as the platform
// loader sets its own: HTTP/1.1, keep-alive, TLS with peer verification
// against what the loader trusts (the system's bundle and the service's CA,
// Env::trustFile), with curl's CA cache on, at most 6 connections per host,
// no pipelining. It keeps its connections between runs.
class RawClient {
public:
    RawClient();
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // POSTs the bet `total` times, `inFlight` at a time; returns the failures.
    std::size_t bets(std::size_t total, std::size_t inFlight);
    // Adds `total` POSTs at once and takes them in without waiting for any
    // (for memory readings); drive() then runs them all to the end.
    void add(std::size_t total);
    std::size_t drive();
    // One GET of `url` with "Connection: close", so that it opens a new
    // connection; the milliseconds until its reply, or nothing on a failure.
    std::optional<double> newConnectionRequest(const std::string& url);
    // Connections this client opened so far.
    long connectionsOpened() const { return connections_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    long connections_ = 0;
};

// The value at quantile q (0..1) of the samples (sorted in place).
double quantile(std::vector<double>& samples, double q);

// Initializes the platform's main thread and runs the registered benchmarks.
int benchMain(int argc, char** argv);

}  // namespace bench
