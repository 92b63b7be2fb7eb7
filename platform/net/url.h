#pragma once
// URLs, parsed with libcurl's URL API. The parts are kept raw: percent
// escapes in the query and fragment are not decoded.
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
    const std::string& absoluteString() const { return text_; }
    const std::optional<std::string>& scheme() const { return scheme_; }
    const std::optional<std::string>& host() const { return host_; }
    const std::optional<std::string>& port() const { return port_; }
    const std::optional<std::string>& user() const { return user_; }
    const std::string& path() const { return path_; }  // "" when none
    // Raw query (after "?", before "#"); absent when there is no "?". An
    // empty query ("http://h/?") is present and empty.
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    static std::optional<URL> parse(std::string_view text);
    std::string text_;
    std::optional<std::string> scheme_, host_, port_, user_, query_, fragment_;
    std::string path_;
};

}  // namespace platform
