#pragma once
// Loopback servers for the URL loader tests: cpp-httplib servers on a free
// port, a throwaway certificate authority, and a raw socket listener.
#include <httplib.h>

#include <atomic>
#include <filesystem>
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

// A port on 127.0.0.1 where nothing listens.
int closedPort();

}  // namespace testing_support
