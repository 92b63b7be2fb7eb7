// The bet functions, the wallet and the account.
#include <set>

#include "extension_fixture.h"

namespace extension_test {
namespace {

using Kind = wagerin_service::Fault::Kind;

// Runs the bet functions, the wallet and the account against the local service and checks the
// event each call ends in. Every test shares one script, authorized with a token in SetUp, whose
// own event is taken there, so the next event belongs to the test's first call. Rows of a table
// give the arguments, the path and the event codes of each bet, and betArgs turns a row into a
// call. Faults set on the service replace or drop its replies, and stay in force until they are
// cleared.
struct BetCase {
    std::string function;
    bool credit;
    std::string path;  // under /1.0
    std::string successCode;
    std::string failureCode;
};

// Only creditBet has a failure code of its own. The other three rows share
// com.wagerin.bet.errored, so that code alone does not tell which of them failed.
const BetCase kBets[] = {
    {"bet", false, "/games/g1/bet", "com.wagerin.bet.created", "com.wagerin.bet.errored"},
    {"creditBet", true, "/games/g1/g2/bet", "com.wagerin.credit_bet.created", "com.wagerin.credit_bet.errored"},
    {"unbackedBet", false, "/games/g1/unbacked-bet", "com.wagerin.unbacked_bet.created", "com.wagerin.bet.errored"},
    {"unbackedCreditBet", true, "/games/g1/g2/unbacked-bet", "com.wagerin.unbacked_credit_bet.created",
     "com.wagerin.bet.errored"},
};

// The order is positional: a credit bet with a nonce gives g1, g2, data, nonce, and a plain one
// g1, data, nonce. An absent nonce shortens the list instead of passing a null in its place.
std::vector<rt::Value> betArgs(const BetCase& bet, const std::string& data, const std::optional<std::string>& nonce) {
    std::vector<rt::Value> args{"g1"};
    if (bet.credit) args.emplace_back("g2");
    args.emplace_back(data);
    if (nonce) args.emplace_back(*nonce);
    return args;
}

class BetTest : public ExtensionTest {
protected:
    void SetUp() override {
        // Must come first: it points the library at the local service and drops the client, so a
        // client authorized earlier would be lost.
        ExtensionTest::SetUp();
        authorizeWithToken(script_);
    }
    // Created with the fixture object, so its context exists before SetUp makes the client.
    Script script_;
};

TEST_F(BetTest, EachBetReportsItsReplyWithAndWithoutANonce) {
    extraSecrets_.push_back("nonce-ok-51d3");  // never logged
    for (const auto& bet : kBets) {
        for (const std::optional<std::string>& nonce :
             {std::optional<std::string>(), std::optional<std::string>("nonce-ok-51d3")}) {
            SCOPED_TRACE(bet.function + (nonce ? " with nonce" : " without nonce"));
            service().clearRequests();
            EXPECT_TRUE(std::holds_alternative<std::monostate>(
                script_.call(bet.function, betArgs(bet, "{\"stake\":5,\"pick\":\"red\"}", nonce))));
            auto [code, level] = script_.next();
            EXPECT_EQ(code, bet.successCode);
            EXPECT_EQ(level["path"], "/1.0" + bet.path);
            EXPECT_EQ(level["data"], (json{{"stake", 5}, {"pick", "red"}}));
            EXPECT_EQ(level.contains("nonce"), nonce.has_value());
            if (nonce) {
                EXPECT_EQ(level["nonce"], *nonce);
            }
            // The nonce never goes to the service.
            ASSERT_EQ(service().requestsTo("/1.0" + bet.path).size(), 1u);
            EXPECT_EQ(service().requestsTo("/1.0" + bet.path)[0].body.find("nonce-ok-51d3"), std::string::npos);
        }
    }
}

TEST_F(BetTest, EachBetReportsATransferFailureUnderItsFailureCode) {
    service().addFault(fault("/1.0/games", Kind::Drop));
    extraSecrets_.push_back("nonce-lost-92ab");  // never logged
    for (const auto& bet : kBets) {
        for (const std::optional<std::string>& nonce :
             {std::optional<std::string>(), std::optional<std::string>("nonce-lost-92ab")}) {
            SCOPED_TRACE(bet.function + (nonce ? " with nonce" : " without nonce"));
            script_.call(bet.function, betArgs(bet, "{}", nonce));
            auto [code, level] = script_.next();
            EXPECT_EQ(code, bet.failureCode);
            EXPECT_TRUE(level["code"].is_number_integer());
            EXPECT_EQ(level["domain"], platform::kURLErrorDomain);
            EXPECT_TRUE(level["user_info"].is_object());
            EXPECT_EQ(level.size(), nonce ? 4u : 3u);
            if (nonce) {
                EXPECT_EQ(level["nonce"], *nonce);
            }
        }
    }
}

TEST_F(BetTest, TheCallersNonceReplacesOneInTheReply) {
    service().addFault(fault("/1.0/games", Kind::Status, 0ms, R"({"id":"b-9","nonce":"from-service"})"));
    script_.call("bet", {"g1", "{}", "mine"});
    auto [code, level] = script_.next();
    EXPECT_EQ(code, "com.wagerin.bet.created");
    // Comparing the whole object also shows that the id is kept and that no other key is added.
    EXPECT_EQ(level, (json{{"id", "b-9"}, {"nonce", "mine"}}));

    // The fault is still set, so the service sends the same body; with no nonce from the caller,
    // its own one passes through.
    script_.call("bet", {"g1", "{}"});
    std::tie(code, level) = script_.next();
    EXPECT_EQ(level["nonce"], "from-service");
}

TEST_F(BetTest, TwoBetsCarryTheirOwnNonces) {
    script_.call("bet", {"g1", "{}", "first"});
    script_.call("bet", {"g1", "{}", "second"});
    // Both bets are started before either reply is read, so the replies may come in either order.
    // A set ignores that order, and a nonce reported twice would leave one element and fail the
    // comparison.
    std::set<std::string> nonces;
    for (int i = 0; i < 2; ++i) {
        auto [code, level] = script_.next();
        EXPECT_EQ(code, "com.wagerin.bet.created");
        nonces.insert(level.value("nonce", ""));
    }
    EXPECT_EQ(nonces, (std::set<std::string>{"first", "second"}));
}

// Calls that cannot be made, and replies that are not objects, end in the
// failure event with an error of the library's own domain.
TEST_F(BetTest, CallsThatCannotBeMadeEndInTheFailureEvent) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::vector<rt::Value> args;
        long code;
        bool reachesService;
    } cases[] = {
        {"bet data that is not JSON", [] {}, {"g1", "{not json", "n-3"}, WagerinErrorInvalidRequest, false},
        {"a reply that is an array",
         [] { service().addFault(fault("/1.0/games", Kind::Status, 0ms, "[1,2,3]")); },
         {"g1", "{}", "n-3"},
         WagerinErrorInvalidReply,
         true},
        {"a game id that leaves the path", [] {}, {"../../../account/wallet", "{}", "n-3"},
         WagerinErrorInvalidRequest, false},
        {"a game id that holds a query", [] {}, {"g?x=1&y=2#frag", "{}", "n-3"}, WagerinErrorInvalidRequest, false},
        {"a game id with percent escapes", [] {}, {"%41%2e%2E%00", "{}", "n-3"}, WagerinErrorInvalidRequest, false},
        {"a client without a token", [] { wagerin_extension::wagerin->setAccessToken(std::nullopt); },
         {"g1", "{}", "n-3"}, WagerinErrorNotAuthorized, false},
        {"a token that would change the query",
         [] { wagerin_extension::wagerin->setAccessToken(kToken + "&user=other#x"); },
         {"g1", "{}", "n-3"}, WagerinErrorNotAuthorized, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        service().clearRequests();
        script_.call("bet", c.args);
        auto [code, level] = script_.next();
        EXPECT_EQ(code, "com.wagerin.bet.errored");
        EXPECT_EQ(level["domain"], WagerinErrorDomain);
        EXPECT_EQ(level["code"], c.code);
        EXPECT_FALSE(level["user_info"].value(platform::kLocalizedDescriptionKey, "").empty());
        EXPECT_EQ(level["nonce"], "n-3");
        EXPECT_TRUE(script_.quiet(100ms));
        EXPECT_EQ(service().requestsTo("/1.0/games").size(), c.reachesService ? 1u : 0u);
        service().clearFaults();
    }
}

TEST_F(BetTest, WalletAndAccountReportTheirReplies) {
    struct Case {
        std::string function, path, code, failureCode, field;
    } cases[] = {
        {"userWallet", "/1.0/account/wallet", "com.wagerin.user.wallet", "com.wagerin.user.wallet.errored", "balance"},
        {"userAccount", "/1.0/account", "com.wagerin.user.account", "com.wagerin.user.account.errored", "username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // Faults match by prefix: one on /1.0/account also covers /1.0/account/wallet. Clearing
        // here keeps the rows independent of their order.
        service().clearFaults();
        // The second list puts text where a nonce might be expected; the level must still carry
        // none.
        for (const auto& args : {std::vector<rt::Value>{}, std::vector<rt::Value>{"ignored", 3.0}}) {
            script_.call(c.function, args);
            auto [code, level] = script_.next();
            EXPECT_EQ(code, c.code);
            EXPECT_TRUE(level.contains(c.field));
            EXPECT_FALSE(level.contains("nonce"));
        }
        service().addFault(fault(c.path, Kind::Drop));
        script_.call(c.function);
        auto [code, level] = script_.next();
        EXPECT_EQ(code, c.failureCode);
        EXPECT_EQ(level.size(), 3u);
        EXPECT_EQ(level["domain"], platform::kURLErrorDomain);
    }
}

}  // namespace
}  // namespace extension_test
