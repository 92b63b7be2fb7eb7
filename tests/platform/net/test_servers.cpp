#include "test_servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/core/uuid.h"

namespace testing_support {

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(1);  // stopping waits for idle connections
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    // Binding came first, so port_ is final before the thread starts and only the accept loop runs
    // there.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to about a second (500 steps of 2 ms) so that a first request, or an early stop(),
    // normally meets a running server.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

LoopbackServer::~LoopbackServer() {
    // stop() makes listen_after_bind() return, which lets the join finish.
    server_->stop();
    thread_.join();
}

// The scheme is only text in the URL; a caller that passed in a TLS server has to ask for "https".
// The path is appended as it is, so it starts with a slash.
std::string LoopbackServer::url(const std::string& path, const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {
// Output is discarded, so the exception's command text is the only trace of a failure.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}
}  // namespace

TestCertificates::TestCertificates() {
    dir_ = std::filesystem::temp_directory_path() / ("net-test-ca-" + platform::uuidString());
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // -nodes leaves the key unencrypted, so that signing later needs no passphrase. The two
    // extensions mark the certificate as one that may issue others.
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Loader Test CA' -keyout " + d +
        "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
}

TestCertificates::~TestCertificates() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// The name becomes the common name and the base of the file names, and goes into shell commands,
// so it should be a plain word. A second call with the same name overwrites the first one's files.
std::pair<std::string, std::string> TestCertificates::serverCertificate(const std::string& name,
                                                                         const std::string& altName) {
    const std::string d = dir_.string(), base = d + "/" + name;
    // The extensions go in a file for the signing step, because openssl x509 -req does not by
    // default copy them from the request.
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
    sockaddr_in address{};
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads back which.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("raw server");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        while (!stop_) {
            // A blocking accept would never see stop_; waking every 50 ms bounds how long an idle
            // server delays its destructor.
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[4096];
            pollfd c{client, POLLIN, 0};
            // One read of whatever arrives within 2 s; the reply is sent even if nothing came.
            // Clients are served one at a time, so a silent one holds up the next.
            if (::poll(&c, 1, 2000) > 0) (void)::recv(client, buffer, sizeof buffer, 0);
            // An empty reply means closing without an answer. MSG_NOSIGNAL turns a client that has
            // already gone into an error instead of a SIGPIPE that would end the process.
            if (!reply_.empty()) (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    });
}

RawServer::~RawServer() {
    stop_ = true;
    // Joined before the listener closes, so the loop never polls a descriptor that is closed or
    // reused.
    thread_.join();
    ::close(listener_);
}

namespace {
// Returns a listening descriptor that the caller must close, and puts its port in `port`.
int loopbackListener(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return listener;
}

// Bounds each single blocking read or write, not the whole exchange, so a silent peer cannot hang
// a thread for good.
void setTimeouts(int fd, int seconds) {
    timeval t{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}
}  // namespace

CappedTLSServer::CappedTLSServer(const std::string& certificateFile, const std::string& keyFile, int maxVersion) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("SSL_CTX_new");
    context_ = ctx;
    // OpenSSL 3 refuses TLS 1.0 and 1.1 above level 0, whatever the version range allows.
    SSL_CTX_set_security_level(ctx, 0);
    if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1 || !SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) ||
        !SSL_CTX_set_max_proto_version(ctx, maxVersion) ||
        SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot set up the capped TLS server");
    listener_ = loopbackListener(port_);
    thread_ = std::thread([this] {
        std::vector<std::thread> connections;  // one each: a client may hold one open unused
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client >= 0) connections.emplace_back([this, client] { serve(client); });
        }
        // Handlers are joined here, so the destructor's single join covers them too and the
        // context is unused when it is freed.
        for (auto& c : connections) c.join();
    });
}

void CappedTLSServer::serve(int client) {
    setTimeouts(client, 5);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        // The blank line that ends the headers may arrive split over several reads, so the search
        // runs over all the text so far. A close, error or time-out ends the loop without a count.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (request.find("\r\n\r\n") != std::string::npos) {
            // Counted before the reply goes out, so a client that has read the reply finds
            // requests() already updated.
            ++requests_;
            const std::string body = "<html><head><title>Capped</title></head><body>capped</body></html>";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        }
    }
    ERR_clear_error();
    // SSL_set_fd does not hand over the descriptor, so it is closed separately.
    SSL_free(ssl);
    ::close(client);
}

CappedTLSServer::~CappedTLSServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string CappedTLSServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int negotiatedTLSVersion(int port, bool systemPolicy) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // With systemPolicy the context keeps the defaults that OpenSSL's configuration gives it,
    // which is what that probe measures.
    if (!systemPolicy) {
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    setTimeouts(fd, 10);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    int version = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            version = SSL_version(ssl);
            // A request, so the server's loop moves on at once.
            const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            SSL_write(ssl, request.data(), static_cast<int>(request.size()));
            char buffer[512];
            // Reads until the server closes, so its count has settled before this returns.
            while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
            }
        }
        SSL_free(ssl);
    }
    // The error queue belongs to the thread; entries left by a failed handshake could mislead the
    // caller's next OpenSSL call.
    ERR_clear_error();
    ::close(fd);
    SSL_CTX_free(ctx);
    return version;
}

void checkTLSFloor(const TLSFloorChecks& checks) {
    // Lives until the function returns, so the CA file stays on disk during the callbacks.
    TestCertificates certificates;
    auto [certificate, key] = certificates.serverCertificate("capped-server", "IP:127.0.0.1");
    checks.trust(certificates.caFile());
    const struct {
        int cap;
        const char* name;
    } caps[] = {{TLS1_VERSION, "TLS 1.0"}, {TLS1_1_VERSION, "TLS 1.1"}};
    for (const auto& c : caps) {
        SCOPED_TRACE(c.name);
        CappedTLSServer server(certificate, key, c.cap);
        ASSERT_EQ(negotiatedTLSVersion(server.port()), c.cap);
        if (checks.systemPolicySpeaksThem) {
            ASSERT_EQ(negotiatedTLSVersion(server.port(), true), c.cap) << "the system policy refuses it itself";
        }
        // The probes count as requests: normally 1 here, or 2 with systemPolicySpeaksThem. A
        // refused handshake adds none, so the number must stay the same. `refused` has to finish
        // its attempt before it returns, or a late request would go unnoticed.
        const int before = server.requests();
        checks.refused(server.url("/capped"));
        EXPECT_EQ(server.requests(), before);
        // A fatal assertion inside a callback leaves only that callback, so it is checked for
        // here.
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Same certificate and CA as before: reaching this server shows that the earlier refusals came
    // from the version, not from trust.
    CappedTLSServer tls12(certificate, key, TLS1_2_VERSION);
    checks.reached(tls12.url("/capped"));
}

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
