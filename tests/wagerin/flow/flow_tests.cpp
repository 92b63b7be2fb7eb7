// The authorization flow: the page over a root controller, the service's
// app, the redirect back to the app, and logout, against the local service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "../client/service_fixture.h"
#include "platform/core/log.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"
#include "wagerin/WagerinWebViewController.h"

using namespace wagerin_test;
using platform::ui::Application;

namespace {

// The raw query parameters of a URL text.
std::map<std::string, std::string> queryOf(const std::string& text) {
    // The values stay percent-encoded, as the tests on error redirects rely on: "pct=%41%20" reads
    // as "%41%20". When a name is repeated the later value wins, and an entry without "=" is left
    // out.
    return WagerinWebViewController::paramsFromURL(platform::URL::URLWithString(text));
}

// What the three callbacks of one authorization delivered. Counters rather than flags, so that a
// callback that runs twice shows up; the other fields hold what the latest call passed.
struct AuthOutcome {
    int authorized = 0;
    int failures = 0;
    int cancels = 0;
    // Sticky: it is combined with |=, so one callback off the main thread marks the whole outcome,
    // whatever later ones do.
    bool offMain = false;
    std::optional<std::string> token;
    std::optional<platform::Error> error;
    std::shared_ptr<const platform::HTTPURLResponse> response;
    std::optional<std::string> body;
};

// Runs the client against a root controller and the shared Application. SetUp leaves client_ empty
// on purpose: a client prepares its page when it is made, so a test first sets up the profile,
// cookies, identifier or service app it needs and then makes its client.
class FlowTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        auto& app = Application::sharedApplication();
        // The Application is shared by the whole process, so what an earlier test left there is
        // cleared. Without a "wagerin-ios" handler the client falls back to showing its page,
        // which is the default for these tests.
        app.unregisterURLSchemeHandler("wagerin-ios");
        app.clearOpenedURLs();
        // Plays the host app: a URL opened for the redirect URI's scheme
        // reaches the client.
        app.registerURLSchemeHandler("wagerinsdk-test", [this](const platform::URL& url) {
            // Reads client_ when the URL arrives, not when the handler is registered, so the
            // redirect reaches whichever client the test holds by then; before one is made it is
            // ignored.
            if (client_) client_->handleAuthorizeURL(url);
        });
        root_ = std::make_shared<platform::ui::ViewController>();
        root_->view();
    }

    void TearDown() override {
        // Both handlers capture this fixture, and the Application outlives it. Left registered,
        // they would be called on a destroyed object the next time a URL with their scheme is
        // opened.
        Application::sharedApplication().unregisterURLSchemeHandler("wagerinsdk-test");
        Application::sharedApplication().unregisterURLSchemeHandler("wagerin-ios");
        client_.reset();
        ServiceTest::TearDown();
    }

    // Starts an authorization and returns at once; needs client_ to be set. The callbacks share
    // ownership of the outcome, so it stays valid while they are held, even when a test drops the
    // returned pointer. Callers run the main loop with waitFor to see results that arrive later.
    std::shared_ptr<AuthOutcome> authorize() {
        auto out = std::make_shared<AuthOutcome>();
        client_->authorizeInViewController(
            root_,
            [out](std::optional<std::string> token) {
                out->offMain |= !platform::isMainThread();
                out->token = std::move(token);
                ++out->authorized;
            },
            [out](std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> body,
                  const platform::Error& error) {
                out->offMain |= !platform::isMainThread();
                out->response = std::move(response);
                out->body = std::move(body);
                out->error = error;
                ++out->failures;
            },
            [out] { ++out->cancels; });
        return out;
    }

    // The "state" of the page the client prepared last.
    std::string pageState() const {
        const auto url = client_->currentWebView()->url();
        EXPECT_TRUE(url);
        // Without a URL the expectation above has already failed the test; the empty text merely
        // lets the caller run on without reading an absent value.
        return url ? queryOf(*url)["state"] : std::string();
    }

    // A redirect to the client's redirect URI with this query.
    void redirect(const std::string& query) {
        // Hands the URL straight to the client, past the Application and its scheme handler, so it
        // is not recorded among the opened URLs. The query is used as written; a test that wants
        // escapes writes them itself.
        client_->handleAuthorizeURL(platform::URL::URLWithString(kRedirectURI + "?" + query));
    }

    // Plays the service's app: remembers the URL it was opened with and,
    // when `answer`, opens the redirect URI with the state and a fresh code.
    void installServiceApp(bool answer) {
        // Must be registered before authorize(), which looks for the app. With `answer` false the
        // app opens but stays silent: the authorization is left pending with no page shown, and
        // the test then plays the redirect by hand.
        Application::sharedApplication().registerURLSchemeHandler("wagerin-ios", [this, answer](const platform::URL& url) {
            appURL_ = url.absoluteString();
            if (!answer) return;
            auto params = queryOf(url.absoluteString());
            // Opening the redirect URI from inside this handler leads to the "wagerinsdk-test"
            // handler of SetUp and from there back into the client. The state is copied still
            // encoded, just as the client sent it.
            Application::sharedApplication().openURL(*platform::URL::URLWithString(
                kRedirectURI + "?state=" + params["state"] + "&code=" + service().issueCode(kClientID)));
        });
    }

    std::shared_ptr<Wagerin> client_;
    std::shared_ptr<platform::ui::ViewController> root_;
    std::optional<std::string> appURL_;
};

// A UUID in upper case. The pattern takes no lower-case digits, which matters because states are
// compared as exact text.
const std::regex kStatePattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

}  // namespace

// ---------------------------------------------------------------------------
// The whole code grant

TEST_F(FlowTest, ThePageAuthorizesThePlayerEndToEnd) {
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    auto page = client_->currentWebView();
    // Being presented is not enough: the "allow" link can be followed once the page's content has
    // loaded, so both are awaited.
    ASSERT_TRUE(waitFor([&] { return root_->presentedViewController() == page && page->finishedLoading(); }));

    ASSERT_TRUE(page->webView()->followLink("allow"));
    // Waits for either ending, so that a failed exchange stops here and prints its error below
    // instead of using up the whole timeout.
    ASSERT_TRUE(waitFor([&] { return out->authorized + out->failures > 0; }));
    ASSERT_EQ(out->authorized, 1) << (out->error ? out->error->description() : "");
    EXPECT_FALSE(out->offMain);
    ASSERT_TRUE(out->token);
    EXPECT_EQ(client_->accessToken(), out->token);

    // The redirect went to the app, the page was dismissed, the user id stored.
    bool redirected = false;
    for (const auto& url : Application::sharedApplication().openedURLs()) {
        redirected |= url.absoluteString().rfind(kRedirectURI + "?", 0) == 0;
    }
    EXPECT_TRUE(redirected);
    // The dismissal and the stored user id may come after the success callback, so both are polled
    // rather than checked at once.
    EXPECT_TRUE(waitFor([&] { return root_->presentedViewController() == nullptr; }));
    EXPECT_TRUE(waitFor([&] { return client_->stringFromSharedDataWithKey("any").has_value(); }));
    EXPECT_EQ(out->failures, 0);
}

TEST_F(FlowTest, TheServicesAppAuthorizesThePlayerWhenInstalled) {
    installServiceApp(true);
    // The device's identifier goes on the page only, never to the app.
    platform::setAdvertisingIdentifier("6D92078A-8246-4BA4-AE5B-76104861E7DC");
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    ASSERT_TRUE(waitFor([&] { return out->authorized + out->failures > 0; }));
    ASSERT_EQ(out->authorized, 1) << (out->error ? out->error->description() : "");
    EXPECT_EQ(client_->accessToken(), out->token);
    EXPECT_EQ(root_->presentedViewController(), nullptr);

    ASSERT_TRUE(appURL_);
    // A search from position 0 that must return 0 is a prefix test. It stops at "&state=" because
    // the state differs from run to run; its form is checked separately below.
    EXPECT_EQ(appURL_->rfind("wagerin-ios://authorize?client_id=client-1&redirect_uri=wagerinsdk-test%3A%2F%2Fauthorize"
                             "&state=",
                             0),
              0u)
        << *appURL_;
    EXPECT_TRUE(std::regex_match(queryOf(*appURL_)["state"], kStatePattern));
    // The app and the page get different states from the same client, and a redirect with either
    // one is accepted.
    EXPECT_NE(queryOf(*appURL_)["state"], pageState());
    // "&response_type=code" is 19 characters long, so this proves the app's URL ends there with
    // nothing appended, where the page's URL goes on with the device identifier.
    EXPECT_EQ(appURL_->substr(appURL_->size() - 19), "&response_type=code");
    EXPECT_EQ(appURL_->find("device_identifier"), std::string::npos) << *appURL_;
    // Shows that the identifier was in effect for this client; without this, its absence from the
    // app's URL would prove nothing.
    EXPECT_EQ(queryOf(*client_->currentWebView()->url())["device_identifier"], "6D92078A-8246-4BA4-AE5B-76104861E7DC");
    EXPECT_TRUE(waitFor([&] { return client_->stringFromSharedDataWithKey("any").has_value(); }));
}

// ---------------------------------------------------------------------------
// The page URL

TEST_F(FlowTest, ThePageURLFollowsTheAddressAndTheAdvertisingIdentifier) {
    struct Case {
        const char* name;
        bool profile;
        std::optional<std::string> identifier;
    };
    const std::string identifier = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
    for (const auto& c : {Case{"default", false, std::nullopt}, Case{"default with identifier", false, identifier},
                          Case{"profile", true, std::nullopt}, Case{"profile with identifier", true, identifier}}) {
        SCOPED_TRACE(c.name);
        // Gives each case a fresh fixture. The framework has already called SetUp before the body
        // and calls TearDown after it, so tearing down first and setting up again keeps the calls
        // paired.
        TearDown();
        SetUp();
        // The identifier, the profile and the log capture all have to be in place before the
        // client is made, since making it starts preparing the page and the log line may be
        // written then. An absent identifier clears the one from the case before.
        platform::setAdvertisingIdentifier(c.identifier);
        if (c.profile) writeProfile(true);
        platform::LogCapture log;
        client_ = makeClient(std::nullopt);
        ASSERT_TRUE(waitFor([&] { return log.contains("Auth URL: "); }));

        // The default address already carries a query, so the parameters are joined to it with
        // "&", giving "/track?action=authorize&client_id=client-1"; the profile's address has none
        // and gives "/authorize?client_id=client-1".
        const std::string address = c.profile ? service().httpBase() + "/authorize?"
                                              : service().httpsBase() + "/track?action=authorize&";
        // The state cannot be predicted, so it is read from the page, checked for its form and
        // then built into the expected text, which fixes the order of all the other parameters.
        const std::string state = pageState();
        EXPECT_TRUE(std::regex_match(state, kStatePattern)) << state;
        std::string expected = address + "client_id=client-1&redirect_uri=wagerinsdk-test%3A%2F%2Fauthorize&state=" +
                               state + "&response_type=code";
        if (c.identifier) expected += "&device_identifier=" + *c.identifier;
        int lines = 0;
        for (const auto& line : log.lines()) {
            if (line.rfind("Auth URL: ", 0) != 0) continue;
            ++lines;
            EXPECT_EQ(line, "Auth URL: " + expected);
            EXPECT_EQ(line.find(kClientSecret), std::string::npos);
        }
        // Exactly one line: more would mean that the client prepared, or logged, its page URL more
        // than once for one start.
        EXPECT_EQ(lines, 1);
    }
}

TEST_F(FlowTest, AClientIDWithoutAnEncodedFormFailsTheAuthorization) {
    platform::LogCapture log;
    // The two escaped bytes are one non-ASCII letter in UTF-8. With such an id the client is still
    // created, but its page has no URL, and the problem surfaces when an authorization is tried.
    client_ = Wagerin::initWithClientID("cli\xC3\xA9nt", kClientSecret, kRedirectURI);
    EXPECT_FALSE(client_->currentWebView()->url());
    auto out = authorize();
    EXPECT_EQ(out->failures, 0);  // reported later, not inside the call
    ASSERT_TRUE(waitFor([&] { return out->failures > 0; }));
    EXPECT_EQ(out->error->domain, WagerinErrorDomain);
    EXPECT_EQ(out->error->code, WagerinErrorInvalidRequest);
    EXPECT_EQ(root_->presentedViewController(), nullptr);
    EXPECT_TRUE(Application::sharedApplication().openedURLs().empty());
    EXPECT_FALSE(log.contains("Auth URL: "));
}

TEST_F(FlowTest, AnAuthorizationWhileTheProfileIsVerifiedWaitsForTheAnswer) {
    writeProfile(true);
    client_ = makeClient(std::nullopt);
    // Declared outside the assertion because the macro puts its statement in a block of its own.
    std::shared_ptr<AuthOutcome> out;
    ASSERT_NO_THROW(out = authorize());
    // Checked before the main loop runs again, while the profile is still being verified: the
    // authorization has been accepted but nothing is shown yet.
    EXPECT_EQ(root_->presentedViewController(), nullptr);
    ASSERT_TRUE(waitFor([&] { return root_->presentedViewController() != nullptr; }));
    EXPECT_EQ(root_->presentedViewController(), client_->currentWebView());
    const auto url = client_->currentWebView()->url();
    ASSERT_TRUE(url);
    // The plain HTTP address is the profile's; the default one is HTTPS. So the page waited for
    // the answer and did not start from the default address.
    EXPECT_EQ(url->rfind(service().httpBase() + "/authorize?client_id=", 0), 0u) << *url;
    EXPECT_EQ(out->failures, 0);
}

// ---------------------------------------------------------------------------
// The redirect

TEST_F(FlowTest, TheRedirectIsAcceptedByItsSchemeHostAndFragment) {
    struct Case {
        std::string redirectURI;
        std::string incoming;  // followed by the query
        bool accepted;
    };
    // Scheme and host are compared without regard to case, while path and port are ignored:
    // "authorize/cb" accepts "authorize/other/path", and "authorize:99" accepts a URL with no
    // port. The last pair is refused although both texts are equal, because without "//" the URI
    // has no host to compare.
    const std::vector<Case> cases = {
        {"WagerinSDK-Test://Authorize", "wagerinsdk-test://authorize", true},
        {"wagerinsdk-test://authorize/cb", "wagerinsdk-test://authorize/other/path", true},
        {"wagerinsdk-test://authorize:99", "wagerinsdk-test://authorize", true},
        {"wagerinsdk-test://authorize", "other-scheme://authorize", false},
        {"wagerinsdk-test://authorize", "wagerinsdk-test://elsewhere", false},
        {"wagerinsdk-test:authorize", "wagerinsdk-test:authorize", false},
    };
    installServiceApp(false);  // no page over the root controller
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirectURI + " <- " + c.incoming);
        client_ = Wagerin::initWithClientID(kClientID, kClientSecret, c.redirectURI);
        auto out = authorize();
        // The state is valid in every case, so the address alone decides. An accepted error
        // redirect calls the failure callback before handleAuthorizeURL returns, which is why the
        // count is checked without waiting.
        const std::string query = "?state=" + pageState() + "&error=denied";
        client_->handleAuthorizeURL(platform::URL::URLWithString(c.incoming + query));
        EXPECT_EQ(out->failures, c.accepted ? 1 : 0);
    }
    // Fragments: both absent, or equal without regard to case.
    client_ = Wagerin::initWithClientID(kClientID, kClientSecret, "wagerinsdk-test://authorize#Done");
    // The redirect URI has the fragment "Done" here, so a redirect with no fragment and one with
    // "#other" are both refused, and "#done" is accepted.
    auto out = authorize();
    const std::string query = "?state=" + pageState() + "&error=denied";
    client_->handleAuthorizeURL(platform::URL::URLWithString("wagerinsdk-test://authorize" + query));
    client_->handleAuthorizeURL(platform::URL::URLWithString("wagerinsdk-test://authorize" + query + "#other"));
    EXPECT_EQ(out->failures, 0);
    client_->handleAuthorizeURL(platform::URL::URLWithString("wagerinsdk-test://authorize" + query + "#done"));
    EXPECT_EQ(out->failures, 1);

    client_ = makeClient(std::nullopt);
    out = authorize();
    // The reverse case: the redirect URI has no fragment, so one on the incoming URL is enough to
    // refuse it. An absent URL is ignored as well.
    client_->handleAuthorizeURL(platform::URL::URLWithString(kRedirectURI + "?state=" + pageState() + "&error=d#f"));
    client_->handleAuthorizeURL(std::nullopt);
    EXPECT_EQ(out->failures, 0);
}

TEST_F(FlowTest, AnErrorRedirectReportsItsRawParameters) {
    installServiceApp(false);
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    const std::string state = pageState();
    // Traced through the parser: the second "k" replaces "v1" with "v2", "flag" has no "=" and is
    // dropped, "q=a=b" is cut at its second "=" to "a", "pct" is not decoded, and "empty=" is kept
    // as an empty value.
    redirect("state=" + state + "&error=access_denied&k=v1&flag&k=v2&q=a=b&pct=%41%20&empty=");
    ASSERT_EQ(out->failures, 1);  // called before the redirect handling returns
    // The error came with the redirect and not from an HTTP exchange, so there is no response or
    // body to report.
    EXPECT_FALSE(out->response);
    EXPECT_FALSE(out->body);
    EXPECT_EQ(out->error->domain, "WagerinAuthorization");
    EXPECT_EQ(out->error->code, -1);
    EXPECT_EQ(out->error->userInfo, nlohmann::json({{"state", state},
                                                    {"error", "access_denied"},
                                                    {"k", "v2"},
                                                    {"q", "a"},
                                                    {"pct", "%41%20"},
                                                    {"empty", ""}}));
    // The cancel callback is kept for a later close.
    EXPECT_EQ(out->cancels, 0);
    // The same state is accepted again: using it does not spend it. The description "user_close"
    // turns the error into a cancel, so the failure count stays at 1.
    redirect("state=" + state + "&error=access_denied&error_description=user_close");
    EXPECT_EQ(out->cancels, 1);
    redirect("state=" + state);  // neither code nor error: nothing
    EXPECT_EQ(out->failures, 1);
}

TEST_F(FlowTest, TheRedirectNeedsAStateTheClientSent) {
    installServiceApp(false);
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    ASSERT_TRUE(waitFor([&] { return appURL_.has_value(); }));
    const std::string appState = queryOf(*appURL_)["state"];
    const std::string oldPageState = pageState();

    redirect("error=denied");
    redirect("state=&error=denied");
    // The right state with one more character, which a comparison by prefix would let through.
    redirect("state=" + appState + "x&error=denied");
    // Compared as exact text: the same state in another case is not it.
    std::string lowered = appState;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    // A state made of decimal digits alone would be unchanged by lowering, and the redirect below
    // would then be rightly accepted; this guards the premise of the check.
    ASSERT_NE(lowered, appState);
    redirect("state=" + lowered + "&error=denied");
    EXPECT_EQ(out->failures, 0);

    redirect("state=" + appState + "&error=denied");
    EXPECT_EQ(out->failures, 1);
    // The page's state works beside the app's, even though the app was opened and no page was
    // shown. The failure callback is kept after use, so it counts again here and once more after
    // the logout.
    redirect("state=" + oldPageState + "&error=denied");
    EXPECT_EQ(out->failures, 2);

    // A logout prepares a new page: the earlier page's state is stale.
    client_->logout();
    EXPECT_NE(pageState(), oldPageState);
    redirect("state=" + oldPageState + "&error=denied");
    EXPECT_EQ(out->failures, 2);
    redirect("state=" + pageState() + "&error=denied");
    EXPECT_EQ(out->failures, 3);
}

TEST_F(FlowTest, ACodeStartsTheExchangeWhateverElseTheRedirectHolds) {
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    const std::string state = pageState();
    // The later code wins, and "error" beside a code is not reported.
    redirect("state=" + state + "&code=junk&error=denied&code=" + service().issueCode(kClientID));
    // The first exchange must have ended before the recorded requests are cleared below, or its
    // token request could be counted as the second one's.
    ASSERT_TRUE(waitFor([&] { return out->authorized + out->failures > 0; }));
    EXPECT_EQ(out->authorized, 1);
    EXPECT_EQ(out->failures, 0);

    // A code is sent as received, percent sequences included.
    service().clearRequests();
    redirect("state=" + state + "&code=a%2Fb%20c");
    ASSERT_TRUE(waitFor([] { return !service().requestsTo("/1.0/token").empty(); }));
    auto tokens = service().requestsTo("/1.0/token");
    ASSERT_EQ(tokens.size(), 1u);
    // The client encodes the redirect URI itself but leaves the code alone; encoding it again
    // would turn "a%2Fb%20c" into "a%252Fb%2520c".
    EXPECT_EQ(tokens[0].body,
              "grant_type=authorization_code&redirect_uri=wagerinsdk-test%3A%2F%2Fauthorize&code=a%2Fb%20c");
}

TEST_F(FlowTest, AnErrorRedirectLeavesThePageShown) {
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    auto page = client_->currentWebView();
    ASSERT_TRUE(waitFor([&] { return root_->presentedViewController() == page; }));
    // Any description other than "user_close" is a failure, not a cancel, and a failure does not
    // dismiss the page.
    redirect("state=" + pageState() + "&error=access_denied&error_description=denied");
    ASSERT_EQ(out->failures, 1);
    // Checking at once would pass even if a dismissal had just begun, so the loop runs long enough
    // for one to finish.
    platform::runMainLoopFor(500ms);  // longer than an animated dismissal
    EXPECT_EQ(root_->presentedViewController(), page);
    EXPECT_EQ(out->cancels, 0);
}

TEST_F(FlowTest, ACodeFromTheServicesAppKeepsItsCancelForALaterClose) {
    installServiceApp(false);
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    ASSERT_TRUE(waitFor([&] { return appURL_.has_value(); }));
    const std::string state = queryOf(*appURL_)["state"];
    redirect("state=" + state + "&code=" + service().issueCode(kClientID));
    ASSERT_TRUE(waitFor([&] { return out->authorized + out->failures > 0; }));
    EXPECT_EQ(out->authorized, 1);
    EXPECT_EQ(out->cancels, 0);
    // Success does not drop the cancel callback when the code came from the app: a later close
    // with the same state still reaches it.
    redirect("state=" + state + "&error=access_denied&error_description=user_close");
    EXPECT_EQ(out->cancels, 1);
}

TEST_F(FlowTest, APlayerWhoClosesTheServicesAppCancelsOnce) {
    installServiceApp(false);
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    ASSERT_TRUE(waitFor([&] { return appURL_.has_value(); }));
    const std::string state = queryOf(*appURL_)["state"];
    auto page = client_->currentWebView();

    redirect("state=" + state + "&error=access_denied&error_description=user_close");
    EXPECT_EQ(out->cancels, 1);
    EXPECT_TRUE(page->onCancel() != nullptr);  // the page was left alone
    // The cancel callback is dropped once used, so the repeated redirect is accepted but has
    // nothing left to call. It does not turn into a failure either.
    redirect("state=" + state + "&error=access_denied&error_description=user_close");
    EXPECT_EQ(out->cancels, 1);
    EXPECT_EQ(out->failures, 0);
}

TEST_F(FlowTest, APlayerWhoClosesThePageCancelsOnceAndThePageCloses) {
    client_ = makeClient(std::nullopt);
    auto out = authorize();
    auto page = client_->currentWebView();
    ASSERT_TRUE(waitFor([&] { return root_->presentedViewController() == page; }));

    // Same redirect as from the app, but with the page's state: this time the client also
    // dismisses the page. The cancel is counted at once, while the dismissal takes time and is
    // awaited.
    redirect("state=" + pageState() + "&error=access_denied&error_description=user_close");
    EXPECT_EQ(out->cancels, 1);
    EXPECT_TRUE(waitFor([&] { return root_->presentedViewController() == nullptr; }));
    redirect("state=" + pageState() + "&error=access_denied&error_description=user_close");
    EXPECT_EQ(out->cancels, 1);
    EXPECT_EQ(out->failures, 0);
}

// ---------------------------------------------------------------------------
// The preloaded page and logout

TEST_F(FlowTest, ThePreloadedPageIsReusedOnlyWhileTheSessionCookieIsUnchanged) {
    auto& cookies = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
    installServiceApp(false);  // no page over the root controller
    // No session cookie: a fresh page at every authorization.
    client_ = makeClient(std::nullopt);
    auto preloaded = client_->currentWebView();
    authorize();
    EXPECT_NE(client_->currentWebView(), preloaded);

    // A session cookie whose value has not changed keeps the page.
    platform::HTTPCookie session;
    session.name = "wagerin-players";
    session.value = "session-1";
    session.domain = "127.0.0.1";
    // Stored before the client is made, because the page is tied to the cookie value found while
    // it is prepared; authorize() later compares that with the current value.
    cookies.setCookie(session);
    client_ = makeClient(std::nullopt);
    preloaded = client_->currentWebView();
    authorize();
    EXPECT_EQ(client_->currentWebView(), preloaded);

    session.value = "session-2";
    cookies.setCookie(session);
    authorize();
    // "session-1" became "session-2", so the page was replaced, and the new one is tied to
    // "session-2".
    EXPECT_NE(client_->currentWebView(), preloaded);

    // The session cookie vanishes after the page was prepared with it.
    preloaded = client_->currentWebView();
    authorize();
    // Confirms that the page matches the cookie before it is deleted, so the change seen
    // afterwards can be put down to the deletion alone.
    ASSERT_EQ(client_->currentWebView(), preloaded);
    cookies.deleteCookie(*client_->getWagerinAuthCookie());
    authorize();
    EXPECT_NE(client_->currentWebView(), preloaded);
}

TEST_F(FlowTest, LogoutDeletesTheFirstSessionCookieAndPreparesANewPage) {
    auto& cookies = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
    // Without a cookie: nothing deleted, a new page, no token.
    client_ = makeClient("T1");
    auto before = client_->currentWebView();
    client_->logout();
    EXPECT_FALSE(client_->accessToken());
    EXPECT_NE(client_->currentWebView(), before);
    EXPECT_TRUE(client_->currentWebView()->url());

    platform::HTTPCookie first, second, other;
    // Cookies of the same name but different domains are separate entries, so the storage holds
    // two session cookies, and the client has to pick one of them.
    first.name = second.name = "wagerin-players";
    first.value = "first";
    first.domain = "127.0.0.1";
    second.value = "second";
    second.domain = "www.127.0.0.1";
    other.name = "unrelated";
    other.value = "x";
    other.domain = "127.0.0.1";
    cookies.setCookie(first);
    cookies.setCookie(second);
    cookies.setCookie(other);
    client_->logout();
    std::vector<std::string> sessions;
    bool unrelatedKept = false;
    for (const auto& cookie : cookies.cookies()) {
        if (cookie.name == "wagerin-players") sessions.push_back(cookie.value);
        unrelatedKept |= cookie.name == "unrelated";
    }
    // One logout removes one session cookie, the first; the second stays, as does the cookie with
    // another name.
    EXPECT_EQ(sessions, std::vector<std::string>{"second"});
    EXPECT_TRUE(unrelatedKept);
    // The new page was prepared with the cookie left: it is current.
    installServiceApp(false);
    auto page = client_->currentWebView();
    authorize();
    // This also fixes the order inside logout: a page prepared before the deletion would be tied
    // to "first", and this authorization would have replaced it.
    EXPECT_EQ(client_->currentWebView(), page);
}
