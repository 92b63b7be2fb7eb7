#include "platform/net/cookies.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid URL.
URL url(const char* text) { return *URL::URLWithString(text); }

class CookieStorageTest : public ::testing::Test {
protected:
    void SetUp() override { storage.deleteAllCookies(); }
    void TearDown() override { storage.deleteAllCookies(); }
    // Each string becomes a header field of its own. The URL matters too: it supplies the domain
    // and path that a cookie leaves out.
    void receive(const char* fromURL, std::initializer_list<const char*> setCookies) {
        HeaderList headers;
        for (const char* c : setCookies) headers.emplace_back("Set-Cookie", c);
        storage.setCookiesFromResponseHeaders(headers, url(fromURL));
    }
    std::string header(const char* forURL) { return storage.cookieHeaderForURL(url(forURL)).value_or("<none>"); }
    HTTPCookieStorage& storage = HTTPCookieStorage::sharedHTTPCookieStorage();
};

TEST_F(CookieStorageTest, DomainAndHostOnlyCookies) {
    receive("https://www.example.com/login", {"host=1; Path=/", "dom=2; Domain=example.com; Path=/",
                                              "foreign=3; Domain=other.com", "sub=4; Domain=deep.www.example.com"});
    auto all = storage.cookies();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].domain, "www.example.com");
    EXPECT_EQ(all[1].domain, ".example.com");

    EXPECT_EQ(header("https://www.example.com/"), "host=1; dom=2");
    EXPECT_EQ(header("https://example.com/"), "dom=2");
    EXPECT_EQ(header("https://api.example.com/"), "dom=2");
    EXPECT_EQ(header("https://a.www.example.com/"), "dom=2");  // host-only does not reach subdomains
    // Ends in the same letters as example.com but has no dot before them, so it is not a
    // subdomain.
    EXPECT_EQ(header("https://badexample.com/"), "<none>");
    EXPECT_EQ(header("https://other.com/"), "<none>");
}

TEST_F(CookieStorageTest, PathsSecureAndOrder) {
    receive("http://h.test/app/page", {"def=1", "root=2; Path=/", "deep=3; Path=/app/inner"});
    receive("https://h.test/app/page", {"sec=4; Secure; Path=/"});
    const struct {
        const char* url;
        const char* expected;
    } cases[] = {
        {"http://h.test/app/inner/x", "deep=3; def=1; root=2"},
        {"http://h.test/app", "def=1; root=2"},
        {"http://h.test/application", "root=2"},  // "/app" is not a prefix by segment
        {"http://h.test/", "root=2"},
        {"http://h.test", "root=2"},
        {"https://h.test/app/x", "def=1; root=2; sec=4"},
        {"http://other.test/", "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(header(c.url), c.expected) << c.url;
}

TEST_F(CookieStorageTest, ReplaceExpireAndDelete) {
    // The date given for d has passed, so it never shows up.
    receive("http://h.test/", {"a=1; Path=/", "b=2; Path=/", "c=3; Path=/; Max-Age=3600",
                               "d=4; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT"});
    EXPECT_EQ(header("http://h.test/"), "a=1; b=2; c=3");
    auto c = storage.cookies()[2];
    ASSERT_TRUE(c.expiresDate);
    // 3600 s is 60 minutes; the spare minute allows for a slow test run.
    EXPECT_GT(*c.expiresDate, std::chrono::system_clock::now() + std::chrono::minutes(59));

    receive("http://h.test/", {"a=changed; Path=/; HttpOnly"});  // keeps its place
    EXPECT_EQ(header("http://h.test/"), "a=changed; b=2; c=3");
    EXPECT_TRUE(storage.cookies()[0].httpOnly);

    // A Max-Age of 0 removes the stored cookie with the same name, domain and path.
    receive("http://h.test/", {"b=gone; Path=/; Max-Age=0"});
    EXPECT_EQ(header("http://h.test/"), "a=changed; c=3");

    storage.deleteCookie(storage.cookies()[0]);
    EXPECT_EQ(header("http://h.test/"), "c=3");

    HTTPCookie other = storage.cookies()[0];
    other.path = "/elsewhere";
    storage.deleteCookie(other);  // a different identity: nothing deleted
    EXPECT_EQ(storage.cookies().size(), 1u);
}

TEST_F(CookieStorageTest, MalformedFieldsAreIgnored) {
    // The first three have no equals sign or no name. The last is kept: spaces around name and
    // value are trimmed, and the unreadable Max-Age is dropped, leaving no expiry date.
    receive("http://h.test/", {"novalue", "=nameless", "; Path=/", "ok = spaced value ; Path=/ ; Max-Age=junk"});
    ASSERT_EQ(storage.cookies().size(), 1u);
    EXPECT_EQ(storage.cookies()[0].name, "ok");
    EXPECT_EQ(storage.cookies()[0].value, "spaced value");
    EXPECT_FALSE(storage.cookies()[0].expiresDate);
}

// Cookies from any source (the web view too) end up in request headers.
TEST_F(CookieStorageTest, CookiesThatWouldBreakTheHeaderAreRefused) {
    // Line breaks would start a new header line, a semicolon would add a second cookie, and an
    // equals sign in the name would move the split between name and value.
    const std::pair<const char*, const char*> bad[] = {
        {"a", "1\r\nX-Injected: yes"}, {"a\nb", "1"}, {"a", "1; evil=2"}, {"a=b", "1"}, {"", "1"}};
    for (const auto& [name, value] : bad) {
        HTTPCookie cookie;
        cookie.name = name;
        cookie.value = value;
        cookie.domain = "h.test";
        storage.setCookie(cookie);
    }
    EXPECT_TRUE(storage.cookies().empty());
}

TEST_F(CookieStorageTest, IPHostsGetHostOnlyCookies) {
    // An IP address has no parent domains, so 0.0.1 is refused although the host ends in it. The
    // port plays no part: 8080 stores, 9 reads.
    receive("http://127.0.0.1:8080/", {"ip=1; Domain=127.0.0.1", "wide=2; Domain=0.0.1"});
    ASSERT_EQ(storage.cookies().size(), 1u);
    EXPECT_EQ(storage.cookies()[0].domain, "127.0.0.1");
    EXPECT_EQ(header("http://127.0.0.1:9/"), "ip=1");
}

// RFC 6265 5.3 step 5 with the public suffix list: a public suffix as
// Domain makes a host-only cookie on that very host and is refused elsewhere.
TEST_F(CookieStorageTest, PublicSuffixDomains) {
    const struct {
        const char* from;
        const char* setCookie;
        const char* storedDomain;  // nullptr: refused
        std::vector<const char*> sentTo, notSentTo;
    } cases[] = {
        {"http://evil.com/", "psl=1; Domain=com", nullptr, {}, {"https://api.wagerin.com/", "https://bank.com/", "http://evil.com/"}},
        {"https://www.wagerin.com/", "psl=1; Domain=.com", nullptr, {}, {"https://api.wagerin.com/"}},
        {"https://a.b.co.uk/", "psl=1; Domain=co.uk", nullptr, {}, {"https://bank.co.uk/"}},
        {"https://me.github.io/", "psl=1; Domain=github.io", nullptr, {}, {"https://other.github.io/"}},  // a private suffix
        {"https://site.test/", "psl=1; Domain=test", nullptr, {}, {"https://other.test/"}},  // an unknown top-level domain
        {"https://github.io/", "psl=1; Domain=github.io", "github.io", {"https://github.io/"}, {"https://me.github.io/"}},
        {"https://www.wagerin.com/", "ok=1; Domain=wagerin.com", ".wagerin.com", {"https://api.wagerin.com/", "https://wagerin.com/"}, {"https://bank.com/"}},
        {"https://me.github.io/", "ok=1; Domain=me.github.io", ".me.github.io", {"https://a.me.github.io/"}, {"https://other.github.io/"}},
        {"https://a.b.co.uk/", "ok=1; Domain=b.co.uk", ".b.co.uk", {"https://c.b.co.uk/"}, {"https://bank.co.uk/"}},
        {"http://evil.com/", "ok=1", "evil.com", {"http://evil.com/"}, {"http://www.evil.com/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.setCookie);
        storage.deleteAllCookies();
        receive(c.from, {c.setCookie});
        const auto all = storage.cookies();
        if (!c.storedDomain) {
            EXPECT_TRUE(all.empty());
        } else {
            ASSERT_EQ(all.size(), 1u);
            EXPECT_EQ(all[0].domain, c.storedDomain);
        }
        for (const char* to : c.sentTo) EXPECT_NE(header(to), "<none>") << to;
        for (const char* to : c.notSentTo) EXPECT_EQ(header(to), "<none>") << to;
    }

    // Nor can such a cookie be put in the storage directly (it would reach
    // every site under the suffix, the web view's jar too); host-only can.
    storage.deleteAllCookies();
    HTTPCookie wide;
    wide.name = "wide";
    wide.value = "1";
    wide.domain = ".com";
    storage.setCookie(wide);
    wide.domain = ".co.uk";
    storage.setCookieFromPeerStore(wide);
    EXPECT_TRUE(storage.cookies().empty());
    wide.domain = "com";
    storage.setCookie(wide);
    EXPECT_EQ(storage.cookies().size(), 1u);
}

// RFC 6265bis: a Secure cookie only from a secure reply; a reply that is not
// secure never sets or replaces a cookie that a Secure one shadows.
TEST_F(CookieStorageTest, SecureCookiesAndRepliesThatAreNotSecure) {
    const char* secure = "wagerin-players=s3cure; Secure; HttpOnly; Path=/";
    const struct {
        std::vector<std::pair<const char*, const char*>> replies;  // (from, Set-Cookie)
        const char* httpsHeader;  // what https://www.wagerin.com/authorize then carries
        const char* httpHeader;   // and http://www.wagerin.com/authorize
    } cases[] = {
        {{{"http://www.wagerin.com/", "sec=1; Secure; Path=/"}}, "<none>", "<none>"},
        {{{"https://www.wagerin.com/", secure}}, "wagerin-players=s3cure", "<none>"},
        {{{"https://www.wagerin.com/", secure}, {"http://www.wagerin.com/", "wagerin-players=fixed; Path=/"}},
         "wagerin-players=s3cure", "<none>"},
        {{{"https://www.wagerin.com/", secure}, {"http://www.wagerin.com/", "wagerin-players=fixed; Path=/authorize"}},
         "wagerin-players=s3cure", "<none>"},
        {{{"https://www.wagerin.com/", secure}, {"http://dev.wagerin.com/", "wagerin-players=fixed; Domain=wagerin.com; Path=/"}},
         "wagerin-players=s3cure", "<none>"},
        {{{"https://www.wagerin.com/", secure}, {"http://www.wagerin.com/", "wagerin-players=x; Path=/; Max-Age=0"}},
         "wagerin-players=s3cure", "<none>"},
        // Another name, or a path the Secure cookie does not cover, is not shadowed.
        {{{"https://www.wagerin.com/", secure}, {"http://www.wagerin.com/", "other=1; Path=/"}},
         "wagerin-players=s3cure; other=1", "other=1"},
        {{{"https://www.wagerin.com/", "s=1; Secure; Path=/authorize"}, {"http://www.wagerin.com/", "s=2; Path=/"}},
         "s=1; s=2", "s=2"},
        // A secure reply may replace a Secure cookie, or drop its flag.
        {{{"https://www.wagerin.com/", secure}, {"https://www.wagerin.com/", "wagerin-players=new; Path=/"}},
         "wagerin-players=new", "wagerin-players=new"},
        // Before any Secure cookie, a plain reply's cookie is kept, and a
        // secure reply then replaces it.
        {{{"http://www.wagerin.com/", "wagerin-players=plain; Path=/"}, {"https://www.wagerin.com/", secure}},
         "wagerin-players=s3cure", "<none>"},
    };
    for (const auto& c : cases) {
        storage.deleteAllCookies();
        std::string trace;
        for (const auto& [from, setCookie] : c.replies) {
            receive(from, {setCookie});
            trace += std::string(from) + " " + setCookie + " | ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(header("https://www.wagerin.com/authorize"), c.httpsHeader);
        EXPECT_EQ(header("http://www.wagerin.com/authorize"), c.httpHeader);
    }

    // The same rules for what the web engine's jar hands back: a cookie that
    // is not Secure does not replace a Secure one; a Secure one is taken.
    storage.deleteAllCookies();
    receive("https://www.wagerin.com/", {secure});
    HTTPCookie fromJar = storage.cookies()[0];
    fromJar.secure = false;
    fromJar.value = "fixed";
    storage.setCookieFromPeerStore(fromJar);
    EXPECT_EQ(header("https://www.wagerin.com/"), "wagerin-players=s3cure");
    fromJar.secure = true;
    storage.setCookieFromPeerStore(fromJar);
    EXPECT_EQ(header("https://www.wagerin.com/"), "wagerin-players=fixed");
}

TEST_F(CookieStorageTest, ObserversHearEveryChange) {
    int changes = 0;
    const int id = storage.addObserver([&] {
        ++changes;
        (void)storage.cookies();  // an observer may read the storage
    });
    HTTPCookie cookie;
    cookie.name = "n";
    cookie.value = "v";
    cookie.domain = "h.test";
    storage.setCookie(cookie);
    storage.deleteCookie(cookie);
    storage.deleteCookie(cookie);  // nothing to delete: no change
    // Must come before the test ends, since the observer refers to a local and TearDown changes
    // the storage again.
    storage.removeObserver(id);
    storage.setCookie(cookie);
    EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace platform
