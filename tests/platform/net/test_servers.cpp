/*
 * Provides local servers and certificates for network tests: an HTTP server on a loopback port, a
 * throwaway certificate authority, a socket server that sends fixed bytes, and a port that refuses
 * connections. Ports are chosen by the system, so tests can run side by side. Each server runs its
 * accept loop on its own thread, which the destructor stops and joins. Failures during set-up are
 * mostly thrown as runtime_error.
 */
#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/core/uuid.h"

namespace testing_support {

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(1);  // stopping waits for idle connections
    // Binding before the thread starts means the port is known once the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Checks up to 500 times, 2 ms apart, so it waits about one second at most.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

LoopbackServer::~LoopbackServer() {
    // Makes listen_after_bind return; without it the join would wait forever.
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::url(const std::string& path, const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}
}  // namespace

TestCertificates::TestCertificates() {
    dir_ = std::filesystem::temp_directory_path() / ("net-test-ca-" + platform::uuidString());
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // The -nodes option leaves the key without a passphrase, so openssl does not stop to ask for
    // one.
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Loader Test CA' -keyout " + d +
        "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
}

TestCertificates::~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Makes a key and a signing request, then signs the request with the test authority. Returns the
// certificate path and then the key path; both files vanish with this object. The name becomes
// part of file names and shell commands, so it must be a plain word.
std::pair<std::string, std::string> TestCertificates::serverCertificate(const std::string& name,
                                                                         const std::string& altName) {
    const std::string d = dir_.string(), base = d + "/" + name;
    // The alternative name goes in through this file at signing time, in openssl's form, such as
    // IP:127.0.0.1.
    std::FILE* ext = std::fopen((base + ".ext").c_str(), "w");
    std::fprintf(ext, "subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", altName.c_str());
    std::fclose(ext);
    run("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + name + "' -keyout " + base + ".key -out " + base + ".csr");
    run("openssl x509 -req -in " + base + ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -out " +
        base + ".pem -extfile " + base + ".ext");
    return {base + ".pem", base + ".key"};
}

RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, which getsockname then reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("raw server");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // Waking every 50 ms lets the loop notice stop_ without a client.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[4096];
            pollfd c{client, POLLIN, 0};
            // Takes in one chunk of the request, waiting 2 s at most. Closing a socket with unread
            // data can reset the connection and lose the reply.
            if (::poll(&c, 1, 2000) > 0) (void)::recv(client, buffer, sizeof buffer, 0);
            // With an empty reply the client just sees the connection close. MSG_NOSIGNAL keeps a
            // client that has left from raising SIGPIPE, which would end the test process.
            if (!reply_.empty()) (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    });
}

RawServer::~RawServer() {
    stop_ = true;
    // The listener is closed only after the join, because the thread still polls it until then.
    thread_.join();
    ::close(listener_);
}

// The port is free when this returns but not reserved, so use it soon.
int closedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);  // bound, never listened: connections are refused
    return ntohs(address.sin_port);
}

}  // namespace testing_support
