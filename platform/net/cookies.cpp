// The shared cookie storage: parsing "Set-Cookie" fields and choosing the
// cookies a request carries, by the domain and path rules of RFC 6265 with
// the public suffix list (libpsl) and the Secure rules of RFC 6265bis.
#include "platform/net/cookies.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libpsl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "platform/core/log.h"

namespace platform {
namespace {

using Clock = std::chrono::system_clock;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7f become where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips spaces and tabs only. The result is a view into the caller's text, so that text must
// outlive it; parseSetCookie copies into a std::string whatever it keeps.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isSecureScheme(const std::string& scheme) { return scheme == "https" || scheme == "wss"; }

// Brackets are taken off first because inet_pton does not accept them: "[::1]" is tested as "::1".
// The 16 bytes hold the larger of the two results, an IPv6 address.
bool isIPAddress(const std::string& host) {
    unsigned char buffer[16];
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    return inet_pton(AF_INET, bare.c_str(), buffer) == 1 || inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

// The newest public suffix list at hand (the system's file or libpsl's own).
const psl_ctx_t* publicSuffixList() {
    // Looked up once, on first use, and kept for the life of the process. A null result is kept
    // too, so the log line appears at most once.
    static const psl_ctx_t* list = [] {
        const psl_ctx_t* found = psl_latest(nullptr);
        if (!found) found = psl_builtin();
        if (!found) platform::log("Cookies: no public suffix list; cookies for a domain of one label are refused");
        return found;
    }();
    return list;
}

// `domain`: lower case, without a leading dot. Without a list, every
// domain of one label counts as a public suffix.
bool isPublicSuffix(const std::string& domain) {
    if (const psl_ctx_t* list = publicSuffixList()) return psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY) != 0;
    return domain.find('.') == std::string::npos;
}

// Either domain (leading dot ignored) is the other or a subdomain of it.
bool domainsOverlap(std::string a, std::string b) {
    a = lower(a);
    b = lower(b);
    if (!a.empty() && a.front() == '.') a.erase(0, 1);
    if (!b.empty() && b.front() == '.') b.erase(0, 1);
    // The dot before the suffix must be there: "a.example.com" is under "example.com", while
    // "badexample.com" ends in the same letters but is not.
    auto under = [](const std::string& sub, const std::string& parent) {
        return sub.size() > parent.size() && sub.compare(sub.size() - parent.size(), parent.size(), parent) == 0 &&
               sub[sub.size() - parent.size() - 1] == '.';
    };
    return a == b || under(a, b) || under(b, a);
}

// A cookie whose domain starts with "." is a domain cookie; any other is
// host-only and matches its host exactly.
bool domainMatches(const HTTPCookie& cookie, const std::string& host) {
    // Only the cookie's side is lowered here; `host` must already be lower case, as the callers in
    // this file make it.
    const std::string domain = lower(cookie.domain);
    if (domain.empty()) return false;
    if (domain.front() != '.') return domain == host;
    const std::string bare = domain.substr(1);
    if (host == bare) return true;
    if (isIPAddress(host)) return false;
    return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0;
}

// `cookiePath` must not be empty, since back() is called on it; store() turns an empty path into
// "/" before keeping a cookie. "/docs" matches "/docs" and "/docs/a" but not "/docsets". The index
// in the last line is in range because a request path that has the prefix and is not equal to it
// must be longer.
bool pathMatches(const std::string& cookiePath, const std::string& requestPath) {
    if (requestPath == cookiePath) return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

std::string requestPathOf(const URL& url) { return url.path().empty() ? "/" : url.path(); }

// The directory of the request path: up to, not including, its last "/".
std::string defaultPath(const URL& url) {
    // "/docs/a" and "/docs/" both give "/docs"; "/a" gives "/", as its only slash is the first
    // character.
    const std::string path = url.path();
    if (path.empty() || path.front() != '/') return "/";
    const auto last = path.rfind('/');
    return last == 0 ? "/" : path.substr(0, last);
}

bool isExpired(const HTTPCookie& cookie, Clock::time_point now) {
    // A cookie without an expiry date never expires here; one whose date equals `now` already
    // counts as expired.
    return cookie.expiresDate && *cookie.expiresDate <= now;
}

// One "Set-Cookie" field value; absent when it is malformed or names a
// domain the host may not set.
std::optional<HTTPCookie> parseSetCookie(std::string_view field, const URL& url, const std::string& host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The `<=` lets an empty last piece through, so even an empty field yields one part and
    // parts.front() below is valid. "a=b;" gives "a=b" and "".
    while (start <= field.size()) {
        auto end = field.find(';', start);
        if (end == std::string_view::npos) end = field.size();
        parts.push_back(field.substr(start, end - start));
        start = end + 1;
    }
    const std::string_view pair = parts.front();
    const auto eq = pair.find('=');
    // The first "=" divides name from value, so "a=b=c" is the name "a" with the value "b=c". A
    // pair with no "=" or with an empty name is refused.
    if (eq == std::string_view::npos) return std::nullopt;
    HTTPCookie cookie;
    cookie.name = std::string(trim(pair.substr(0, eq)));
    cookie.value = std::string(trim(pair.substr(eq + 1)));
    if (cookie.name.empty()) return std::nullopt;

    std::optional<Clock::time_point> expires, maxAge;
    std::optional<std::string> domainAttribute, pathAttribute;
    // When an attribute repeats, the last usable one counts. Unknown attributes are passed over
    // without refusing the cookie.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view attr = trim(parts[i]);
        const auto aeq = attr.find('=');
        // For an attribute without "=", `aeq` is npos and substr takes the whole text, so a bare
        // "Secure" still gives the key "secure".
        const std::string key = lower(trim(attr.substr(0, aeq)));
        const std::string value = aeq == std::string_view::npos ? std::string() : std::string(trim(attr.substr(aeq + 1)));
        if (key == "expires") {
            const time_t t = curl_getdate(value.c_str(), nullptr);
            // curl_getdate returns -1 for a date it cannot read; the attribute is then ignored.
            if (t != -1) expires = Clock::from_time_t(t);
        } else if (key == "max-age") {
            // strtoll would also take leading white space or a "+", so the first character is
            // checked beforehand. A lone "-" passes this test but converts nothing, which leaves
            // `endp` on the "-" and drops the attribute below.
            if (value.empty() || !(std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-')) continue;
            char* endp = nullptr;
            const long long seconds = std::strtoll(value.c_str(), &endp, 10);
            if (*endp != '\0') continue;
            // Zero or a negative number becomes the clock's epoch, long past, so store() treats
            // the cookie as a deletion.
            maxAge = seconds <= 0 ? Clock::time_point{} : Clock::now() + std::chrono::seconds(seconds);
        } else if (key == "domain") {
            std::string d = lower(value);
            if (!d.empty() && d.front() == '.') d.erase(0, 1);
            if (!d.empty()) domainAttribute = d;
        } else if (key == "path") {
            if (!value.empty() && value.front() == '/') pathAttribute = value;
        } else if (key == "secure") {
            cookie.secure = true;
        } else if (key == "httponly") {
            cookie.httpOnly = true;
        }
    }

    // A "Secure" cookie is taken only from an https or wss URL; a URL without a scheme counts as
    // insecure.
    if (cookie.secure && !isSecureScheme(lower(url.scheme().value_or("")))) return std::nullopt;

    if (domainAttribute) {
        // With the host "example.com", "Domain=example.com" becomes ".example.com" and so reaches
        // subdomains too, unlike a cookie with no Domain attribute.
        if (*domainAttribute == host) {
            // A public suffix names only its own host: the cookie is host-only.
            cookie.domain = isIPAddress(host) || isPublicSuffix(host) ? host : "." + host;
        } else if (isPublicSuffix(*domainAttribute)) {
            return std::nullopt;  // a cookie for every site under a public suffix
        } else {
            HTTPCookie probe;
            probe.domain = "." + *domainAttribute;
            if (!domainMatches(probe, host)) return std::nullopt;  // a foreign domain
            cookie.domain = probe.domain;
        }
    } else {
        // No leading dot: the cookie goes back to this exact host only.
        cookie.domain = host;
    }
    cookie.path = pathAttribute ? *pathAttribute : defaultPath(url);
    // Max-Age wins over Expires whatever their order in the field. With neither, expiresDate stays
    // empty and the cookie has no expiry.
    if (maxAge)
        cookie.expiresDate = maxAge;
    else if (expires)
        cookie.expiresDate = expires;
    return cookie;
}

// Text that can go into a "Cookie" header unchanged: no control
// characters (a line break would inject header fields) and no ";".
bool isCookieText(const std::string& s, bool isName) {
    // Reading the bytes as unsigned char lets those from 0x80 up pass; as negative values they
    // would fall below 0x20 and be refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == ';' || (isName && (c == '=' || c == ' ' || c == '\t'))) return false;
    return true;
}

}  // namespace

HTTPCookieStorage& HTTPCookieStorage::sharedHTTPCookieStorage() {
    // Never deleted, so the reference stays valid even for code that runs during static
    // destruction.
    static auto* storage = new HTTPCookieStorage;
    return *storage;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    std::vector<HTTPCookie> live;
    // Expired cookies are left out of the copy but stay in cookies_, since this method is const
    // and removes nothing.
    for (const auto& c : cookies_)
        if (!isExpired(c, now)) live.push_back(c);
    return live;
}

// ".com" is refused where "com" is a public suffix, and so is a lone "."; "com" without the dot
// passes, because it can match only that one host.
bool HTTPCookieStorage::isAcceptableCookieDomain(const std::string& domain) {
    if (domain.empty()) return false;
    if (domain.front() != '.') return true;  // host-only
    const std::string bare = lower(domain.substr(1));
    return !bare.empty() && !isPublicSuffix(bare);
}

bool HTTPCookieStorage::shadowedBySecureLocked(const HTTPCookie& cookie) const {
    const auto now = Clock::now();
    const std::string path = cookie.path.empty() ? "/" : cookie.path;
    return std::any_of(cookies_.begin(), cookies_.end(), [&](const HTTPCookie& held) {
        return held.secure && !isExpired(held, now) && held.name == cookie.name &&
               domainsOverlap(held.domain, cookie.domain) && pathMatches(held.path, path);
    });
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) { store(cookie, false); }

// A cookie that is not secure is treated as coming from an insecure source, so it cannot displace
// or shadow a secure one held here. setCookie makes no such check.
void HTTPCookieStorage::setCookieFromPeerStore(const HTTPCookie& cookie) { store(cookie, !cookie.secure); }

// Every cookie that is added or replaced passes through here. Refused cookies are dropped
// silently, without notifying observers.
void HTTPCookieStorage::store(const HTTPCookie& cookie, bool fromInsecureSource) {
    if (cookie.name.empty() || !isAcceptableCookieDomain(cookie.domain)) return;
    if (!isCookieText(cookie.name, true) || !isCookieText(cookie.value, false) ||
        !isCookieText(cookie.domain, true) || !isCookieText(cookie.path, false))
        return;
    HTTPCookie stored = cookie;
    if (stored.path.empty()) stored.path.assign(1, '/');
    std::vector<Observer> toNotify;
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the insertion below, so no other thread can add a secure
        // cookie between the two.
        if (fromInsecureSource && !stored.secure && shadowedBySecureLocked(stored)) return;
        // A twin is overwritten in place and keeps its position, which decides the order among
        // equal paths in cookiesForURL.
        auto twin = std::find_if(cookies_.begin(), cookies_.end(),
                                 [&](const HTTPCookie& c) { return c.sameIdentity(stored); });
        // Storing an expired cookie is how a server deletes one: the twin goes and the new cookie
        // is not kept. With no twin nothing changes, so nobody is notified.
        if (isExpired(stored, Clock::now())) {
            if (twin == cookies_.end()) return;
            cookies_.erase(twin);
        } else if (twin != cookies_.end()) {
            *twin = std::move(stored);
        } else {
            cookies_.push_back(std::move(stored));
        }
        // Observers are copied under the lock and called after it is released, so that one may
        // call back into the storage without deadlock. An observer removed by another thread in
        // between can therefore still be called once more.
        for (const auto& [id, observer] : observers_) toNotify.push_back(observer);
    }
    for (const auto& observer : toNotify) observer();
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
    std::vector<Observer> toNotify;
    {
        std::lock_guard lock(mutex_);
        auto twin = std::find_if(cookies_.begin(), cookies_.end(),
                                 [&](const HTTPCookie& c) { return c.sameIdentity(cookie); });
        // Nothing removed means no notification.
        if (twin == cookies_.end()) return;
        cookies_.erase(twin);
        for (const auto& [id, observer] : observers_) toNotify.push_back(observer);
    }
    for (const auto& observer : toNotify) observer();
}

void HTTPCookieStorage::deleteAllCookies() {
    std::vector<Observer> toNotify;
    {
        std::lock_guard lock(mutex_);
        if (cookies_.empty()) return;
        cookies_.clear();
        for (const auto& [id, observer] : observers_) toNotify.push_back(observer);
    }
    for (const auto& observer : toNotify) observer();
}

std::vector<HTTPCookie> HTTPCookieStorage::cookiesForURL(const URL& url) const {
    if (!url.host() || !url.scheme()) return {};
    const std::string host = lower(*url.host());
    const std::string scheme = lower(*url.scheme());
    const bool secureScheme = isSecureScheme(scheme);
    const std::string path = requestPathOf(url);
    std::vector<HTTPCookie> matching;
    // cookies() takes the lock and returns a copy without expired entries. The rest works on that
    // copy unlocked, and moving elements out of it leaves the storage untouched.
    for (auto& c : cookies())
        if (domainMatches(c, host) && pathMatches(c.path, path) && (!c.secure || secureScheme))
            matching.push_back(std::move(c));
    // Longer paths first; equal paths keep the stored order.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const HTTPCookie& a, const HTTPCookie& b) { return a.path.size() > b.path.size(); });
    return matching;
}

std::optional<std::string> HTTPCookieStorage::cookieHeaderForURL(const URL& url) const {
    const auto matching = cookiesForURL(url);
    // No match gives no value rather than an empty string, so a caller can leave the header out.
    // Two matches read "a=1; b=2".
    if (matching.empty()) return std::nullopt;
    std::string header;
    for (const auto& c : matching) {
        if (!header.empty()) header += "; ";
        header += c.name + "=" + c.value;
    }
    return header;
}

void HTTPCookieStorage::setCookiesFromResponseHeaders(const HeaderList& headers, const URL& url) {
    if (!url.host()) return;
    const std::string host = lower(*url.host());
    const bool secureReply = isSecureScheme(lower(url.scheme().value_or("")));
    // Fields are stored one by one in their order, so a later one can replace or delete an earlier
    // one, and observers run once for each change. A field that fails to parse is skipped without
    // affecting the others.
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "Set-Cookie") != 0) continue;
        if (auto cookie = parseSetCookie(value, url, host)) store(*cookie, !secureReply);
    }
}

int HTTPCookieStorage::addObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    // Ids come from a counter and are not reused after a removal, so an old id cannot remove a
    // newer observer.
    const int id = nextObserver_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void HTTPCookieStorage::removeObserver(int id) {
    std::lock_guard lock(mutex_);
    // An id that is not registered removes nothing.
    std::erase_if(observers_, [&](const auto& entry) { return entry.first == id; });
}

}  // namespace platform
