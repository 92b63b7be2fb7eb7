/*
 * Pins down how URL splits text into parts, which texts it refuses, and how request and response
 * headers are looked up. The URL tests are tables: each accepted text is compared part by part
 * with its raw spelling, and each refused text must give an absent result. The header test covers
 * both directions, setting a field on a request and reading repeated fields from a response.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

#include "platform/net/request.h"

namespace platform {
namespace {

using Opt = std::optional<std::string>;

struct UrlCase {
    const char* text;
    Opt scheme, host, port, user;
    std::string path;
    Opt query, fragment;
};

TEST(URL, PartsAreKeptRaw) {
    // Nothing is decoded, lowercased or normalised: "%2B", "HTTP" and "/a/../b" come back as
    // written, and "[::1]" keeps its brackets. The first "#" starts the fragment, so "f?g#h" is
    // all fragment.
    const UrlCase cases[] = {
        {"https://api.example.com/v1/bets?access_token=a%2Bb%3D&x=1#top", "https", "api.example.com", {}, {},
         "/v1/bets", "access_token=a%2Bb%3D&x=1", "top"},
        {"myapp://callback?code=1&state=Z", "myapp", "callback", {}, {}, "", "code=1&state=Z", {}},
        {"http://127.0.0.1:8443/a/../b", "http", "127.0.0.1", "8443", {}, "/a/../b", {}, {}},
        {"http://h/?", "http", "h", {}, {}, "/", "", {}},
        {"http://h#", "http", "h", {}, {}, "", {}, ""},
        {"HTTP://User@Host.Example/P", "HTTP", "Host.Example", {}, "User", "/P", {}, {}},
        {"file:///tmp/x.txt", "file", {}, {}, {}, "/tmp/x.txt", {}, {}},
        {"myapp:///only/path?q", "myapp", {}, {}, {}, "/only/path", "q", {}},
        {"about:blank", "about", {}, {}, {}, "blank", {}, {}},
        {"mailto:a@b.example?subject=hi", "mailto", {}, {}, {}, "a@b.example", "subject=hi", {}},
        {"http://[::1]:80/x", "http", "[::1]", "80", {}, "/x", {}, {}},
        {"http://h/p?a=%ZZ#f?g#h", "http", "h", {}, {}, "/p", "a=%ZZ", "f?g#h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = URL::URLWithString(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
    }
}

TEST(URL, InvalidTextsAreAbsent) {
    // Among the reasons: a scheme cannot start with a digit, port 99999 is above 65535, and
    // spaces, control characters and non-ASCII bytes must be percent-encoded. A malformed escape
    // such as "%ZZ" is accepted, as the table above shows.
    const char* invalid[] = {
        "",
        "no scheme here",
        "/relative/path",
        "relative?x=1",
        "://missing",
        "1http://h/",
        "http://h/a b",
        "http://h/\t",
        "http://h/\x7f",
        "http://h/caf\xc3\xa9",
        "http://h/?token=T T",
        "http://h:99999/",
        "http://h:port/",
        "http://[::1/",
    };
    for (const char* text : invalid) EXPECT_FALSE(URL::URLWithString(text)) << text;
}

TEST(HTTPHeaders, FieldNamesCompareCaseInsensitively) {
    URLRequest request(*URL::URLWithString("http://h/"));
    EXPECT_EQ(request.HTTPMethod(), "GET");
    EXPECT_EQ(request.timeoutInterval(), 60.0);
    request.setValueForHTTPHeaderField("text/plain", "Content-Type");
    // Setting a field again under another spelling replaces the value, so one entry remains.
    request.setValueForHTTPHeaderField("application/json", "content-type");
    EXPECT_EQ(request.allHTTPHeaderFields().size(), 1u);
    EXPECT_EQ(request.valueForHTTPHeaderField("CONTENT-TYPE"), "application/json");
    EXPECT_FALSE(request.valueForHTTPHeaderField("Accept"));

    // A response, unlike the request setter, keeps repeated fields: the two Set-Cookie values are
    // joined in order with a comma.
    HTTPURLResponse response(*URL::URLWithString("http://h/"), 200,
                             {{"Set-Cookie", "a=1"}, {"content-type", "text/html"}, {"set-cookie", "b=2"}});
    EXPECT_EQ(response.valueForHTTPHeaderField("Content-Type"), "text/html");
    EXPECT_EQ(response.valueForHTTPHeaderField("SET-COOKIE"), "a=1, b=2");
    EXPECT_FALSE(response.valueForHTTPHeaderField("Location"));
}

}  // namespace
}  // namespace platform
