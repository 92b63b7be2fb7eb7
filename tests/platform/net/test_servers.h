#pragma once
// Loopback servers for the URL loader tests: cpp-httplib servers on a free
// port, a throwaway certificate authority, and a raw socket listener.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

// Runs a server (plain or TLS) on 127.0.0.1 until destroyed.
class LoopbackServer {
public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server);
    ~LoopbackServer();
    httplib::Server& server() { return *server_; }
    int port() const { return port_; }
    std::string url(const std::string& path, const char* scheme = "http") const;

private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::thread thread_;
};

// A CA and certificates it signed, made with the openssl command in a
// temporary directory (removed when destroyed).
class TestCertificates {
public:
    TestCertificates();
    ~TestCertificates();
    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    // A server certificate and key for the given subjectAltName ("IP:127.0.0.1").
    std::pair<std::string, std::string> serverCertificate(const std::string& name, const std::string& altName);

private:
    std::filesystem::path dir_;
};

// Accepts connections, reads a little, optionally writes `reply`, and closes.
class RawServer {
public:
    explicit RawServer(std::string reply);
    ~RawServer();
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = -1;
    std::string reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// An HTTPS server (OpenSSL) that speaks TLS only up to `maxVersion`
// (TLS1_VERSION, TLS1_1_VERSION, ...), down to TLS 1.0, at security level 0
// so that the server side never refuses the old versions itself. Each
// request gets a small HTML page whose title is "Capped" and the connection
// closes.
class CappedTLSServer {
public:
    CappedTLSServer(const std::string& certificateFile, const std::string& keyFile, int maxVersion);
    ~CappedTLSServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    int requests() const { return requests_; }  // requests read after a handshake

private:
    void serve(int client);
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int port_ = -1;
    std::atomic<int> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The TLS version (TLS1_VERSION, ...) that an OpenSSL client agrees with the
// server on 127.0.0.1:`port` (0 when the handshake fails): at security level
// 0 from TLS 1.0 up, or with the process's OpenSSL policy as it stands.
// Shows what the server speaks, and what the system allows, when a client
// refuses it. The server counts it as a request.
int negotiatedTLSVersion(int port, bool systemPolicy = false);

// What a client that speaks nothing below TLS 1.2 is checked against: servers
// with one certificate for 127.0.0.1 from a fresh CA, capped at TLS 1.0, at
// 1.1 and at 1.2. `trust` gets the CA file first. For each server below 1.2,
// after checking that it speaks its version (and, with
// `systemPolicySpeaksThem`, that the process's OpenSSL policy does too, so
// that what refuses it is the client), `refused` gets a URL on it, and the
// server must have had no request from that. `reached` gets a URL on the
// server capped at 1.2. A fatal failure stops it.
struct TLSFloorChecks {
    std::function<void(const std::string& caFile)> trust;
    std::function<void(const std::string& url)> refused;
    std::function<void(const std::string& url)> reached;
    bool systemPolicySpeaksThem = false;
};
void checkTLSFloor(const TLSFloorChecks& checks);

// A port on 127.0.0.1 where nothing listens.
int closedPort();

}  // namespace testing_support
