// "authorize" and "handleOpenURL": a given token, the page's grant, deny and
// close, and replacing the client.
#include "extension_fixture.h"

namespace extension_test {
namespace {

TEST_F(ExtensionTest, AuthorizeWithATokenFinishesAtOnceWithThatToken) {
    // The second pass gives an empty string, which still counts as a token: it is reported and
    // stored as it is, and no page appears.
    for (const std::string& token : {kToken, std::string()}) {
        Script script;
        // Emptied on each pass so that the log lines checked below come from this authorize call
        // and not from the previous one.
        log_.clear();
        script.call("authorize", {kClientID, kClientSecret, kRedirectURI, token});
        auto [code, level] = script.next();
        EXPECT_EQ(code, "com.wagerin.authorize.finished");
        EXPECT_EQ(level, (json{{"access_token", token}}));
        ASSERT_NE(wagerin_extension::wagerin, nullptr);
        EXPECT_EQ(wagerin_extension::wagerin->accessToken(), token);
        EXPECT_TRUE(log_.contains("ANE: Deciding auth method"));
        EXPECT_TRUE(log_.contains("ANE: Receieved Access Token, authing immediately"));
        // One authorize call yields exactly one event; a second one would show up here.
        EXPECT_TRUE(script.quiet());
        EXPECT_EQ(delegate_->root()->presentedViewController(), nullptr);
    }
}

// Without a token (three arguments, null, or a number) the page is shown
// and nothing is reported until the player answers.
TEST_F(ExtensionTest, AuthorizeWithoutATokenPresentsThePage) {
    // Only a string in fourth place counts as a token, so the null and the number are treated like
    // the missing argument.
    const std::vector<std::vector<rt::Value>> calls = {
        {kClientID, kClientSecret, kRedirectURI},
        {kClientID, kClientSecret, kRedirectURI, std::monostate{}},
        {kClientID, kClientSecret, kRedirectURI, 42.0},
    };
    for (const auto& args : calls) {
        // Each argument list gets its own reset and its own Script, so the page and the silence
        // checked below belong to this call.
        resetApp();
        Script script;
        script.call("authorize", args);
        EXPECT_NE(presentedPage(), nullptr) << args.size();
        // The client already exists while the page is up, but it has no token until the player
        // grants.
        EXPECT_FALSE(wagerin_extension::wagerin->accessToken().has_value());
        EXPECT_TRUE(script.quiet());
    }
}

TEST_F(ExtensionTest, ThePagesGrantEndsInFinishedWithTheNewToken) {
    Script script;
    // Set before the link is followed, since the page's answer has to reach this Script. It points
    // to a local, so it is of use only within this test.
    redirectTo_ = &script;
    script.call("authorize", {kClientID, kClientSecret, kRedirectURI});
    auto page = presentedPage();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->webView()->followLink("allow"));

    auto [code, level] = script.next();
    ASSERT_EQ(code, "com.wagerin.authorize.finished");
    // The token is made during the run, so the test can only learn it from the event. A missing
    // field reads as "" and fails the assertion below.
    const std::string token = level.value("access_token", "");
    ASSERT_FALSE(token.empty());
    extraSecrets_.push_back(token);
    EXPECT_EQ(wagerin_extension::wagerin->accessToken(), token);
    // The token works for the next call.
    script.call("userAccount");
    std::tie(code, level) = script.next();
    EXPECT_EQ(code, "com.wagerin.user.account");
    EXPECT_TRUE(script.quiet());
}

// Each answer is tried in a block with its own Script, with resetApp between them, and redirectTo_
// is pointed at the new Script before the second page is answered.
TEST_F(ExtensionTest, DenyAndCloseEndInErroredAndCanceled) {
    {
        Script script;
        redirectTo_ = &script;
        script.call("authorize", {kClientID, kClientSecret, kRedirectURI});
        auto page = presentedPage();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->webView()->followLink("deny"));
        auto [code, level] = script.next();
        ASSERT_EQ(code, "com.wagerin.authorize.errored");
        // A refusal is reported as an error whose own code and domain are fixed, while the reason
        // the page sent, "access_denied", travels in user_info.
        EXPECT_EQ(level["code"], -1);
        EXPECT_EQ(level["domain"], "WagerinAuthorization");
        ASSERT_TRUE(level["user_info"].is_object());
        EXPECT_EQ(level["user_info"]["error"], "access_denied");
        EXPECT_TRUE(script.quiet());
    }
    resetApp();
    {
        Script script;
        redirectTo_ = &script;
        script.call("authorize", {kClientID, kClientSecret, kRedirectURI});
        auto page = presentedPage();
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->webView()->followLink("close"));
        // A cancel carries an empty level instead of a JSON object, so the raw event is inspected
        // here and not the parsed pair from next().
        ASSERT_TRUE(script.waitForEvents(1));
        EXPECT_EQ(script.events()[0].code, "com.wagerin.authorize.canceled");
        EXPECT_EQ(script.events()[0].level, "");
    }
}

TEST_F(ExtensionTest, HandleOpenURLIgnoresWhatIsNotTheRedirect) {
    Script script;
    // An authorization has to be pending, or ignoring the URLs below would prove nothing about how
    // they are matched.
    script.call("authorize", {kClientID, kClientSecret, kRedirectURI});
    ASSERT_NE(presentedPage(), nullptr);
    // No argument, a number, text that is no URL, the right redirect with a wrong state, and a
    // code on a different URL. The last two carry a code, so the empty token request list below
    // shows that neither code was exchanged.
    const std::vector<std::vector<rt::Value>> calls = {
        {}, {1.0}, {"not a url"}, {kRedirectURI + "?code=abc&state=not-the-state"}, {"https://127.0.0.1/?code=abc"}};
    for (const auto& args : calls) EXPECT_TRUE(std::holds_alternative<std::monostate>(script.call("handleOpenURL", args)));
    EXPECT_TRUE(script.quiet());
    EXPECT_TRUE(service().requestsTo("/1.0/token").empty());
}

TEST_F(ExtensionTest, ASecondAuthorizeReplacesTheClient) {
    Script script;
    authorizeWithToken(script, kToken);
    // Kept for the comparison after the second authorize, which must put a different client in the
    // global instead of giving the old one a new token.
    auto first = wagerin_extension::wagerin;
    authorizeWithToken(script, kOtherToken);
    EXPECT_NE(wagerin_extension::wagerin, first);

    script.call("bet", {"g1", "{}"});
    auto [code, level] = script.next();
    EXPECT_EQ(code, "com.wagerin.bet.created");
    // The user id shows whose token the service accepted, and the recorded query shows which token
    // was sent; both must belong to the second authorize.
    EXPECT_EQ(level["user_id"], "player-2");
    EXPECT_EQ(service().requestsTo("/1.0/games/g1/bet").at(0).query.at("access_token"), kOtherToken);
}

}  // namespace
}  // namespace extension_test
