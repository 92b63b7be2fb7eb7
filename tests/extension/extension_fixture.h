#pragma once
// Drives the extension as a script would: through the runtime, with one
// local service for the whole binary and the library's settings pointed at
// it. Every test starts with no client and no batch, a fresh cookie storage
// and pasteboard directory, an app window with a root view controller, and
// the redirect scheme routed back into "handleOpenURL".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension/WagerinBridge.h"
#include "extension/WagerinExtension.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/net/cookies.h"
#include "platform/net/url_loader.h"
#include "platform/store/pasteboard.h"
#include "platform/ui/application.h"
#include "platform/web/web_view.h"
#include "runtime/runtime.h"
#include "service/service.h"
#include "wagerin/WagerinSettings.h"
#include "wagerin/WagerinWebViewController.h"

namespace extension_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline const std::string kClientID = "ane-client";
inline const std::string kClientSecret = "ane-client-secret-9f2c";
inline const std::string kRedirectURI = "wagerinane-test://authorize";
inline const std::string kToken = "ane-token-4b1d";
inline const std::string kOtherToken = "ane-token-second-77e0";

inline const RtNameTableEntry kNameTable[] = {
    {"WagerinExtensionInitializer", reinterpret_cast<void (*)()>(&WagerinExtensionInitializer)},
    {"WagerinExtensionFinalizer", reinterpret_cast<void (*)()>(&WagerinExtensionFinalizer)},
    {nullptr, nullptr},
};

inline rt::ExtensionDescriptor descriptor() {
    rt::ExtensionDescriptor d;
    d.id = "com.wagerin.sdk";
    d.version = "1.0.0";
    d.nativeLibrary = "libcom.wagerin.sdk.a";
    d.initializer = "WagerinExtensionInitializer";
    d.finalizer = "WagerinExtensionFinalizer";
    return d;
}

// One runtime for the process, as in an app; it is never torn down.
inline rt::Runtime& runtime() {
    static rt::Runtime* instance = [] {
        auto* r = new rt::Runtime(kNameTable);
        r->loadExtension(descriptor());
        return r;
    }();
    return *instance;
}

inline std::shared_ptr<rt::Extension> extension() { return runtime().extension("com.wagerin.sdk"); }

inline wagerin_service::Service& service() {
    static wagerin_service::Service* instance = [] {
        auto* s = new wagerin_service::Service();
        s->start();
        platform::URLConnection::addTrustedCAFile(s->caFile());
        platform::ui::WebView::trustCAForHosts(s->caFile(), {"127.0.0.1"});
        s->registerClient(kClientID, kClientSecret, kRedirectURI);
        s->addAccessToken(kToken, "player-1");
        s->addAccessToken(kOtherToken, "player-2");
        return s;
    }();
    return *instance;
}

// A fault of the service for paths under `prefix`.
inline wagerin_service::Fault fault(const std::string& prefix, wagerin_service::Fault::Kind kind,
                                    std::chrono::milliseconds delay = 0ms, const std::string& body = "") {
    wagerin_service::Fault f;
    f.pathPrefix = prefix;
    f.kind = kind;
    f.delay = delay;
    f.body = body;
    return f;
}

inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    return platform::runMainLoopUntil(condition, timeout);
}

// An extension context with the events it has received.
class Script {
public:
    explicit Script(const std::string& type = "") : context_(extension()->createContext(type)) {
        context_->addStatusListener([this](const rt::StatusEvent& event) { events_.push_back(event); });
    }
    ~Script() {
        if (!context_->isDisposed()) context_->dispose();
    }
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    rt::Value call(const std::string& name, const std::vector<rt::Value>& args = {}) {
        return context_->call(name, args);
    }

    const std::vector<rt::StatusEvent>& events() const { return events_; }
    bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout = 15s) {
        return waitFor([&] { return events_.size() >= count; }, timeout);
    }
    // Waits for the next event and returns it with its level parsed (the
    // level stays a string when it is not JSON).
    std::pair<std::string, json> next(std::chrono::milliseconds timeout = 15s) {
        if (!waitForEvents(taken_ + 1, timeout)) return {"<no event>", nullptr};
        const auto& event = events_[taken_++];
        json level = json::parse(event.level, nullptr, false);
        if (level.is_discarded()) level = event.level;
        return {event.code, level};
    }
    // No further event arrives within a short wait.
    bool quiet(std::chrono::milliseconds wait = 300ms) {
        platform::runMainLoopFor(wait);
        return events_.size() == taken_;
    }

    rt::Context& context() { return *context_; }

private:
    std::shared_ptr<rt::Context> context_;
    std::vector<rt::StatusEvent> events_;
    std::size_t taken_ = 0;
};

inline std::optional<std::string> text(const rt::Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::nullopt;
}

class AppDelegate : public platform::ui::ApplicationDelegate {
public:
    AppDelegate() : window_(std::make_shared<platform::ui::Window>()) {
        window_->setRootViewController(std::make_shared<platform::ui::ViewController>());
    }
    std::shared_ptr<platform::ui::Window> window() override { return window_; }
    std::shared_ptr<platform::ui::ViewController> root() const { return window_->rootViewController(); }

private:
    std::shared_ptr<platform::ui::Window> window_;
};

class ExtensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = service();
        WagerinAPIURL = s.httpsBase() + "/1.0";
        WagerinAuthorizeURL = s.httpsBase() + "/track?action=authorize";
        WagerinBatchURL = s.httpsBase();
        WagerinBatchVersion = "1.0";
        WagerinVerifyURL = "127.0.0.1:" + std::to_string(s.httpPort());
        WagerinCookieDomain = "127.0.0.1";
        static int counter = 0;
        dataDir_ = std::filesystem::temp_directory_path() /
                   ("wagerin-ext-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(dataDir_);
        platform::Pasteboard::setDataDirectory(dataDir_.string());
        platform::ui::Application::sharedApplication().registerURLSchemeHandler(
            "wagerinane-test", [this](const platform::URL& url) {
                if (redirectTo_) redirectTo_->call("handleOpenURL", {url.absoluteString()});
            });
        resetApp();
    }

    // As at the start of the process: no client, no batch, no cookies, and a
    // fresh window whose root presents nothing.
    void resetApp() {
        wagerin_extension::wagerin = nullptr;
        if (wagerin_extension::batchRequests) wagerin_extension::batchRequests->clear();
        platform::HTTPCookieStorage::sharedHTTPCookieStorage().deleteAllCookies();
        delegate_ = std::make_shared<AppDelegate>();
        platform::ui::Application::sharedApplication().setDelegate(delegate_);
        platform::ui::Application::sharedApplication().clearOpenedURLs();
        redirectTo_ = nullptr;
        service().clearFaults();
        service().clearRequests();
    }

    void TearDown() override {
        platform::ui::Application::sharedApplication().unregisterURLSchemeHandler("wagerinane-test");
        platform::runMainLoopFor(50ms);
        // Secrets never reach the log.
        for (const auto& line : log_.lines()) {
            EXPECT_EQ(line.find(kClientSecret), std::string::npos) << line;
            EXPECT_EQ(line.find(kToken), std::string::npos) << line;
            EXPECT_EQ(line.find(kOtherToken), std::string::npos) << line;
            for (const auto& secret : extraSecrets_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        wagerin_extension::wagerin = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(dataDir_, ignored);
    }

    // "authorize" with a token: the client holds it at once.
    void authorizeWithToken(Script& script, const std::string& token = kToken) {
        script.call("authorize", {kClientID, kClientSecret, kRedirectURI, token});
        auto [code, level] = script.next();
        ASSERT_EQ(code, "com.wagerin.authorize.finished");
    }

    // The authorization page the client presented over the app's root.
    std::shared_ptr<WagerinWebViewController> presentedPage(std::chrono::milliseconds timeout = 15s) {
        std::shared_ptr<WagerinWebViewController> page;
        waitFor(
            [&] {
                page = std::dynamic_pointer_cast<WagerinWebViewController>(delegate_->root()->presentedViewController());
                return page && page->finishedLoading();
            },
            timeout);
        return page && page->finishedLoading() ? page : nullptr;
    }

    std::shared_ptr<AppDelegate> delegate_;
    Script* redirectTo_ = nullptr;  // the context that receives redirects
    std::vector<std::string> extraSecrets_;
    platform::LogCapture log_;
    std::filesystem::path dataDir_;
};

}  // namespace extension_test
