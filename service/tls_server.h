#pragma once
// The service's HTTPS server: cpp-httplib's request handling over TLS
// connections that this server accepts and keeps alive itself, so that a
// connection can end after a request that cannot be read.
//
// cpp-httplib refuses a request whose request line or headers it cannot
// read without reading the rest of it. On a TLS connection the unread bytes
// stay in the session and would be read as the next requests, each one
// refused in turn; so a connection whose request was refused ends once the
// refusal has been sent.
#include <httplib.h>
#include <openssl/ssl.h>

#include <string>

namespace wagerin_service {

class TLSServer : public httplib::Server {
public:
    TLSServer(const std::string& certificateChainFile, const std::string& privateKeyFile);
    ~TLSServer() override;
    TLSServer(const TLSServer&) = delete;
    TLSServer& operator=(const TLSServer&) = delete;

    bool is_valid() const override;  // false when the certificate or the key cannot be used

    // Called while a response is being made: the connection that carries it
    // ends once the response has been sent.
    static void endConnectionAfterResponse();

private:
    bool process_and_close_socket(socket_t sock) override;

    SSL_CTX* context_ = nullptr;
};

}  // namespace wagerin_service
