/*
 * Drives URLConnection against servers on the loopback interface and checks what its completion
 * handler receives. Most tests build a request for a route of the fixture's server, pass it to
 * load(), which blocks until the handler has run, and inspect the returned Reply; echoed() and
 * expectURLError() cover the usual success and failure checks. The cookie storage, the count of
 * opened connections and the list of trusted CA files belong to the process, not to a test. That
 * is why the fixture clears cookies on both sides of a test, connection counts are compared as
 * differences, and the TLS test makes its untrusted request before it adds the CA.
 */
#include "platform/net/url_loader.h"

#include <gtest/gtest.h>

#include <openssl/conf.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/net/cookies.h"
#include "test_servers.h"

using namespace std::chrono_literals;
using testing_support::LoopbackServer;

namespace platform {
namespace {

// What one handler call delivered, plus how it was delivered. The three optional parts stay
// separate because a failure can come with a response: a body cut short has both.
struct Reply {
    std::shared_ptr<const HTTPURLResponse> response;
    std::optional<std::string> data;
    std::optional<Error> error;
    bool onMain = false;
    // Stays 0 if the handler did not run in time, and exceeds 1 if it ran again during the short
    // extra wait in load().
    int calls = 0;
};

// Sends one request and spins the main loop until its handler has run.
Reply load(URLRequest request, std::shared_ptr<OperationQueue> queue = OperationQueue::create()) {
    // Shared ownership, copied into the handler, keeps the reply and its mutex alive even when the
    // handler runs after load() has given up waiting and returned.
    auto reply = std::make_shared<Reply>();
    auto mutex = std::make_shared<std::mutex>();
    URLConnection::sendAsynchronousRequest(request, queue, [reply, mutex](auto response, auto data, auto error) {
        std::lock_guard lock(*mutex);
        reply->response = std::move(response);
        reply->data = std::move(data);
        reply->error = std::move(error);
        reply->onMain = isMainThread();
        ++reply->calls;
    });
    // The main loop has to turn while this thread waits, or a handler sent to the main queue could
    // not run. On a time-out the check records a failure and load() still returns, with calls at
    // 0.
    EXPECT_TRUE(runMainLoopUntil(
        [&] {
            std::lock_guard lock(*mutex);
            return reply->calls > 0;
        },
        20s));
    runMainLoopFor(10ms);  // a second call would show up here
    std::lock_guard lock(*mutex);
    // The copy is made while the lock is still held, so a late handler cannot change the reply
    // halfway through it.
    return *reply;
}

// The parsed URL is dereferenced unchecked, so the text must be one that URLWithString accepts,
// even where the loader is expected to reject it later.
Reply load(const std::string& url) { return load(URLRequest(*URL::URLWithString(url))); }

class URLLoaderTest : public ::testing::Test {
protected:
    URLLoaderTest() : http(std::make_unique<httplib::Server>()) {
        auto& s = http.server();
        // The reuse test sends six requests in a row and counts connections; a low limit here
        // would let the server close the connection and force a new one.
        s.set_keep_alive_max_count(1000);
        s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Reply", "yes");
            res.set_content("hello body", "text/plain");
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\":\"not_found\"}", "application/json");
        });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json j = {{"method", req.method}, {"body", req.body},
                                {"contentType", req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "<none>"},
                                {"expect", req.has_header("Expect")},
                                {"injected", req.has_header("Injected")},
                                {"cookie", req.has_header("Cookie") ? req.get_header_value("Cookie") : "<none>"}};
            res.set_content(j.dump(), "application/json");
        };
        s.Post("/echo", echo);
        s.Put("/echo", echo);
        s.Get("/echo", echo);
        s.Delete("/echo", echo);
        s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "session=s1; Path=/");
            res.set_content("ok", "text/plain");
        });
        // The sleep has to stay well above the time-out set in TransferFailuresMapToURLErrors and
        // below the 20 s that load() waits.
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1500ms);
            res.set_content("late", "text/plain");
        });
        s.Get("/dropped", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1000 bytes but supplies 7: the call at offset 0 writes "partial", the next
            // one at offset 7 returns false. The client has the headers and is 993 bytes short.
            res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset > 0) return false;  // stop after the first chunk: the connection closes
                sink.write("partial", 7);
                return true;
            });
        });
        // The storage is shared by the whole process, so a session cookie left by an earlier test
        // would show up in this one's requests.
        HTTPCookieStorage::sharedHTTPCookieStorage().deleteAllCookies();
    }
    ~URLLoaderTest() override { HTTPCookieStorage::sharedHTTPCookieStorage().deleteAllCookies(); }

    URLRequest request(const std::string& path) { return URLRequest(*URL::URLWithString(http.url(path))); }
    // A missing body is parsed as JSON null, so the caller's comparisons fail with a readable
    // message instead of the parser throwing.
    nlohmann::json echoed(const Reply& r) {
        EXPECT_FALSE(r.error) << r.error->description();
        return nlohmann::json::parse(r.data.value_or("null"));
    }

    LoopbackServer http;
};

TEST_F(URLLoaderTest, ReplyArrivesOnTheQueueGiven) {
    Reply background = load(request("/hello"));
    EXPECT_EQ(background.calls, 1);
    EXPECT_FALSE(background.onMain);
    ASSERT_FALSE(background.error);
    ASSERT_TRUE(background.response);
    EXPECT_EQ(background.response->statusCode(), 200);
    // The server set "X-Reply"; asking in lower case checks that the lookup ignores case.
    EXPECT_EQ(background.response->valueForHTTPHeaderField("x-reply"), "yes");
    EXPECT_EQ(background.response->url().absoluteString(), http.url("/hello"));
    EXPECT_EQ(background.data, "hello body");

    // Same request, but the handler must now run on the main thread, which is the thread that
    // load() is spinning.
    Reply onMain = load(request("/hello"), OperationQueue::mainQueue());
    EXPECT_TRUE(onMain.onMain);
    EXPECT_EQ(onMain.data, "hello body");
}

// An HTTP status of 404 is a completed transfer, so it arrives as a response with its body and no
// error.
TEST_F(URLLoaderTest, HTTPErrorStatusesAndEmptyBodiesAreReplies) {
    Reply missing = load(request("/missing"));
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.response->statusCode(), 404);
    EXPECT_EQ(missing.data, "{\"error\":\"not_found\"}");

    Reply empty = load(request("/empty"));
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(empty.response->statusCode(), 204);
    // An empty body has to be present as "", which sets it apart from the absent data of a failed
    // connection.
    ASSERT_TRUE(empty.data);
    EXPECT_EQ(*empty.data, "");
}

TEST_F(URLLoaderTest, BodiesAndHeadersAreSentAsGiven) {
    URLRequest post = request("/echo");
    post.setHTTPMethod("POST");
    // The length is explicit because the text holds a NUL: 12 bytes of JSON, the NUL and "x" make
    // 14. Built from the literal alone, the string would end after 12.
    post.setHTTPBody(std::string("{\"amount\":5}\0x", 14));
    auto j = echoed(load(post));
    EXPECT_EQ(j["method"], "POST");
    EXPECT_EQ(j["body"], std::string("{\"amount\":5}\0x", 14));
    EXPECT_EQ(j["contentType"], "application/x-www-form-urlencoded");  // the platform's default for a body
    // An Expect header would ask the server for an interim reply before the body is sent.
    EXPECT_EQ(j["expect"], false);

    URLRequest bare = request("/echo");
    bare.setHTTPMethod("POST");
    j = echoed(load(bare));
    EXPECT_EQ(j["body"], "");
    EXPECT_EQ(j["contentType"], "<none>");  // no body, no type

    // The same request is reused, so it still has its 14-byte body; a type set by the caller must
    // win over the default seen above.
    post.setValueForHTTPHeaderField("application/json", "Content-Type");
    post.setHTTPMethod("PUT");
    // Written out raw, this value would end the X-Note line and begin a header named Injected,
    // which the echo route reports. What becomes of X-Note itself is not checked.
    post.setValueForHTTPHeaderField("x\r\nInjected: 1", "X-Note");
    j = echoed(load(post));
    EXPECT_EQ(j["method"], "PUT");
    EXPECT_EQ(j["contentType"], "application/json");
    EXPECT_EQ(j["injected"], false);

    URLRequest del = request("/echo");
    del.setHTTPMethod("DELETE");
    j = echoed(load(del));
    EXPECT_EQ(j["method"], "DELETE");
    EXPECT_EQ(j["body"], "");
}

TEST_F(URLLoaderTest, EveryRequestGetsExactlyOneReply) {
    constexpr int kRequests = 1000;
    auto queue = OperationQueue::create();
    // Sized once up front, since atomics cannot be moved if the vector grows. One counter per
    // request keeps a double reply to one from hiding a missing reply to another.
    std::vector<std::atomic<int>> calls(kRequests);
    std::atomic<int> ok{0}, done{0};
    for (int i = 0; i < kRequests; ++i)
        URLConnection::sendAsynchronousRequest(request("/hello"), queue, [&, i](auto response, auto data, auto error) {
            ++calls[i];
            if (!error && response && response->statusCode() == 200 && data == "hello body") ++ok;
            // Raised last, so a handler that counts as done has already updated the other two
            // counters.
            ++done;
        });
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load() >= kRequests; }, 120s));
    // Lets handlers still on the queue finish, so that an extra call waiting there is counted
    // before the totals are compared.
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ok.load(), kRequests);
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
}

TEST_F(URLLoaderTest, SequentialRequestsReuseOneConnection) {
    load(request("/hello"));  // may open a connection
    // The counter covers the whole process, so only the difference from this point says anything
    // about the requests below.
    const long before = URLConnection::connectionsOpened();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(load(request("/hello")).error);
    EXPECT_EQ(URLConnection::connectionsOpened() - before, 0);

    // A second server has its own port, so the open connection cannot serve it. The difference of
    // exactly 1 also shows that the counter does move, which gives the 0 above its meaning.
    LoopbackServer other(std::make_unique<httplib::Server>());
    other.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    EXPECT_FALSE(load(other.url("/x")).error);
    EXPECT_EQ(URLConnection::connectionsOpened() - before, 1);
}

// Checks the parts that the URL errors here have in common. A failed ASSERT leaves this helper but
// not the calling test.
void expectURLError(const Reply& r, long code, const std::string& url) {
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.error->domain, "NSURLErrorDomain");
    EXPECT_EQ(r.error->code, code) << r.error->userInfo.dump();
    EXPECT_EQ(r.error->userInfo.value(kURLErrorFailingURLStringKey, ""), url);
    EXPECT_FALSE(r.error->userInfo.value(kLocalizedDescriptionKey, "").empty());
    // The peer trust detail may appear only with the untrusted-certificate code. For that code
    // this line passes either way, and the TLS test reads the detail itself.
    EXPECT_FALSE(r.error->userInfo.contains(kURLErrorFailingURLPeerTrustErrorKey) &&
                 code != URLErrorServerCertificateUntrusted);
}

TEST_F(URLLoaderTest, TransferFailuresMapToURLErrors) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::closedPort()) + "/x";
    Reply r = load(refused);
    expectURLError(r, URLErrorCannotConnectToHost, refused);
    // The connection failed before any HTTP was exchanged, so there is neither a response nor
    // data, unlike the dropped body below.
    EXPECT_FALSE(r.response);
    EXPECT_FALSE(r.data);

    URLRequest slow = request("/slow");
    slow.setTimeoutInterval(0.2);
    expectURLError(load(slow), URLErrorTimedOut, http.url("/slow"));

    r = load(request("/dropped"));
    expectURLError(r, URLErrorNetworkConnectionLost, http.url("/dropped"));
    ASSERT_TRUE(r.response);  // the headers had arrived
    EXPECT_EQ(r.response->statusCode(), 200);

    testing_support::RawServer silent("");
    const std::string nothing = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    // No status line arrives here, yet the code is the same as for a body cut short; bytes that
    // are not HTTP, next, get a different one.
    expectURLError(load(nothing), URLErrorNetworkConnectionLost, nothing);

    testing_support::RawServer garbage("NOT HTTP AT ALL\r\n\r\n");
    const std::string weird = "http://127.0.0.1:" + std::to_string(garbage.port()) + "/";
    expectURLError(load(weird), URLErrorBadServerResponse, weird);

    // These three parse as URLs but cannot be loaded. The refusal still has to come through the
    // handler, once, with the URL text unchanged: http without a host is a bad URL, other schemes
    // are unsupported.
    expectURLError(load("http:no-authority"), URLErrorBadURL, "http:no-authority");
    expectURLError(load("ftp://127.0.0.1/file"), URLErrorUnsupportedURL, "ftp://127.0.0.1/file");
    expectURLError(load("myapp://callback?code=1"), URLErrorUnsupportedURL, "myapp://callback?code=1");
}

TEST_F(URLLoaderTest, CookiesAreStoredBeforeTheHandlerAndSentBack) {
    auto& storage = HTTPCookieStorage::sharedHTTPCookieStorage();
    std::atomic<bool> storedFirst{false}, done{false};
    URLConnection::sendAsynchronousRequest(request("/login"), OperationQueue::create(), [&](auto, auto, auto) {
        // Read inside the handler on purpose: a check made after the wait could not tell whether
        // the cookie was stored before or after the call.
        storedFirst = storage.cookieHeaderForURL(*URL::URLWithString(http.url("/"))) == "session=s1";
        done = true;
    });
    ASSERT_TRUE(runMainLoopUntil([&] { return done.load(); }, 10s));
    EXPECT_TRUE(storedFirst);
    ASSERT_EQ(storage.cookies().size(), 1u);
    // The Set-Cookie line names no domain, so the cookie takes the host of the request.
    EXPECT_EQ(storage.cookies()[0].domain, "127.0.0.1");

    EXPECT_EQ(echoed(load(request("/echo")))["cookie"], "session=s1");

    URLRequest own = request("/echo");
    // A Cookie header set by the caller replaces the stored cookies: the server sees "mine=1"
    // alone, not joined with the session.
    own.setValueForHTTPHeaderField("mine=1", "Cookie");
    EXPECT_EQ(echoed(load(own))["cookie"], "mine=1");

    storage.deleteCookie(storage.cookies()[0]);
    EXPECT_EQ(echoed(load(request("/echo")))["cookie"], "<none>");
}

// Untrusted, then trusted after adding the CA; a certificate for another
// name stays untrusted. Adding a CA is for the rest of the process.
TEST(URLLoaderTLS, PeerVerificationIsAlwaysOn) {
    testing_support::TestCertificates certificates;
    auto [certificate, key] = certificates.serverCertificate("loopback-server", "IP:127.0.0.1");
    // Issued by the same test CA but for another name. Once that CA is trusted, the name is all
    // that is left to reject, so the last certificate check exercises name matching by itself.
    auto [wrongCertificate, wrongKey] = certificates.serverCertificate("elsewhere", "DNS:elsewhere.example");
    LoopbackServer tls(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str()));
    LoopbackServer wrongName(std::make_unique<httplib::SSLServer>(wrongCertificate.c_str(), wrongKey.c_str()));
    for (auto* s : {&tls, &wrongName})
        s->server().Get("/secure", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secret", "text/plain");
        });

    const std::string url = tls.url("/secure", "https");
    // Has to come before addTrustedCAFile(), because the added CA stays trusted and this failure
    // could not be seen afterwards.
    Reply untrusted = load(url);
    expectURLError(untrusted, URLErrorServerCertificateUntrusted, url);
    const std::string trust = untrusted.error->userInfo.value(kURLErrorFailingURLPeerTrustErrorKey, "");
    EXPECT_NE(trust.find("loopback-server"), std::string::npos) << trust;
    EXPECT_NE(trust.find("Loader Test CA"), std::string::npos) << trust;
    // The handshake fails first, so no part of the HTTP reply may reach the handler.
    EXPECT_FALSE(untrusted.response);

    URLConnection::addTrustedCAFile(certificates.caFile());
    EXPECT_EQ(URLConnection::trustedCAFiles().back(), certificates.caFile());
    Reply trusted = load(url);
    ASSERT_FALSE(trusted.error) << trusted.error->userInfo.dump();
    EXPECT_EQ(trusted.data, "secret");

    const std::string wrongURL = wrongName.url("/secure", "https");
    Reply mismatch = load(wrongURL);
    expectURLError(mismatch, URLErrorServerCertificateUntrusted, wrongURL);
    EXPECT_NE(mismatch.error->userInfo.value(kURLErrorFailingURLPeerTrustErrorKey, "").find("elsewhere"),
              std::string::npos);

    // TLS spoken to a plain HTTP server is a secure-connection failure.
    LoopbackServer plain(std::make_unique<httplib::Server>());
    const std::string tlsToPlain = plain.url("/", "https");
    expectURLError(load(tlsToPlain), URLErrorSecureConnectionFailed, tlsToPlain);
}

// TLS 1.2 at least, in the loader itself: servers capped at TLS 1.0 and 1.1
// get no request, though both they and the system policy speak those
// versions; a server capped at 1.2 is reached.
TEST(URLLoaderTLS, NothingBelowTLS12) {
    // The process takes a system OpenSSL policy that allows TLS 1.0 and 1.1
    // (as some systems' does), so that what refuses them is the loader.
    ASSERT_EQ(CONF_modules_load_file(PERMISSIVE_OPENSSL_CONF, nullptr, 0), 1);
    // The shared check reaches the loader through these callbacks. The refused one asks for the
    // secure-connection code, so a server turned down merely for an untrusted certificate would
    // not pass; the trust callback adds the CA for that reason.
    testing_support::checkTLSFloor({
        .trust = [](const std::string& caFile) { URLConnection::addTrustedCAFile(caFile); },
        .refused = [](const std::string& url) { expectURLError(load(url), URLErrorSecureConnectionFailed, url); },
        .reached =
            [](const std::string& url) {
                Reply reached = load(url);
                ASSERT_FALSE(reached.error) << reached.error->userInfo.dump();
                // The body must contain "capped", so the request has to have been answered and not
                // just the handshake completed.
                EXPECT_NE(reached.data.value_or("").find("capped"), std::string::npos);
            },
        .systemPolicySpeaksThem = true,
    });
}

}  // namespace
}  // namespace platform
