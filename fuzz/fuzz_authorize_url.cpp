// Redirects into the app: URL parsing, the page's query parameters and the
// client's acceptance of an authorization redirect, on arbitrary text. The
// first byte picks the client's redirect URI; the rest is the URL text.
//
// No authorization was started, so whatever arrives must be ignored: no
// token, no failure callback, no exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/net/url.h"
#include "platform/store/pasteboard.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinWebViewController.h"

namespace {

const char* const kRedirects[] = {
    "wagerinsdk-test://authorize",
    "myapp://callback#done",
    "https://127.0.0.1:8443/return?from=app",
    "not a url",
};

bool failureCalled = false;

std::shared_ptr<Wagerin>& client() {
    static std::shared_ptr<Wagerin> instance;
    return instance;
}

void checkURL(const std::string& text, const std::optional<platform::URL>& url) {
    if (!url) return;
    FUZZ_CHECK(url->absoluteString() == text, "the URL does not keep its text");
    for (unsigned char c : text) FUZZ_CHECK(c > 0x20 && c < 0x7f, "a URL holds a blank, control or non-ASCII byte");
    FUZZ_CHECK(url->scheme() && !url->scheme()->empty(), "a URL without a scheme");
    if (url->query()) {
        FUZZ_CHECK(text.find("?" + *url->query()) != std::string::npos, "the query is not the raw text after '?'");
    }
    if (url->fragment()) {
        FUZZ_CHECK(text.find("#" + *url->fragment()) != std::string::npos, "the fragment is not the raw text after '#'");
    }
}

void checkParams(const std::optional<platform::URL>& url) {
    const auto params = WagerinWebViewController::paramsFromURL(url);
    if (!url || !url->query()) {
        FUZZ_CHECK(params.empty(), "parameters without a query");
        return;
    }
    const std::string query = "&" + *url->query() + "&";
    for (const auto& [key, value] : params) {
        FUZZ_CHECK(key.find_first_of("&=") == std::string::npos, "a key holds '&' or '='");
        FUZZ_CHECK(value.find_first_of("&=") == std::string::npos, "a value holds '&' or '='");
        FUZZ_CHECK(query.find("&" + key + "=" + value) != std::string::npos, "a pair that is not in the query");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::initMainThread();
    platform::setLogSink([](const std::string&) {});
    const auto dir = std::filesystem::temp_directory_path() / ("wagerin-fuzz-url-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    platform::Pasteboard::setDataDirectory(dir.string());
    client() = Wagerin::init();
    client()->setOnFailure([](auto, auto, const platform::Error&) { failureCalled = true; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string redirect = kRedirects[data[0] % (sizeof kRedirects / sizeof kRedirects[0])];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto url = platform::URL::URLWithString(text);
    checkURL(text, url);
    checkParams(url);

    auto& wagerin = *client();
    wagerin.setRedirectURI(redirect);
    wagerin.handleAuthorizeURL(url);
    FUZZ_CHECK(!wagerin.accessToken(), "an unsolicited redirect gave a token");
    FUZZ_CHECK(!failureCalled, "an unsolicited redirect reached the failure callback");
    return 0;
}
