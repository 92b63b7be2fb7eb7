// The service's connections as a raw client sees them: requests written by
// hand on one kept-alive connection, over TLS and plain HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "service/service.h"

namespace {

using wagerin_service::Service;

// One parsed answer. RawConnection::read() fills it by assigning into the map, so a header sent
// twice keeps its last value. A lookup with [] on a missing name gives an empty string, which then
// fails a comparison.
struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One connection to the service, written and read byte for byte. Every read
// is bounded by the socket's receive time-out.
class RawConnection {
public:
    // Connects to loopback and, for TLS, completes the handshake too. A failure is not thrown: it
    // is kept in connected_, so tests assert connected() before they send anything.
    RawConnection(int port, bool tls, const std::string& caFile) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Ten seconds for a single receive or send. The bounds are set before the handshake
        // because OpenSSL works on this same descriptor and is then covered by them as well.
        timeval bound{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Leaving here keeps ssl_ null, and a null ssl_ is how send() and fill() know to use the
        // bare socket.
        if (!connected_ || !tls) return;
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr);
        // With peer verification on, a chain that does not lead to caFile fails the handshake, so
        // a connected TLS client has also checked the certificate.
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        // Must come before SSL_connect: the name is compared during the handshake.
        SSL_set1_host(ssl_, "127.0.0.1");
        connected_ = SSL_connect(ssl_) == 1;
    }
    // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing ssl_ does not
    // close it and the close here is the single one.
    ~RawConnection() {
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        if (fd_ >= 0) ::close(fd_);
    }
    // The descriptor and the OpenSSL handles are owned; a copy would release them a second time.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    // False when the peer has closed the connection.
    bool send(const std::string& bytes) {
        // Without partial writes enabled, SSL_write reports success after the whole text is
        // written, so one call is enough.
        if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the test process.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next response, or nothing when the connection ends first.
    std::optional<RawResponse> read() {
        // Bytes may arrive in any split, so the search starts again after each fill() until the
        // blank line is in buffer_.
        std::size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        RawResponse response;
        const std::string head = buffer_.substr(0, headerEnd);
        buffer_.erase(0, headerEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        // The prefix is nine characters long, so in "HTTP/1.1 200 OK" the three digits start at
        // index 9.
        if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
        response.status = std::stoi(statusLine.substr(9, 3));
        // Each pass starts two characters after the last line break. The head was cut before its
        // blank line, so the last header has no break after it: find gives npos, the rest is
        // taken, and the loop ends.
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        // The body's size comes from Content-Length alone; without that header the body is read as
        // empty.
        const std::size_t length =
            response.headers.count("content-length") ? std::stoul(response.headers["content-length"]) : 0;
        while (buffer_.size() < length) {
            if (!fill()) return std::nullopt;
        }
        response.body = buffer_.substr(0, length);
        // Removes just this response. Whatever follows belongs to the next one and stays for the
        // next read(), which is what lets several answers arrive together.
        buffer_.erase(0, length);
        return response;
    }

    // True when the peer ends the connection with nothing more to read.
    bool endsWithoutMoreBytes() { return buffer_.empty() && !fill(); }

private:
    // Appends one chunk of at most 4096 bytes. An orderly close, an error and a time-out all give
    // false.
    bool fill() {
        char chunk[4096];
        const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    // Bytes received but not yet handed out; after a successful read() it starts at the next
    // response.
    std::string buffer_;
};

// No Connection header is sent, so HTTP/1.1's default of keeping the connection open applies.
std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: raw-test\r\nAccept: */*\r\n\r\n";
}

// Succeeds only with the token that SetUp registers.
const std::string kGood = get("/1.0/account?access_token=tok");

class ConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        service.addAccessToken("tok", "user-9");
        service.start();
    }

    // ASSERT_TRUE returns from this helper, not from the calling test, which goes on after a
    // missing response.
    void expectAccount(const std::optional<RawResponse>& response) {
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(nlohmann::json::parse(response->body, nullptr, false).value("id", ""), "user-9");
    }

    Service service;
};

// Requests that cpp-httplib refuses before they reach the routes, leaving
// their headers unread.
const struct {
    const char* what;
    std::string request;
} kUnreadable[] = {
    {"two question marks", get("/1.0/account?a=1?b=2")},
    {"unknown method", "BREW /1.0/account HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: raw-test\r\n\r\n"},
    {"unknown version", "GET /1.0/account HTTP/2.7\r\nHost: 127.0.0.1\r\nUser-Agent: raw-test\r\n\r\n"},
    {"no version", "GET /1.0/account\r\nHost: 127.0.0.1\r\nUser-Agent: raw-test\r\n\r\n"},
};

// Over TLS a refusal must also close, so each case gets its own connection and the good request
// needs a second one.
TEST_F(ConnectionTest, OverTLSAnUnreadableRequestIsAnsweredAndEndsItsConnection) {
    for (const auto& c : kUnreadable) {
        SCOPED_TRACE(c.what);
        RawConnection connection(service.httpsPort(), true, service.caFile());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(c.request));
        auto refused = connection.read();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(refused->headers["connection"], "close");
        EXPECT_EQ(nlohmann::json::parse(refused->body, nullptr, false).value("error", ""), "invalid_request");
        // The good request that follows on the same connection gets no
        // answer made from the rest of the bad one: the connection ends.
        connection.send(kGood);
        // The result of the send above is not checked: depending on timing, the write may fail or
        // still be accepted locally.
        EXPECT_TRUE(connection.endsWithoutMoreBytes());
        // A new connection is served.
        RawConnection next(service.httpsPort(), true, service.caFile());
        ASSERT_TRUE(next.connected());
        ASSERT_TRUE(next.send(kGood));
        expectAccount(next.read());
    }
}

// Unlike over TLS, the same connection must go on: the good request is answered from its own bytes
// and not from leftovers of the refused one.
TEST_F(ConnectionTest, OverPlainHTTPAnUnreadableRequestIsAnsweredAndTheNextOneServed) {
    for (const auto& c : kUnreadable) {
        SCOPED_TRACE(c.what);
        RawConnection connection(service.httpPort(), false, {});
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send(c.request));
        auto refused = connection.read();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(nlohmann::json::parse(refused->body, nullptr, false).value("error", ""), "invalid_request");
        ASSERT_TRUE(connection.send(kGood));
        expectAccount(connection.read());
    }
}

TEST_F(ConnectionTest, TLSConnectionsStayAliveForGoodRequestsSentOneByOneOrTogether) {
    RawConnection connection(service.httpsPort(), true, service.caFile());
    ASSERT_TRUE(connection.connected());
    // Read after the handshake, so this connection is already counted and an unchanged number at
    // the end shows that all requests shared it.
    const long accepted = service.connectionsAccepted();
    ASSERT_TRUE(connection.send(kGood));
    expectAccount(connection.read());
    // Three requests in one write; the answers must come back whole and separate.
    ASSERT_TRUE(connection.send(kGood + kGood + kGood));
    for (int i = 0; i < 3; ++i) expectAccount(connection.read());
    // A refusal made by the routes (an unknown token) keeps the connection.
    ASSERT_TRUE(connection.send(get("/1.0/account?access_token=unknown")));
    auto refused = connection.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->headers.count("connection"), 0u);
    ASSERT_TRUE(connection.send(kGood));
    expectAccount(connection.read());
    EXPECT_EQ(service.connectionsAccepted(), accepted);
}

}  // namespace
