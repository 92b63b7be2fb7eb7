// The batch functions.
#include <algorithm>

#include "extension_fixture.h"

namespace extension_test {
namespace {

using Kind = wagerin_service::Fault::Kind;

// The entries of the last batch the service received.
json lastBatchEntries() {
    // Gives null when no batch arrived or its body has no "requests". A null json has size 0 and
    // counts as empty, so callers that expect entries check the size before indexing.
    auto sent = service().requestsTo("/1.0/batch");
    if (sent.empty()) return nullptr;
    return json::parse(sent.back().body, nullptr, false).value("requests", json());
}

// Entries are told apart by stake: the calls use 1 to 6 in order, so the entry at index i must
// carry i + 1, which also proves that the batch keeps the order of the calls.
TEST_F(ExtensionTest, ABatchOfTheFourKindsRunsAsOneRequest) {
    Script script;
    authorizeWithToken(script);
    EXPECT_EQ(text(script.call("createBatchRequest")), "0");
    script.call("batchBet", {"0", "g1", "{\"stake\":1}", "backed"});
    script.call("batchCreditBet", {"0", "g1", "g2", "{\"stake\":2}", "credit"});
    script.call("batchUnbackedBet", {"0", "g1", "{\"stake\":3}", "unbacked"});
    script.call("batchUnbackedCreditBet", {"0", "g1", "g2", "{\"stake\":4}", "unbacked-credit"});
    script.call("batchBet", {"0", "g3", "{\"stake\":5}"});  // one argument fewer: no name
    script.call("batchCreditBet", {"0", "g3", "g4", "{\"stake\":6}"});
    // The short wait gives a premature request or event time to appear before the checks that
    // there is none.
    EXPECT_TRUE(script.quiet(100ms));
    EXPECT_TRUE(service().requestsTo("/1.0/batch").empty());  // nothing is sent before the run

    EXPECT_TRUE(std::holds_alternative<std::monostate>(script.call("runBatch", {"0"})));
    auto [code, level] = script.next();
    ASSERT_EQ(code, "com.wagerin.batch.complete");
    EXPECT_EQ(level["batch_id"], "0");
    ASSERT_TRUE(level["responses"].is_array());
    EXPECT_EQ(level["responses"].size(), 6u);

    const json entries = lastBatchEntries();
    ASSERT_EQ(entries.size(), 6u);
    // A null name means that the entry must have no "name" key at all, not an empty one. The URLs
    // are matched as substrings, and no expected path is contained in another kind's path for the
    // same games, so a mixed-up kind is noticed.
    const std::pair<const char*, const char*> expected[] = {
        {"backed", "/games/g1/bet"},          {"credit", "/games/g1/g2/bet"},
        {"unbacked", "/games/g1/unbacked-bet"}, {"unbacked-credit", "/games/g1/g2/unbacked-bet"},
        {nullptr, "/games/g3/bet"},           {nullptr, "/games/g3/g4/bet"}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(entries[i].value("url", "").find(expected[i].second), std::string::npos) << entries[i].dump();
        if (expected[i].first) EXPECT_EQ(entries[i].value("name", ""), expected[i].first);
        else EXPECT_FALSE(entries[i].contains("name"));
        EXPECT_EQ(entries[i]["body"]["stake"], static_cast<int>(i) + 1);
    }
    EXPECT_EQ(service().requestsTo("/1.0/batch")[0].query.at("access_token"), kToken);
}

// The id is "0" both times, so the second create replaces the first batch. Only the g2 bet is
// sent; the g1 bet goes with the batch that held it.
TEST_F(ExtensionTest, EachCreateLeavesAFreshBatchUnderZero) {
    Script script;
    authorizeWithToken(script);
    script.call("createBatchRequest");
    script.call("batchBet", {"0", "g1", "{}"});
    EXPECT_EQ(text(script.call("createBatchRequest")), "0");
    script.call("batchBet", {"0", "g2", "{}"});
    script.call("runBatch", {"0"});
    EXPECT_EQ(script.next().first, "com.wagerin.batch.complete");
    ASSERT_EQ(lastBatchEntries().size(), 1u);
    EXPECT_NE(lastBatchEntries()[0]["url"].get<std::string>().find("g2"), std::string::npos);
}

TEST_F(ExtensionTest, ABatchRunsAgainWithAllItsEntries) {
    Script script;
    authorizeWithToken(script);
    script.call("createBatchRequest");
    script.call("batchBet", {"0", "g1", "{}", "one"});
    // Both runs are started before either result is read. The events carry the same id, so the
    // loop need not know which run finished first.
    script.call("runBatch", {"0"});
    script.call("runBatch", {"0"});
    for (int i = 0; i < 2; ++i) {
        auto [code, level] = script.next();
        EXPECT_EQ(code, "com.wagerin.batch.complete");
        EXPECT_EQ(level["batch_id"], "0");
    }
    auto sent = service().requestsTo("/1.0/batch");
    ASSERT_EQ(sent.size(), 2u);
    // Equal bodies show that a run does not use up or alter the entries.
    EXPECT_EQ(sent[0].body, sent[1].body);
}

TEST_F(ExtensionTest, TheBatchIdReplacesOneInTheReply) {
    service().addFault(fault("/1.0/batch", Kind::Status, 0ms, R"({"batch_id":"from-service","responses":[]})"));
    Script script;
    authorizeWithToken(script);
    script.call("createBatchRequest");
    script.call("runBatch", {"0"});
    auto [code, level] = script.next();
    EXPECT_EQ(code, "com.wagerin.batch.complete");
    EXPECT_EQ(level, (json{{"batch_id", "0"}, {"responses", json::array()}}));
}

TEST_F(ExtensionTest, AnUnknownBatchIdChangesNothing) {
    Script script;
    authorizeWithToken(script);
    // Covers three ways to miss: an id before any batch exists, an id other than the existing "0",
    // and no id at all. None may raise an event or send a request.
    script.call("runBatch", {"0"});  // no batch made yet
    script.call("createBatchRequest");
    for (const char* function : {"batchBet", "batchUnbackedBet"}) script.call(function, {"1", "g1", "{}"});
    for (const char* function : {"batchCreditBet", "batchUnbackedCreditBet"})
        script.call(function, {"1", "g1", "g2", "{}"});
    script.call("runBatch", {"1"});
    script.call("runBatch", {});
    EXPECT_TRUE(script.quiet());
    EXPECT_TRUE(service().requestsTo("/1.0/batch").empty());

    // Running the real batch shows that the four bets addressed to "1" did not land in "0". It
    // also shows that a batch without entries still completes.
    script.call("runBatch", {"0"});
    EXPECT_EQ(script.next().first, "com.wagerin.batch.complete");
    EXPECT_TRUE(lastBatchEntries().empty());
}

// The client is bound when the batch is created, not when it runs: the first batch goes out with
// kToken although kOtherToken's client is current by then.
TEST_F(ExtensionTest, ABatchKeepsTheClientItWasMadeWith) {
    Script script;
    authorizeWithToken(script, kToken);
    script.call("createBatchRequest");
    authorizeWithToken(script, kOtherToken);
    script.call("runBatch", {"0"});
    // Waiting for this completion before the next run fixes the order of the recorded requests, on
    // which the sent[0] and sent[1] checks rely.
    EXPECT_EQ(script.next().first, "com.wagerin.batch.complete");
    script.call("createBatchRequest");
    script.call("runBatch", {"0"});
    EXPECT_EQ(script.next().first, "com.wagerin.batch.complete");

    auto sent = service().requestsTo("/1.0/batch");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].query.at("access_token"), kToken);
    EXPECT_EQ(sent[1].query.at("access_token"), kOtherToken);
}

// Creating and filling the batch raises no error in any of the cases; the failure is reported
// once, by the run. Its event is named "user.batch.errored", unlike the success event
// "batch.complete".
TEST_F(ExtensionTest, BatchFailuresCarryTheBatchId) {
    struct Case {
        std::string name;
        std::function<void(Script&)> prepare;
        std::optional<std::string> domain;  // absent: the transfer error's
    } cases[] = {
        {"a transfer failure",
         [this](Script& s) {
             authorizeWithToken(s);
             service().addFault(fault("/1.0/batch", Kind::Drop));
         },
         platform::kURLErrorDomain},
        {"a batch made before any authorize", [](Script&) {}, WagerinErrorDomain},
        {"a client without a token",
         [this](Script& s) {
             authorizeWithToken(s);
             // Removes the token from the existing client, so this case differs from the previous
             // one, where no authorize ran at all.
             wagerin_extension::wagerin->setAccessToken(std::nullopt);
         },
         WagerinErrorDomain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetApp();
        Script script;
        // Runs before the batch is created, because a batch keeps the client that is current at
        // its creation.
        c.prepare(script);
        script.call("createBatchRequest");
        script.call("batchBet", {"0", "g1", "{}"});
        script.call("runBatch", {"0"});
        auto [code, level] = script.next();
        EXPECT_EQ(code, "com.wagerin.user.batch.errored");
        EXPECT_EQ(level["batch_id"], "0");
        EXPECT_EQ(level["domain"], *c.domain);
        EXPECT_TRUE(level["code"].is_number_integer());
        EXPECT_TRUE(level["user_info"].is_object());
        // With the four fields checked above, a size of 4 means that the event carries nothing
        // else.
        EXPECT_EQ(level.size(), 4u);
        EXPECT_TRUE(script.quiet(100ms));
    }
}

TEST_F(ExtensionTest, BetDataThatIsNotJSONAddsNoEntry) {
    Script script;
    authorizeWithToken(script);
    script.call("createBatchRequest");
    // Both texts break off before their JSON is complete, one as an object and one as an array.
    // The batch stays usable afterwards: of three calls only "good" leaves an entry.
    script.call("batchBet", {"0", "g1", "{broken"});
    script.call("batchCreditBet", {"0", "g1", "g2", "[1,"});
    script.call("batchBet", {"0", "g1", "{}", "good"});
    EXPECT_TRUE(log_.contains("no request added to batch 0"));
    script.call("runBatch", {"0"});
    EXPECT_EQ(script.next().first, "com.wagerin.batch.complete");
    ASSERT_EQ(lastBatchEntries().size(), 1u);
    EXPECT_EQ(lastBatchEntries()[0]["name"], "good");
}

TEST_F(ExtensionTest, GameIDsThatAreNotPathSegmentsAddNoEntry) {
    Script script;
    authorizeWithToken(script);
    script.call("createBatchRequest");
    script.call("batchBet", {"0", "../../../account/wallet", "{}"});
    script.call("batchCreditBet", {"0", "g1", "g2?x=1", "{}"});
    script.call("batchUnbackedBet", {"0", "..", "{}"});
    script.call("batchUnbackedCreditBet", {"0", "%2e%2e", "g2", "{}"});
    const auto lines = log_.lines();
    for (const char* function : {"batchBet", "batchCreditBet", "batchUnbackedBet", "batchUnbackedCreditBet"}) {
        const std::string line = std::string("ANE: ") + function +
                                 ": a game id is not a valid URL path segment, no request added to batch 0";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << function;
    }
    script.call("batchCreditBet", {"0", "g1", "g2", "{}", "good"});
    script.call("runBatch", {"0"});
    EXPECT_EQ(script.next().first, "com.wagerin.batch.complete");
    ASSERT_EQ(lastBatchEntries().size(), 1u);
    EXPECT_EQ(lastBatchEntries()[0]["url"], "/games/g1/g2/bet");
}

}  // namespace
}  // namespace extension_test
