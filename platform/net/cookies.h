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
    // Stores the cookies of every "Set-Cookie" field of a response to `url`.
    void setCookiesFromResponseHeaders(const HeaderList& headers, const URL& url);

    // Called (on the thread that made the change) after every change.
    using Observer = std::function<void()>;
    int addObserver(Observer observer);
    void removeObserver(int id);

private:
    HTTPCookieStorage() = default;
    mutable std::mutex mutex_;
    std::vector<HTTPCookie> cookies_;
    std::vector<std::pair<int, Observer>> observers_;
    int nextObserver_ = 1;
};

}  // namespace platform
