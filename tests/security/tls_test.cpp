// Every road to the service refuses a certificate it cannot trust: API
// calls, the token endpoint, batches and the authorization page, both with
// nothing trusted and with the service's CA trusted elsewhere.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/main_loop.h"
#include "platform/net/url_loader.h"
#include "platform/ui/alert.h"
#include "platform/ui/view_controller.h"
#include "platform/web/web_view.h"
#include "security_support.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinBatchRequest.h"
#include "wagerin/WagerinSettings.h"
#include "wagerin/WagerinWebViewController.h"

namespace {

using namespace security_test;
using platform::ui::AlertView;

// Compared as a whole with the alert's message, so the two spaces after the first sentence count.
const std::string kDateMessage =
    "There was an issue connecting to Wagerin.  Please ensure that the time and date on this device are correct by "
    "going to Settings > General > Date & Time.";
const nlohmann::json kBetData = {{"amount", 5}, {"currency", "USD"}, {"selection", "home"}};

// What one call through a road came to.
struct Outcome {
    bool succeeded = false;
    std::optional<platform::Error> error;
    // The callbacks set this with |=, so one call off the main thread stays on record even when
    // later calls arrive on it.
    bool offMainThread = false;
    // Either field ends the wait. A token or batch callback that brings no value sets neither, so
    // the wait then goes on until a failure arrives or the time is up.
    bool done() const { return succeeded || error.has_value(); }
};

// The ASSERT returns from this helper alone, so the calling test goes on after a failure here.
void expectUntrusted(const platform::Error& error) {
    EXPECT_EQ(error.domain, platform::kURLErrorDomain);
    EXPECT_EQ(error.code, platform::URLErrorServerCertificateUntrusted);
    ASSERT_TRUE(error.userInfo.is_object());
    EXPECT_TRUE(error.userInfo.contains(platform::kURLErrorFailingURLPeerTrustErrorKey)) << error.userInfo.dump();
    // The error is const, and operator[] on a const json object needs the key to exist; hence the
    // second lookup is guarded even though the line above already checked.
    if (error.userInfo.contains(platform::kURLErrorFailingURLPeerTrustErrorKey)) {
        EXPECT_FALSE(error.userInfo[platform::kURLErrorFailingURLPeerTrustErrorKey].is_null());
    }
}

// A road starts one call against the service at `base` ("https://host:port")
// and fills the outcome when its callback runs.
struct Road {
    const char* name;
    // Returns the client so that the caller can hold it until the callback has run. The outcome is
    // shared because the handlers keep their own reference to it.
    std::function<std::shared_ptr<Wagerin>(const std::string& base, std::shared_ptr<Outcome> outcome)> start;
};

// Keeps the error and drops the response and the body. The handler owns a share of the outcome, so
// a callback that comes after a timed-out wait still writes to live memory.
WagerinFailureHandler failureInto(std::shared_ptr<Outcome> outcome) {
    return [outcome](std::shared_ptr<const platform::HTTPURLResponse>, std::optional<std::string>,
                     const platform::Error& error) {
        outcome->offMainThread |= !platform::isMainThread();
        outcome->error = error;
    };
}

std::shared_ptr<Wagerin> client(const std::optional<std::string>& token) {
    auto c = Wagerin::initWithClientID(kClientID, kClientSecret, kRedirectURI);
    c->setAccessToken(token);
    return c;
}

const std::string kToken = "tls-road-token";

// Each road writes its global address before it makes its client. The first two use the API
// address with "/1.0" added, while the batch road uses the bare base.
std::vector<Road> roads() {
    return {
        {"API bet",
         [](const std::string& base, std::shared_ptr<Outcome> outcome) {
             WagerinAPIURL = base + "/1.0";
             auto c = client(kToken);
             c->betForGame(
                 "game-1", kBetData,
                 [outcome](std::optional<nlohmann::json>) {
                     outcome->offMainThread |= !platform::isMainThread();
                     outcome->succeeded = true;
                 },
                 failureInto(outcome));
             return c;
         }},
        {"token",
         [](const std::string& base, std::shared_ptr<Outcome> outcome) {
             WagerinAPIURL = base + "/1.0";
             // No access token here: getting one is what this road tries.
             auto c = client(std::nullopt);
             c->setOnAuthorize([outcome](std::optional<std::string> token) {
                 outcome->offMainThread |= !platform::isMainThread();
                 // A callback without a token is not a success, so the trusted round cannot pass
                 // on an empty answer.
                 outcome->succeeded = token.has_value();
             });
             c->setOnFailure(failureInto(outcome));
             // Issued anew for each run, since the service exchanges a code once; a code kept from
             // an earlier run could already be spent.
             c->token(service().issueCode(kClientID));
             return c;
         }},
        {"batch",
         [](const std::string& base, std::shared_ptr<Outcome> outcome) {
             WagerinBatchURL = base;
             auto c = client(kToken);
             auto batch = WagerinBatchRequest::initWithWagerin(c);
             batch->betForGame("game-1", std::make_shared<nlohmann::json>(kBetData), std::string("first"));
             batch->runBatchOnComplete(
                 [outcome](std::optional<nlohmann::json> reply) {
                     outcome->offMainThread |= !platform::isMainThread();
                     outcome->succeeded = reply.has_value();
                 },
                 failureInto(outcome));
             return c;
         }},
    };
}

class TLSRoads : public SecurityTest {
protected:
    // The client stays in a local until the end, so it lives through both waits. The outcome is
    // copied after the second wait, so a late extra callback shows as well: a failure followed by
    // a success leaves both fields set.
    Outcome run(const Road& road, const std::string& base) {
        auto outcome = std::make_shared<Outcome>();
        auto c = road.start(base, outcome);
        EXPECT_TRUE(waitFor([&] { return outcome->done(); })) << "no callback";
        platform::runMainLoopFor(100ms);  // nothing more arrives
        return *outcome;
    }
};

TEST_F(TLSRoads, ClientRoadsRefuseAnUntrustedCertificateWithOrWithoutTheServiceCATrusted) {
    // The service must know this token for the trusted round at the end, where the bet and the
    // batch have to succeed rather than fail over their token.
    service().addAccessToken(kToken, "player-1");
    for (const bool caTrusted : {false, true}) {
        // Trust in the loader is for every host and cannot be taken back,
        // so the trusted round comes second.
        if (caTrusted) platform::URLConnection::addTrustedCAFile(service().caFile());
        for (const auto& road : roads()) {
            SCOPED_TRACE(std::string(road.name) + (caTrusted ? ", service CA trusted" : ", nothing trusted"));
            // Cleared for each road, so that the path check below does not see requests of the
            // road before.
            service().clearRequests();
            // The address is the untrusted one in both rounds; what changes between them is the
            // loader's trust. Trusting the service's CA must not make this other certificate
            // acceptable.
            const Outcome outcome = run(road, service().untrustedHttpsBase());
            EXPECT_FALSE(outcome.succeeded);
            EXPECT_FALSE(outcome.offMainThread);
            // Stops here when there is no error, because the next line dereferences the optional.
            ASSERT_TRUE(outcome.error);
            expectUntrusted(*outcome.error);
            // Nothing was sent: the handshake ended before any request. (The
            // clients' sign-in pages preload from the plain-HTTP page address
            // meanwhile; those loads are not this road.)
            for (const auto& request : service().requests())
                EXPECT_EQ(request.path, "/track") << "the road reached the service: " << request.path;
        }
    }

    // The same roads to the certificate the CA signed go through: the
    // refusals above are about trust, not about the roads.
    for (const auto& road : roads()) {
        SCOPED_TRACE(std::string(road.name) + ", trusted certificate");
        // Depends on the CA file added in the second round above, so this loop has to stay after
        // it.
        const Outcome outcome = run(road, service().httpsBase());
        EXPECT_TRUE(outcome.succeeded) << (outcome.error ? outcome.error->description() : "");
    }
}

// Takes the page through a failed load, a second appearance and the alert, once for each mix of
// certificate and trust. The two cases that expect nothing trusted come before the first call that
// adds trust to the web view; moving them later would change what they test.
TEST_F(TLSRoads, AuthorizationPageRefusesAnUntrustedCertificateAndShowsTheDateAlert) {
    struct Case {
        const char* name;
        bool trustForLocalhost;  // the service's CA trusted in the web view for "localhost" only
        std::string base;
    };
    const Case cases[] = {
        {"untrusted CA, nothing trusted", false, service().untrustedHttpsBase()},
        {"service's CA, nothing trusted", false, service().httpsBase()},
        {"untrusted CA, service's CA trusted for localhost", true, service().untrustedHttpsBase()},
        {"service's CA trusted for another host", true, service().httpsBase()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trustForLocalhost) platform::ui::WebView::trustCAForHosts(service().caFile(), {"localhost"});
        service().clearRequests();
        AlertView::dismissAllWithoutCallbacks();
        WagerinAuthorizeURL = c.base + "/track?action=authorize";

        auto root = std::make_shared<platform::ui::ViewController>();
        auto wagerin = Wagerin::initWithClientID(kClientID, kClientSecret, kRedirectURI);
        // The callbacks hold these counters by reference, so a pass must see its callbacks through
        // before the locals go away.
        int authorized = 0, failed = 0, cancelled = 0;
        wagerin->authorizeInViewController(
            root, [&](std::optional<std::string>) { ++authorized; },
            [&](std::shared_ptr<const platform::HTTPURLResponse>, std::optional<std::string>, const platform::Error&) {
                ++failed;
            },
            [&] { ++cancelled; });
        auto page = wagerin->currentWebView();
        ASSERT_TRUE(page);
        // Waits for either end, so a load that wrongly finishes is reported by the next line
        // instead of running into the timeout.
        ASSERT_TRUE(waitFor([&] { return page->errorLoading().has_value() || page->finishedLoading(); }));
        EXPECT_FALSE(page->finishedLoading());
        ASSERT_TRUE(page->errorLoading());
        expectUntrusted(*page->errorLoading());
        // The refusal must come before the page request, so the service has seen no "/track" at
        // all.
        EXPECT_TRUE(service().requestsTo("/track").empty());

        // The failure is shown at the page's next appearance.
        ASSERT_EQ(root->presentedViewController(), page);
        // Dismissing and presenting the same page gives it the second appearance, which is when
        // the alert comes up.
        root->dismissViewControllerAnimated(false, nullptr);
        root->presentViewController(page, false, nullptr);
        auto alerts = AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title(), "Error connecting to Wagerin");
        EXPECT_EQ(alerts[0]->message(), kDateMessage);
        alerts[0]->tapButtonAtIndex(0);
        // Tapping the button counts as a cancel. The two checks that follow make sure the same
        // failure is not also reported through the authorize or failure callback.
        ASSERT_TRUE(waitFor([&] { return cancelled == 1; }));
        EXPECT_EQ(authorized, 0);
        EXPECT_EQ(failed, 0);
        platform::runMainLoopFor(400ms);  // the animated dismissal ends
    }

    // The host the CA is trusted for loads: the refusal above is per host.
    auto view = platform::ui::WebView::create({0, 0, 320, 480});
    struct Finish : platform::ui::WebViewDelegate {
        int finished = 0, failed = 0;
        void webViewDidFinishLoad(platform::ui::WebView&) override { ++finished; }
        void webViewDidFailLoadWithError(platform::ui::WebView&, const platform::Error&) override { ++failed; }
    };
    auto delegate = std::make_shared<Finish>();
    view->setDelegate(delegate);
    // Same service and port as the refused case, but addressed as "localhost", the one host named
    // in the trust call.
    auto url = platform::URL::URLWithString("https://localhost:" + std::to_string(service().httpsPort()) +
                                            "/pages/plain");
    ASSERT_TRUE(url);
    view->loadRequest(platform::URLRequest(*url));
    // The sum ends the wait on success or failure alike; the check after it then demands the
    // success.
    ASSERT_TRUE(waitFor([&] { return delegate->finished + delegate->failed > 0; }));
    EXPECT_EQ(delegate->finished, 1);
}

}  // namespace
