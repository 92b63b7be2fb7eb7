/*
 * Gives the security tests one service for the whole process and puts shared state back to a known
 * start around each test. SetUp clears the service's faults and requests, the cookie storage and
 * open alerts, then points the global Wagerin addresses at the service's ports. TearDown runs the
 * main loop before it cleans up, so late callbacks still find their objects.
 */
#include "security_support.h"

#include <unistd.h>

#include "platform/core/bundle.h"
#include "platform/core/main_loop.h"
#include "platform/net/cookies.h"
#include "platform/store/pasteboard.h"
#include "platform/ui/alert.h"
#include "platform/ui/application.h"
#include "wagerin/WagerinSettings.h"

namespace security_test {

wagerin_service::Service& service() {
    // The static pointer is set on first use and not deleted, so no destructor runs for the
    // service when the process exits.
    static auto* s = [] {
        auto* created = new wagerin_service::Service();
        created->start();
        created->registerClient(kClientID, kClientSecret, kRedirectURI);
        return created;
    }();
    return *s;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return platform::runMainLoopUntil(condition, timeout);
}

void SecurityTest::SetUp() {
    auto& s = service();
    s.clearFaults();
    s.clearRequests();
    platform::Bundle::setMainBundleResourcePath(WAGERIN_TEST_RESOURCE_DIR);
    static int counter = 0;
    // Process id and counter keep names apart: the second test of process 812 gets
    // "wagerin-security-812-2".
    dataDir_ = std::filesystem::temp_directory_path() /
               ("wagerin-security-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dataDir_);
    platform::Pasteboard::setDataDirectory(dataDir_.string());
    platform::HTTPCookieStorage::sharedHTTPCookieStorage().deleteAllCookies();
    platform::ui::AlertView::dismissAllWithoutCallbacks();
    WagerinAPIURL = s.httpBase() + "/1.0";
    WagerinAuthorizeURL = s.httpBase() + "/track?action=authorize";
    WagerinBatchURL = s.httpBase();
    // Host and port without a scheme, unlike the addresses above.
    WagerinVerifyURL = "127.0.0.1:" + std::to_string(s.httpPort());
    WagerinCookieDomain = "127.0.0.1";
}

void SecurityTest::TearDown() {
    // Replies still in flight reach their callbacks while the test's objects live.
    platform::runMainLoopFor(50ms);
    platform::ui::AlertView::dismissAllWithoutCallbacks();
    // The error_code overload keeps a failed removal from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
}

}  // namespace security_test
