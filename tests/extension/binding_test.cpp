// Binding, the function table, the argument rule, and what every function
// does before any "authorize".
#include "extension_fixture.h"

namespace extension_test {
namespace {

// Checks how the extension is bound and the rules its functions share, first through the bare
// entry points and then through contexts of the runtime. This list is the expected table, compared
// by position, so a function that is added or moved must change here too. The other tests cover
// calls before a client exists, arguments of the wrong type, and which context hears an event. The
// client is one global shared by all contexts, while events belong to the context that made the
// call.
const std::vector<std::string> kFunctionNames = {
    "init",           "authorize",        "bet",          "creditBet",          "unbackedBet",
    "unbackedCreditBet", "userWallet",    "userAccount",  "createBatchRequest", "batchBet",
    "batchCreditBet", "batchUnbackedBet", "batchUnbackedCreditBet", "runBatch", "handleOpenURL",
    "logout",         "storeAccessToken", "getStoredAccessToken"};

TEST(ExtensionBinding, InitializersHandBackTheContextFunctions) {
    // Starts as a non-null value, so the null check below proves that the initializer wrote to it.
    void* data = reinterpret_cast<void*>(0x1);
    RtContextInitializer contextInitializer = nullptr;
    RtContextFinalizer contextFinalizer = nullptr;
    WagerinExtensionInitializer(&data, &contextInitializer, &contextFinalizer);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(contextInitializer, &WagerinContextInitializer);
    EXPECT_EQ(contextFinalizer, &WagerinContextFinalizer);

    // The context type has no effect on the table: an empty, a known and an unknown type give the
    // same entries.
    for (const char* type : {"", "main", "another type"}) {
        uint32_t count = 0;
        const RtNamedFunction* table = nullptr;
        WagerinContextInitializer(nullptr, reinterpret_cast<const uint8_t*>(type), nullptr, &count, &table);
        // Fatal on a mismatch, because the loop uses the count to index kFunctionNames, which has
        // 18 entries.
        ASSERT_EQ(count, 18u);
        ASSERT_NE(table, nullptr);
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(reinterpret_cast<const char*>(table[i].name), kFunctionNames[i]);
            EXPECT_EQ(table[i].functionData, nullptr);
            EXPECT_NE(table[i].function, nullptr);
        }
    }
}

TEST_F(ExtensionTest, EveryContextRegistersTheEighteenFunctionsInOrder) {
    // All three contexts are alive together, so registering one must not disturb the table of
    // another.
    Script first("main"), second("other"), third;
    EXPECT_EQ(first.context().functionNames(), kFunctionNames);
    EXPECT_EQ(second.context().functionNames(), kFunctionNames);
    EXPECT_EQ(third.context().functionNames(), kFunctionNames);
}

TEST_F(ExtensionTest, InitReturnsNullAndChangesNothing) {
    Script script;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(script.call("init")));
    EXPECT_EQ(wagerin_extension::wagerin, nullptr);
    authorizeWithToken(script);
    auto client = wagerin_extension::wagerin;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(script.call("init", {"ignored", 1.0})));
    // The same pointer means that a late init neither replaces nor clears the client.
    EXPECT_EQ(wagerin_extension::wagerin, client);
    EXPECT_TRUE(script.quiet());
}

TEST_F(ExtensionTest, FunctionsThatNeedAClientDoNothingBeforeAuthorize) {
    Script script;
    // The bet arguments are well formed, so the missing client is what stops those calls. The
    // batch calls name batch 0, though none has been created.
    const std::pair<std::string, std::vector<rt::Value>> calls[] = {
        {"bet", {"g1", "{}", "n1"}},
        {"creditBet", {"g1", "g2", "{}", "n1"}},
        {"unbackedBet", {"g1", "{}"}},
        {"unbackedCreditBet", {"g1", "g2", "{}"}},
        {"userWallet", {}},
        {"userAccount", {}},
        {"handleOpenURL", {kRedirectURI + "?code=c&state=s"}},
        {"batchBet", {"0", "g1", "{}"}},
        {"runBatch", {"0"}},
    };
    for (const auto& [name, args] : calls) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(script.call(name, args))) << name;
    }
    // Runs the main loop for a while, so work that was only queued would show up before the
    // requests are checked.
    EXPECT_TRUE(script.quiet());
    EXPECT_TRUE(service().requests().empty());
    EXPECT_EQ(wagerin_extension::wagerin, nullptr);
}

// A missing argument and a value that is not a String both read as absent.
TEST_F(ExtensionTest, MissingAndNonTextArgumentsReadAsNull) {
    Script script;
    authorizeWithToken(script);

    // The number does not make the call fail: the bet is placed as if no nonce had been given.
    script.call("bet", {"g1", "{\"stake\":1}", 7.0});  // a number as the nonce
    auto [code, level] = script.next();
    ASSERT_EQ(code, "com.wagerin.bet.created");
    EXPECT_FALSE(level.contains("nonce"));

    script.call("creditBet", {"g1", "g2", "{\"stake\":1}"});  // three arguments: no nonce
    std::tie(code, level) = script.next();
    ASSERT_EQ(code, "com.wagerin.credit_bet.created");
    EXPECT_FALSE(level.contains("nonce"));

    script.call("bet", {"g1"});  // no bet data: the bet goes without a body
    std::tie(code, level) = script.next();
    ASSERT_EQ(code, "com.wagerin.bet.created");
    EXPECT_TRUE(level["data"].is_null());

    script.call("bet", {"g1", true});  // a Boolean as the bet data
    std::tie(code, level) = script.next();
    ASSERT_EQ(code, "com.wagerin.bet.created");
    EXPECT_TRUE(level["data"].is_null());
}

// Events go to the context whose call started the request, whichever
// context made the client; a disposed context hears nothing.
TEST_F(ExtensionTest, EventsReachOnlyTheCallingContext) {
    // Only the first context authorizes; the second bets with the client that call made, which is
    // why its request carries kToken.
    Script authorizing, betting;
    authorizeWithToken(authorizing);
    betting.call("bet", {"g1", "{}", "n-2"});
    auto [code, level] = betting.next();
    EXPECT_EQ(code, "com.wagerin.bet.created");
    EXPECT_EQ(level["nonce"], "n-2");
    EXPECT_EQ(service().requestsTo("/1.0/games/g1/bet").at(0).query.at("access_token"), kToken);
    EXPECT_TRUE(authorizing.quiet());

    // Holds back the bet's reply, so it arrives after the context has been disposed.
    service().addFault(fault("/1.0/games", wagerin_service::Fault::Kind::None, 300ms));
    auto gone = std::make_unique<Script>();
    gone->call("bet", {"g1", "{}"});
    gone->call("userWallet");
    gone->context().dispose();
    // The requests are not cleared after the earlier bet, so that one counts too: one from betting
    // and two from gone make three.
    ASSERT_TRUE(waitFor([] { return service().requestsTo("/1.0/").size() >= 3; }, 5s));
    // Must outlast the 300 ms delay, or the check below would pass before the late reply had
    // arrived.
    platform::runMainLoopFor(600ms);  // both replies arrive and are dropped
    EXPECT_TRUE(gone->events().empty());
    EXPECT_TRUE(betting.quiet(0ms));
}

}  // namespace
}  // namespace extension_test
