#pragma once
// One local service for the whole test binary, the library's settings
// pointed at it, and a fresh pasteboard directory and cookie storage for
// every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/advertising.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/net/cookies.h"
#include "platform/net/url_loader.h"
#include "platform/store/pasteboard.h"
#include "platform/web/web_view.h"
#include "service/service.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinSettings.h"

namespace wagerin_test {

using namespace std::chrono_literals;

inline const std::string kClientID = "client-1";
inline const std::string kClientSecret = "secret-1";
inline const std::string kRedirectURI = "wagerinsdk-test://authorize";

inline wagerin_service::Service& service() {
    static wagerin_service::Service* instance = [] {
        auto* s = new wagerin_service::Service();
        s->start();
        platform::URLConnection::addTrustedCAFile(s->caFile());
        platform::ui::WebView::trustCAForHosts(s->caFile(), {"127.0.0.1"});
        s->registerClient(kClientID, kClientSecret, kRedirectURI);
        return s;
    }();
    return *instance;
}

// Spins the main loop until the condition holds (at most `timeout`).
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    return platform::runMainLoopUntil(condition, timeout);
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = service();
        s.clearFaults();
        s.clearRequests();
        WagerinAPIURL = s.httpsBase() + "/1.0";
        WagerinAuthorizeURL = s.httpsBase() + "/track?action=authorize";
        WagerinVerifyURL = "127.0.0.1:" + std::to_string(s.httpPort());
        WagerinCookieDomain = "127.0.0.1";
        static int counter = 0;
        dataDir_ = std::filesystem::temp_directory_path() /
                   ("wagerin-h6-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(dataDir_);
        platform::Pasteboard::setDataDirectory(dataDir_.string());
        platform::HTTPCookieStorage::sharedHTTPCookieStorage().deleteAllCookies();
        platform::setAdvertisingIdentifier(std::nullopt);
    }

    void TearDown() override {
        // Let replies still in flight reach their callbacks while the test's
        // objects are alive, then drop what they posted.
        platform::runMainLoopFor(50ms);
        std::error_code ignored;
        std::filesystem::remove_all(dataDir_, ignored);
    }

    // Leaves a developer profile in the five pasteboards; the developer site
    // vouches for it when `vouched`.
    void writeProfile(bool vouched) {
        auto& s = service();
        const std::string host = "127.0.0.1:" + std::to_string(s.httpPort());
        // Vouched profiles stay vouched for the service's life: an unvouched
        // one carries a signature of its own.
        wagerin_service::ProfileTexts texts{vouched ? "sig-vouched" : "sig-unknown", "2099-01-01", host, host,
                                            kClientID};
        const std::pair<std::string, std::string> items[] = {
            {WagerinPasteBoardSignatureName, texts.signature}, {WagerinPasteBoardExpiryName, texts.expiry},
            {WagerinPasteBoardAPIHostName, texts.apiHost},     {WagerinPasteBoardAuthHostName, texts.authHost},
            {WagerinPasteBoardClientIDName, texts.clientID}};
        for (const auto& [name, text] : items) {
            auto pasteboard = platform::Pasteboard::pasteboardWithName(name, true);
            pasteboard->setPersistent(true);
            pasteboard->setString(text);
        }
        if (vouched) s.vouchForProfile(texts);
    }

    std::shared_ptr<Wagerin> makeClient(const std::optional<std::string>& token = std::string("T1")) {
        auto client = Wagerin::initWithClientID(kClientID, kClientSecret, kRedirectURI);
        client->setAccessToken(token);
        return client;
    }

    std::filesystem::path dataDir_;
};

// The value of a recorded request's header (names without regard to case).
inline std::optional<std::string> header(const wagerin_service::RecordedRequest& request, const std::string& name) {
    for (const auto& [field, value] : request.headers) {
        if (field.size() == name.size() &&
            std::equal(field.begin(), field.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return value;
    }
    return std::nullopt;
}

inline int headerCount(const wagerin_service::RecordedRequest& request, const std::string& name) {
    int count = 0;
    for (const auto& [field, value] : request.headers) {
        if (field.size() == name.size() &&
            std::equal(field.begin(), field.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            ++count;
    }
    return count;
}

// The header fields of a recorded request, lower case and sorted, without
// those the URL loading adds to every request of its own accord.
inline std::vector<std::string> fieldsBeyondTransport(const wagerin_service::RecordedRequest& request) {
    static const std::set<std::string> transport = {"host", "accept", "accept-encoding", "content-length",
                                                    "cookie", "connection"};
    std::vector<std::string> names;
    for (const auto& [field, value] : request.headers) {
        std::string name = field;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!transport.count(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs its operations on the main loop, as the main queue does, and tells
// whether code runs inside one of them: a callback called there directly
// rather than posted on.
class ObservedMainQueue : public platform::OperationQueue {
public:
    static std::shared_ptr<ObservedMainQueue> create() { return std::make_shared<ObservedMainQueue>(); }
    void addOperation(platform::Job job) override {
        platform::postToMain([depth = depth_, job = std::move(job)] {
            ++*depth;
            job();
            --*depth;
        });
    }
    bool isMainQueue() const override { return true; }
    void waitUntilAllOperationsAreFinished() override {}
    bool inOperation() const { return *depth_ > 0; }

private:
    std::shared_ptr<int> depth_ = std::make_shared<int>(0);
};

}  // namespace wagerin_test
