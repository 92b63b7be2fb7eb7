#include "service/tls_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace wagerin_service {

namespace {

// Set by endConnectionAfterResponse for the connection this worker serves
// (a worker serves one connection from accept to close).
thread_local bool endConnection = false;

bool waitFor(int fd, short events, int milliseconds) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, milliseconds);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

// The handshake, waiting at most `milliseconds` each time the peer owes bytes.
bool acceptTLS(SSL* ssl, int fd, int milliseconds) {
    for (;;) {
        const int result = SSL_accept(ssl);
        if (result == 1) return true;
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ) {
            if (!waitFor(fd, POLLIN, milliseconds)) return false;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(fd, POLLOUT, milliseconds)) return false;
        } else {
            return false;
        }
    }
}

int toMilliseconds(time_t seconds, time_t microseconds) {
    return static_cast<int>(seconds * 1000 + microseconds / 1000);
}

void address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length)) != 0) return;
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (getnameinfo(raw, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return;
    }
    ip = host;
    port = std::atoi(service);
}

// One TLS connection as cpp-httplib reads and writes it. Reads take only
// what they are asked for, so bytes of a later request stay in the session.
class TLSStream : public httplib::Stream {
public:
    TLSStream(SSL* ssl, int fd, int readMilliseconds, int writeMilliseconds)
        : ssl_(ssl), fd_(fd), readMilliseconds_(readMilliseconds), writeMilliseconds_(writeMilliseconds) {}

    bool is_readable() const override { return SSL_has_pending(ssl_) == 1 || waitFor(fd_, POLLIN, readMilliseconds_); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeMilliseconds_); }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        for (;;) {
            if (SSL_has_pending(ssl_) != 1 && !waitFor(fd_, POLLIN, readMilliseconds_)) return -1;
            const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n > 0) return n;
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error != SSL_ERROR_WANT_READ) return -1;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (size == 0) return 0;
        for (;;) {
            if (!is_writable()) return -1;
            const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n > 0) return n;
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    SSL* ssl_;
    int fd_;
    int readMilliseconds_;
    int writeMilliseconds_;
};

}  // namespace

TLSServer::TLSServer(const std::string& certificateChainFile, const std::string& privateKeyFile) {
    context_ = SSL_CTX_new(TLS_server_method());
    if (!context_) return;
    SSL_CTX_set_options(context_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_min_proto_version(context_, TLS1_1_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context_, certificateChainFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context_) != 1) {
        SSL_CTX_free(context_);
        context_ = nullptr;
    }
}

TLSServer::~TLSServer() {
    if (context_) SSL_CTX_free(context_);
}

bool TLSServer::is_valid() const { return context_ != nullptr; }

void TLSServer::endConnectionAfterResponse() { endConnection = true; }

bool TLSServer::process_and_close_socket(socket_t sock) {
    // A peer that stops answering gives up its worker after the read or
    // write time-out, the handshake included.
    timeval readTimeout{static_cast<time_t>(read_timeout_sec_), static_cast<suseconds_t>(read_timeout_usec_)};
    timeval writeTimeout{static_cast<time_t>(write_timeout_sec_), static_cast<suseconds_t>(write_timeout_usec_)};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &readTimeout, sizeof readTimeout);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &writeTimeout, sizeof writeTimeout);

    bool served = false;
    const int readMilliseconds = toMilliseconds(read_timeout_sec_, read_timeout_usec_);
    SSL* ssl = SSL_new(context_);
    if (ssl && SSL_set_fd(ssl, sock) == 1 && acceptTLS(ssl, sock, readMilliseconds)) {
        TLSStream stream(ssl, sock, readMilliseconds, toMilliseconds(write_timeout_sec_, write_timeout_usec_));
        const int keepAliveMilliseconds = toMilliseconds(keep_alive_timeout_sec_, 0);
        std::size_t left = keep_alive_max_count_;
        while (svr_sock_ != INVALID_SOCKET && left > 0 &&
               (SSL_has_pending(ssl) == 1 || waitFor(sock, POLLIN, keepAliveMilliseconds))) {
            endConnection = false;
            bool closed = false;
            served = process_request(stream, left == 1, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
            if (!served || closed || endConnection) break;
            --left;
        }
        if (served) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

}  // namespace wagerin_service
