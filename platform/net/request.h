/*
 * Holds the value types that describe an HTTP exchange: a request that is built up through
 * setters, and a response fixed at construction. Both keep their headers as an ordered list of
 * pairs, not a map, so repeated fields survive. Lookups by name scan that list, while code that
 * needs each field separately walks the list itself.
 */
#pragma once
// HTTP requests and responses.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/url.h"

namespace platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class URLRequestCachePolicy { UseProtocolCachePolicy, ReloadIgnoringLocalCacheData };

inline constexpr double kDefaultTimeoutInterval = 60.0;  // seconds

class URLRequest {
public:
    explicit URLRequest(URL url) : url_(std::move(url)) {}

    const URL& url() const { return url_; }
    void setURL(URL url) { url_ = std::move(url); }

    const std::string& HTTPMethod() const { return method_; }  // "GET" by default
    void setHTTPMethod(std::string method) { method_ = std::move(method); }

    // Header names compare case-insensitively; setting a field replaces it.
    void setValueForHTTPHeaderField(std::string value, const std::string& field);
    // Returns the first match only; duplicates can exist when setAllHTTPHeaderFields supplied
    // them, since it stores the list unchecked.
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
    // Replaces every header field with the given ones.
    void setAllHTTPHeaderFields(HeaderList fields) { headers_ = std::move(fields); }
    const HeaderList& allHTTPHeaderFields() const { return headers_; }

    const std::optional<std::string>& HTTPBody() const { return body_; }
    void setHTTPBody(std::optional<std::string> body) { body_ = std::move(body); }

    double timeoutInterval() const { return timeout_; }
    void setTimeoutInterval(double seconds) { timeout_ = seconds; }
    URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
    void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }

private:
    URL url_;
    std::string method_ = "GET";
    HeaderList headers_;
    // Absent means no body was set, which differs from a body that is present but empty.
    std::optional<std::string> body_;
    double timeout_ = kDefaultTimeoutInterval;
    URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
};

class HTTPURLResponse {
public:
    HTTPURLResponse(URL url, long statusCode, HeaderList headers)
        : url_(std::move(url)), status_(statusCode), headers_(std::move(headers)) {}
    const URL& url() const { return url_; }
    long statusCode() const { return status_; }
    // Repeated fields stay separate here. Cookie parsing relies on that, because a "Set-Cookie"
    // date can contain a comma and joined values could not be split reliably.
    const HeaderList& allHeaderFields() const { return headers_; }
    std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;

private:
    URL url_;
    long status_;
    HeaderList headers_;
};

}  // namespace platform
