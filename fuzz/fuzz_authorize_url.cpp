// Redirects into the app: URL parsing, the page's query parameters and the
// client's acceptance of an authorization redirect, on arbitrary text. The
// first byte picks the client's redirect URI (low bits) and the client (high
// bit); the rest is the URL text.
//
// The first client started no authorization, so whatever arrives must be
// ignored: no token, no callback, no exception. The second one started an
// authorization through the service's app; "STATE" in the text stands for
// that authorization's state, so redirects that carry it reach the code,
// error and cancel branches. They may end in at most one callback, only when
// the redirect carries the state. Its API base is no URL, so a code never
// leaves the process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <glib.h>

#include "fuzz/fuzz_check.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/net/url.h"
#include "platform/store/pasteboard.h"
#include "platform/ui/application.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinSettings.h"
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

// The client that started an authorization, and what reached its callbacks.
struct Authorized {
    std::shared_ptr<Wagerin> client;
    std::string state;
    int failures = 0;
    int cancels = 0;
    std::optional<platform::Error> error;
};
Authorized& authorized() {
    static Authorized instance;
    return instance;
}

void runPostedJobs() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void startAuthorization() {
    auto& a = authorized();
    a.client = Wagerin::init();
    a.client->setClientID(std::string("client-1"));
    a.client->setRedirectURI(std::string(kRedirects[0]));
    platform::ui::Application::sharedApplication().registerURLSchemeHandler("wagerin-ios", [](const platform::URL&) {});
    a.client->authorizeInViewController(
        nullptr, [](std::optional<std::string>) {},
        [](auto, auto, const platform::Error& error) {
            ++authorized().failures;
            authorized().error = error;
        },
        [] { ++authorized().cancels; });
    runPostedJobs();
    const auto opened = platform::ui::Application::sharedApplication().openedURLs();
    FUZZ_CHECK(!opened.empty(), "the authorization did not open the service's app");
    const auto params = WagerinWebViewController::paramsFromURL(opened.back());
    FUZZ_CHECK(params.count("state") == 1, "the app was opened without a state");
    a.state = params.at("state");
}

void checkAuthorized(const std::string& redirect, std::string text) {
    auto& a = authorized();
    for (std::size_t at = text.find("STATE"); at != std::string::npos; at = text.find("STATE", at + a.state.size())) {
        text.replace(at, 5, a.state);
    }
    const auto url = platform::URL::URLWithString(text);
    a.failures = a.cancels = 0;
    a.error.reset();
    a.client->setRedirectURI(redirect);
    a.client->handleAuthorizeURL(url);
    runPostedJobs();
    const int callbacks = a.failures + a.cancels;
    FUZZ_CHECK(callbacks <= 1, "one redirect reached more than one callback");
    if (callbacks == 0) return;
    const auto params = WagerinWebViewController::paramsFromURL(url);
    FUZZ_CHECK(params.count("state") && params.at("state") == a.state, "a redirect without the state reached a callback");
    if (a.error) {
        const bool fromPage = a.error->domain == "WagerinAuthorization" && params.count("error");
        const bool fromExchange = a.error->domain == WagerinErrorDomain && a.error->code == WagerinErrorInvalidRequest &&
                                  params.count("code");
        FUZZ_CHECK(fromPage || fromExchange, "a failure that the redirect does not explain");
    }
    FUZZ_CHECK(!a.client->accessToken(), "a token without an exchange");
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
    // No page and no token endpoint: nothing the fuzzer feeds leaves the process.
    WagerinAPIURL = "not a url";
    WagerinAuthorizeURL = "not a url";
    client() = Wagerin::init();
    client()->setOnFailure([](auto, auto, const platform::Error&) { failureCalled = true; });
    startAuthorization();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string redirect = kRedirects[(data[0] & 0x7f) % (sizeof kRedirects / sizeof kRedirects[0])];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 0x80) {
        checkAuthorized(redirect, text);
        return 0;
    }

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
