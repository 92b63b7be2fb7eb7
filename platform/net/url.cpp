// URL parsing: libcurl's URL API checks the text and splits the authority;
// every part is taken raw from the text itself.
#include "platform/net/url.h"

#include <curl/curl.h>

#include <memory>

namespace platform {
namespace {

bool isSchemeChar(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Flags of 0 ask for the part as written, so a URL without a port gives absent, not the scheme's
// default. The string belongs to libcurl and must go back through curl_free after copying.
std::optional<std::string> curlPart(CURLU* u, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

namespace {

// The last texts parsed on this thread: callers parse the same bases and
// request URLs again and again, and libcurl's parser is the costly part.
struct ParseCache {
    static constexpr std::size_t kSize = 4;
    std::string texts[kSize];
    std::optional<URL> urls[kSize];
    bool used[kSize] = {};
    std::size_t next = 0;
};

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
    thread_local ParseCache cache;
    for (std::size_t i = 0; i < ParseCache::kSize; ++i)
        if (cache.used[i] && cache.texts[i] == text) return cache.urls[i];
    std::optional<URL> url = parse(text);
    const std::size_t slot = cache.next++ % ParseCache::kSize;
    cache.texts[slot] = std::string(text);
    cache.urls[slot] = url;
    cache.used[slot] = true;
    return url;
}

std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;  // space, control, non-ASCII

    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeChar(text[i], i == 0)) return std::nullopt;

    auto url = std::make_shared<Parts>();
    url->text = std::string(text);
    url->scheme = std::string(text.substr(0, colon));

    // Fragment after the first "#", query between the first "?" before it and it.
    std::string_view rest = text.substr(colon + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url->fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url->query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (rest.substr(0, 2) != "//") {
        // A scheme-specific part without authority ("mailto:a@b", "about:blank").
        url->path = std::string(rest);
        return URL(std::move(url));
    }

    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_NO_AUTHORITY;
    if (curl_url_set(handle.get(), CURLUPART_URL, url->text.c_str(), flags) != CURLUE_OK) return std::nullopt;

    std::string_view afterSlashes = rest.substr(2);
    const auto pathStart = afterSlashes.find('/');
    url->path = pathStart == std::string_view::npos ? std::string() : std::string(afterSlashes.substr(pathStart));

    const bool emptyAuthority = afterSlashes.empty() || afterSlashes.front() == '/';
    if (auto host = curlPart(handle.get(), CURLUPART_HOST); host && !host->empty() && !emptyAuthority)
        url->host = std::move(host);
    url->port = curlPart(handle.get(), CURLUPART_PORT);
    url->user = curlPart(handle.get(), CURLUPART_USER);
    return URL(std::move(url));
}

}  // namespace platform
