#pragma once
// URLs, parsed with libcurl's URL API. The parts are kept raw: percent
// escapes in the query and fragment are not decoded.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class URL {
public:
    // Absent when the text is not an absolute URL ("scheme:" followed by
    // "//authority..." or a scheme-specific part), when it holds characters a
    // URL cannot hold (spaces, control characters, non-ASCII), or is empty.
    // Any scheme is accepted ("myapp://callback?code=1").
    static std::optional<URL> URLWithString(std::string_view text);

    // The text the URL was made from, unchanged.
    const std::string& absoluteString() const { return parts_->text; }
    const std::optional<std::string>& scheme() const { return parts_->scheme; }
    const std::optional<std::string>& host() const { return parts_->host; }
    const std::optional<std::string>& port() const { return parts_->port; }
    const std::optional<std::string>& user() const { return parts_->user; }
    const std::string& path() const { return parts_->path; }  // "" when none
    // Raw query (after "?", before "#"); absent when there is no "?". An
    // empty query ("http://h/?") is present and empty.
    const std::optional<std::string>& query() const { return parts_->query; }
    const std::optional<std::string>& fragment() const { return parts_->fragment; }

    bool operator==(const URL& other) const { return parts_->text == other.parts_->text; }

private:
    // A URL never changes once parsed: copies share its parts.
    struct Parts {
        std::string text;
        std::optional<std::string> scheme, host, port, user, query, fragment;
        std::string path;
    };
    explicit URL(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}
    static std::optional<URL> parse(std::string_view text);
    std::shared_ptr<const Parts> parts_;
};

}  // namespace platform
