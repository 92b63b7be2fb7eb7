#pragma once
// The local wagering service for tests and the demo: the API, the token
// endpoint, batches, the authorization page and the developer site, over
// HTTP and HTTPS on loopback, with switches that inject faults. The routes
// and the admin endpoints are listed in service/README.md.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wagerin_service {

struct Options {
    std::string host = "127.0.0.1";
    int httpPort = 0;   // 0 picks a free port
    int httpsPort = 0;  // 0 picks a free port
    // Where the test CA, the server certificate and the untrusted certificate
    // are made (OpenSSL) when missing; empty: a fresh temporary directory.
    std::string certDirectory;
    int workerThreads = 32;
    std::string apiVersion = "1.0";
};

// A request as the service saw it.
struct RecordedRequest {
    std::string method;
    std::string path;                          // as sent, without the query
    std::string rawQuery;                      // as sent, not decoded
    std::map<std::string, std::string> query;  // decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool tls = false;
};

// A fault applied to requests whose path starts with `pathPrefix`, either as
// sent or without the API version segment ("/games/" matches "/1.0/games/g/bet").
// The first matching fault that still applies wins; `delay` is waited before
// the fault's answer (Kind::None: only the delay, then the normal answer).
// Drop closes the connection without a reply (on a connection that served
// requests before, where clients retry such a request silently, the reply
// breaks off after its headers instead); HugeBody answers a JSON object
// of `hugeBytes` bytes. Admin requests are never faulted nor recorded.
struct Fault {
    std::string pathPrefix;
    enum class Kind { None, Status, NotJSON, NotUTF8, Empty, Drop, HugeBody } kind = Kind::None;
    std::chrono::milliseconds delay{0};
    int status = 200;      // Kind::Status: this status with `body`
    std::string body;      // Kind::Status
    std::size_t hugeBytes = 10 * 1024 * 1024;
    int times = -1;        // how many requests it applies to; -1: all
};

struct ProfileTexts {
    std::string signature, expiry, apiHost, authHost, clientID;
};

class Service {
public:
    explicit Service(Options options = {});
    ~Service();  // stops
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    void start();  // listens on both ports; returns when they accept
    void stop();

    int httpPort() const;
    int httpsPort() const;
    std::string httpBase() const;   // "http://127.0.0.1:<port>"
    std::string httpsBase() const;  // "https://127.0.0.1:<port>"
    // HTTPS with a certificate from a CA that nobody trusts.
    std::string untrustedHttpsBase() const;
    std::string caFile() const;     // PEM of the CA that signs the HTTPS certificate

    // OAuth clients and players.
    void registerClient(const std::string& clientID, const std::string& clientSecret, const std::string& redirectURI);
    // A fresh one-use code for the client, as the authorization page hands
    // out; the token endpoint exchanges it for a token of "player-1" (or of
    // `userID`).
    std::string issueCode(const std::string& clientID);
    std::string issueCode(const std::string& clientID, const std::string& userID);
    // Tokens the API accepts (made by the token endpoint, or added here).
    void addAccessToken(const std::string& token, const std::string& userID);
    // Every access token the API accepts, with its user id.
    std::map<std::string, std::string> accessTokens() const;

    // Developer profiles the developer site vouches for.
    void vouchForProfile(const ProfileTexts& profile);

    void addFault(const Fault& fault);
    void clearFaults();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& pathPrefix) const;
    void clearRequests();
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    long connectionsAccepted() const;
    // Accepted connections not yet closed (idle keep-alive ones included).
    long connectionsOpen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wagerin_service
