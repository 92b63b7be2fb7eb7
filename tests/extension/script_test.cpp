// A real script drives the extension through the script host.
#include <algorithm>

#include "extension_fixture.h"

namespace extension_test {
namespace {

// The script with the test's client credentials and token in place of the
// "CLIENT", "SECRET", "REDIRECT" and "TOKEN" strings it names them by.
std::string withCredentials(std::string script) {
    auto replace = [&](const std::string& from, const std::string& to) {
        script.replace(script.find(from), from.size(), to);
    };
    replace("\"CLIENT\"", "\"" + kClientID + "\"");
    replace("\"SECRET\"", "\"" + kClientSecret + "\"");
    replace("\"REDIRECT\"", "\"" + kRedirectURI + "\"");
    replace("\"TOKEN\"", "\"" + kToken + "\"");
    return script;
}

TEST_F(ExtensionTest, AScriptAuthorizesBetsAndHearsBack) {
    const std::string source = R"JS(
        var ctx = ExtensionContext.createExtensionContext("com.wagerin.sdk", "");
        ctx.addEventListener(StatusEvent.STATUS, function (event) {
            if (event.code === "com.wagerin.authorize.finished") {
                ctx.call("bet", "g7", JSON.stringify({stake: 3}), "script-nonce");
            } else if (event.code === "com.wagerin.bet.created") {
                var level = JSON.parse(event.level);
                trace("bet", level.game, level.nonce, level.data.stake);
                trace("batch", ctx.call("createBatchRequest"));
                NativeApplication.nativeApplication.exit(0);
            } else {
                trace("unexpected", event.code);
                NativeApplication.nativeApplication.exit(2);
            }
        });
        ctx.call("init");
        ctx.call("authorize", "CLIENT", "SECRET", "REDIRECT", "TOKEN");
    )JS";
    const std::string script = withCredentials(source);

    rt::ScriptHost host(runtime(), script, "bet.js");
    auto status = host.run(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(log_.contains("bet g7 script-nonce 3"));
    EXPECT_TRUE(log_.contains("batch 0"));
}

// Texts the script cannot have meant as they reach the service: a string
// with a lone surrogate is absent (never cut short to another game or a
// shorter nonce), and a game id that would leave its path is refused.
TEST_F(ExtensionTest, AScriptsBadTextsNeverReachTheServiceAsOtherTexts) {
    const std::string source = R"JS(
        var ctx = ExtensionContext.createExtensionContext("com.wagerin.sdk", "");
        var sent = [['g\uD800x', 'n\uDC00'], ['../../../account/wallet', 'n-2'], ['g7', '\uDC00\uD800n']];
        function next() {
            var bet = sent.shift();
            if (!bet) return NativeApplication.nativeApplication.exit(0);
            ctx.call("bet", bet[0], JSON.stringify({stake: 1}), bet[1]);
        }
        ctx.addEventListener(StatusEvent.STATUS, function (event) {
            if (event.code === "com.wagerin.authorize.finished") return next();
            var level = JSON.parse(event.level);
            trace(event.code, level.path || level.error || level.code, 'nonce' in level ? level.nonce : 'no nonce');
            next();
        });
        ctx.call("authorize", "CLIENT", "SECRET", "REDIRECT", "TOKEN");
    )JS";
    const std::string script = withCredentials(source);

    rt::ScriptHost host(runtime(), script, "bad-texts.js");
    auto status = host.run(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const auto lines = log_.lines();
    // An absent game id leaves its segment empty, which names no game.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "com.wagerin.bet.created not_found no nonce"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "com.wagerin.bet.errored 3 n-2"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "com.wagerin.bet.created /1.0/games/g7/bet no nonce"), 1);
    std::vector<std::string> paths;
    for (const auto& request : service().requestsTo("/1.0/")) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/1.0/games//bet", "/1.0/games/g7/bet"}));
}

}  // namespace
}  // namespace extension_test
