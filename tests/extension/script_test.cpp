// A real script drives the extension through the script host.
#include "extension_fixture.h"

namespace extension_test {
namespace {

// Runs the whole path from JavaScript: authorize, then a bet from the first event, then a batch
// from the second. The script ends itself with status 0 after the bet, or 2 on an unexpected
// event, and its trace lines in the log carry the values to check.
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
    std::string script = source;
    // Replaces the first match only. The quotes are part of each placeholder, so just the whole
    // literal matches; a placeholder missing from the script makes replace throw.
    auto replace = [&](const std::string& from, const std::string& to) { script.replace(script.find(from), from.size(), to); };
    replace("\"CLIENT\"", "\"" + kClientID + "\"");
    replace("\"SECRET\"", "\"" + kClientSecret + "\"");
    replace("\"REDIRECT\"", "\"" + kRedirectURI + "\"");
    replace("\"TOKEN\"", "\"" + kToken + "\"");

    rt::ScriptHost host(runtime(), script, "bet.js");
    auto status = host.run(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(log_.contains("bet g7 script-nonce 3"));
    // The fixture empties the batch list before each test, so the first batch gets id 0.
    EXPECT_TRUE(log_.contains("batch 0"));
}

}  // namespace
}  // namespace extension_test
