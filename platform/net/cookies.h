#pragma once
// The shared cookie storage that every URL load reads and fills, and that
// the web view keeps in step with WebKit's own cookies. Thread-safe.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/request.h"
#include "platform/net/url.h"

namespace platform {

struct HTTPCookie {
    std::string name;
    std::string value;
    std::string domain;  // as set: "example.com", ".example.com" or a host
    std::string path = "/";
    std::optional<std::chrono::system_clock::time_point> expiresDate;  // absent: session cookie
    bool secure = false;
    bool httpOnly = false;

    // Same name, domain and path: the same cookie.
    bool sameIdentity(const HTTPCookie& other) const {
        return name == other.name && domain == other.domain && path == other.path;
    }
};

class HTTPCookieStorage {
public:
    static HTTPCookieStorage& sharedHTTPCookieStorage();

    // Every cookie, in the order stored (a replaced cookie keeps its place).
    std::vector<HTTPCookie> cookies() const;
    // Stores a cookie, replacing one of the same identity; an expired cookie
    // deletes its twin instead.
    void setCookie(const HTTPCookie& cookie);
    // Deletes the one cookie of the same identity, when present.
    void deleteCookie(const HTTPCookie& cookie);
    void deleteAllCookies();

    // The cookies that a request to this URL carries (domain, path, secure,
    // not expired), and the "Cookie" header value for them (absent if none).
    std::vector<HTTPCookie> cookiesForURL(const URL& url) const;
    std::optional<std::string> cookieHeaderForURL(const URL& url) const;
    // Stores the cookies of every "Set-Cookie" field of a response to `url`,
    // by RFC 6265 with the public suffix list (a Domain that is a public
    // suffix gives a host-only cookie on that very host and is refused
    // elsewhere) and RFC 6265bis on Secure: a Secure cookie only from a
    // secure reply, and a reply that is not secure never sets or replaces a
    // cookie that a Secure one of the same name shadows.
    void setCookiesFromResponseHeaders(const HeaderList& headers, const URL& url);
    // Stores a cookie that another store took from a reply whose URL is no
    // longer known (the web engine's jar, which keeps the same rules): a
    // domain cookie on a public suffix is refused, and a cookie that is not
    // Secure never sets or replaces one that a Secure cookie shadows.
    void setCookieFromPeerStore(const HTTPCookie& cookie);

    // True when `domain` ("example.com", ".example.com" or a host) may hold
    // a cookie: not empty, and a domain cookie only on a domain that is not
    // a public suffix.
    static bool isAcceptableCookieDomain(const std::string& domain);

    // Called (on the thread that made the change) after every change.
    using Observer = std::function<void()>;
    int addObserver(Observer observer);
    void removeObserver(int id);

private:
    HTTPCookieStorage() = default;
    // True when a stored Secure cookie keeps `cookie` out (6265bis).
    bool shadowedBySecureLocked(const HTTPCookie& cookie) const;
    void store(const HTTPCookie& cookie, bool fromInsecureSource);
    mutable std::mutex mutex_;
    std::vector<HTTPCookie> cookies_;
    std::vector<std::pair<int, Observer>> observers_;
    int nextObserver_ = 1;
};

}  // namespace platform
