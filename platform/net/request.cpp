/*
 * Implements header lookup and replacement for requests and responses over a plain ordered list.
 * Both sides compare names without regard to case, but a request reads its first matching field
 * while a response joins them all.
 */
#include "platform/net/request.h"

#include <strings.h>

namespace platform {
namespace {

bool sameField(const std::string& a, const std::string& b) {
    // The size test comes first because strncasecmp looks only at the given length: "Accept" would
    // otherwise equal the start of "Accept-Language".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void URLRequest::setValueForHTTPHeaderField(std::string value, const std::string& field) {
    bool replaced = false;
    for (auto it = headers_.begin(); it != headers_.end();) {
        if (!sameField(it->first, field)) {
            ++it;
        } else if (!replaced) {
            // The first match keeps its place in the list and later duplicates are erased; the
            // flag also ensures that value is moved from only once.
            it->second = std::move(value);
            replaced = true;
            ++it;
        } else {
            it = headers_.erase(it);
        }
    }
    if (!replaced) headers_.emplace_back(field, std::move(value));
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(const std::string& field) const {
    for (const auto& [name, value] : headers_)
        if (sameField(name, field)) return value;
    return std::nullopt;
}

// Repeated fields read as one value joined by ", ".
std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(const std::string& field) const {
    std::optional<std::string> joined;
    for (const auto& [name, value] : headers_) {
        if (!sameField(name, field)) continue;
        if (joined)
            *joined += ", " + value;
        else
            joined = value;
    }
    return joined;
}

}  // namespace platform
