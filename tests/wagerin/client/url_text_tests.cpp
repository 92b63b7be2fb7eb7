// What the client lets into its URLs, against the local service: game ids
// that stand unchanged as path segments, access tokens that are b64tokens;
// anything else is refused before a request exists.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "service_fixture.h"
#include "wagerin/WagerinBatchRequest.h"

using namespace wagerin_test;

namespace {

using nlohmann::json;

// Ids that go into the path unchanged.
const std::vector<std::string> kPlainIDs = {
    "g1", "Game-2_x.y~z", "!$&'()*+,;=", ":@", "...", ".hidden", "a..b", "+",
};

// Ids that would change what the URL says, or that no path holds unchanged.
const std::vector<std::string> kRefusedIDs = {
    "../../../account/wallet",
    "..",
    ".",
    "a/b",
    "g?x=1&y=2#frag",
    "g#frag",
    "%41%2e%2E%00",
    "a%2Fb",
    "game with spaces",
    "tab\tid",
    "line\nbreak",
    std::string("nul\0id", 6),
    "\x7f",
    "caf\xc3\xa9",
    "a\"b",
    "<a>",
    "a\\b",
    "a[0]",
    "{a}",
    "a|b",
    "a^b",
    "a`b",
};

// Tokens that go into the query unchanged.
const std::vector<std::string> kB64Tokens = {"T1", "a-._~+/Z", "tok=", "YWJj==", "/", "+=="};

// Tokens that are taken for none.
const std::vector<std::string> kRefusedTokens = {
    "",   "=",    "==",     "a=b",     "t&x=1", "t#frag", "t%41", "t?x", "t k",
    "t,k", "t;k", "t:k", "t@k", "t\nk", std::string("t\0k", 3), "caf\xc3\xa9", "t!", "t*k",
};

// What one client call did, written by its two callbacks and read by the test afterwards. Counts
// are kept rather than flags, so a callback that came twice shows up as 2.
struct Outcome {
    int completions = 0;
    int failures = 0;
    // Set when a callback ran on a thread other than the main one.
    bool offMain = false;
    // Set when a callback ran before the client call had returned, that is, directly rather than
    // posted to the main loop.
    bool duringCall = false;
    std::optional<json> reply;
    std::optional<platform::Error> error;
};

// Sends client calls through one checked path: call() records the outcome, expectRefused() judges
// a refusal made inside the client, and expectNothingSent() proves from the service's side that no
// request left.
class URLTextTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Must follow the base SetUp, which starts the service on first use. The bets' replies
        // carry "user-1" as their user_id because of this entry.
        service().addAccessToken("T1", "user-1");
    }

    // Makes the call, then waits for its one callback and a little longer
    // for a second one that must not come.
    std::shared_ptr<Outcome> call(const std::function<void(WagerinCompletionHandler, WagerinFailureHandler)>& make) {
        // Both handlers hold the record by value, so it lives as long as the client keeps either
        // of them, whichever one it calls.
        auto out = std::make_shared<Outcome>();
        bool inside = true;
        make(
            [out, &inside](std::optional<json> reply) {
                // Or-ing keeps a bad result: a second callback on the right thread cannot wipe out
                // a first one on the wrong thread.
                out->offMain |= !platform::isMainThread();
                out->duringCall |= inside;
                out->reply = std::move(reply);
                ++out->completions;
            },
            [out, &inside](std::shared_ptr<const platform::HTTPURLResponse>, std::optional<std::string>,
                           const platform::Error& error) {
                out->offMain |= !platform::isMainThread();
                out->duringCall |= inside;
                out->error = error;
                ++out->failures;
            });
        // Cleared before the main loop is spun, so a callback that was posted sees false, while
        // one called from within make() saw true.
        inside = false;
        // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions
        // returning void and this one returns the record. On a timeout the sum below is 0 and
        // fails too.
        EXPECT_TRUE(waitFor([&] { return out->completions + out->failures > 0; }));
        platform::runMainLoopFor(20ms);
        // The sum catches a call that reports both ways: one completion and one failure make 2.
        EXPECT_EQ(out->completions + out->failures, 1);
        EXPECT_FALSE(out->offMain);
        EXPECT_FALSE(out->duringCall);
        return out;
    }

    // Checks that the call failed with the library's own domain and the given code, not with an
    // error from the transport or an answer of the service. The ASSERT guards the dereferences
    // after it, but leaves just this helper: the calling test goes on.
    void expectRefused(const Outcome& out, WagerinErrorCode code) {
        EXPECT_EQ(out.completions, 0);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->domain, WagerinErrorDomain);
        EXPECT_EQ(out.error->code, code);
    }

    // The API requests the service saw (the client's page loads aside).
    static std::vector<wagerin_service::RecordedRequest> apiRequests() { return service().requestsTo("/1.0/"); }

    // Nothing reached the service: a request sent now is the first it sees.
    void expectNothingSent(Wagerin& client) {
        // Absence is shown without waiting for it. A wallet request is sent as a marker and must
        // be alone in the service's list; one request that slipped out earlier would make the
        // count 2. The client therefore needs a usable token here, and the list must not have been
        // filled by requests the test meant to send.
        auto wallet = call([&](auto ok, auto fail) { client.userWalletOnComplete(ok, fail); });
        const auto requests = apiRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/1.0/account/wallet");
    }
};

// The four bets, with the id under test in each place an id goes.
struct BetCall {
    const char* name;
    // The id is optional so that the same table also serves the test that passes no id at all.
    std::function<void(Wagerin&, const std::optional<std::string>&, WagerinCompletionHandler, WagerinFailureHandler)>
        send;
    std::function<std::string(const std::string&)> path;  // as sent, for an id
};

// Credit bets take two ids, so they appear twice, with the other id fixed at "c2" or "g2"; a
// failure's trace then names the place that went wrong. For the id "a..b" in the last place of a
// credit bet the expected path is "/1.0/games/g2/a..b/bet".
std::vector<BetCall> betCalls() {
    // Captured by copy in the lambdas, which outlive this function inside the returned vector.
    const json data = {{"stake", 1}};
    return {
        {"bet", [data](Wagerin& c, auto id, auto ok, auto fail) { c.betForGame(id, data, ok, fail); },
         [](const std::string& id) { return "/1.0/games/" + id + "/bet"; }},
        {"unbacked bet", [data](Wagerin& c, auto id, auto ok, auto fail) { c.unbackedBetForGame(id, data, ok, fail); },
         [](const std::string& id) { return "/1.0/games/" + id + "/unbacked-bet"; }},
        {"credit bet, game id",
         [data](Wagerin& c, auto id, auto ok, auto fail) { c.creditBetForGame(id, "c2", data, ok, fail); },
         [](const std::string& id) { return "/1.0/games/" + id + "/c2/bet"; }},
        {"credit bet, credit game id",
         [data](Wagerin& c, auto id, auto ok, auto fail) { c.creditBetForGame("g2", id, data, ok, fail); },
         [](const std::string& id) { return "/1.0/games/g2/" + id + "/bet"; }},
        {"unbacked credit bet, game id",
         [data](Wagerin& c, auto id, auto ok, auto fail) { c.unbackedCreditBetForGame(id, "c2", data, ok, fail); },
         [](const std::string& id) { return "/1.0/games/" + id + "/c2/unbacked-bet"; }},
        {"unbacked credit bet, credit game id",
         [data](Wagerin& c, auto id, auto ok, auto fail) { c.unbackedCreditBetForGame("g2", id, data, ok, fail); },
         [](const std::string& id) { return "/1.0/games/g2/" + id + "/unbacked-bet"; }},
    };
}

TEST_F(URLTextTest, PlainIDsGoIntoEachBetsPathUnchanged) {
    auto client = makeClient("T1");
    for (const auto& bet : betCalls()) {
        for (const auto& id : kPlainIDs) {
            SCOPED_TRACE(std::string(bet.name) + ": " + id);
            // Empties the service's list for this round, so that the count of 1 below speaks of
            // this bet alone.
            service().clearRequests();
            auto out = call([&](auto ok, auto fail) { bet.send(*client, id, ok, fail); });
            ASSERT_EQ(out->completions, 1);
            ASSERT_TRUE(out->reply && out->reply->is_object());
            // The path is compared twice: as the service reports it in its reply, and further down
            // as it was recorded on arrival.
            EXPECT_EQ(out->reply->value("path", ""), bet.path(id));
            EXPECT_EQ(out->reply->value("user_id", ""), "user-1");
            const auto requests = apiRequests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].path, bet.path(id));
            // The whole query is compared, so an id with "&", "=" or "+" in it is shown to have
            // left nothing there.
            EXPECT_EQ(requests[0].rawQuery, "access_token=T1");
        }
    }
}

TEST_F(URLTextTest, AnAbsentIDStaysEmptyInThePath) {
    auto client = makeClient("T1");
    for (const auto& bet : betCalls()) {
        SCOPED_TRACE(bet.name);
        service().clearRequests();
        auto out = call([&](auto ok, auto fail) { bet.send(*client, std::nullopt, ok, fail); });
        EXPECT_EQ(out->completions, 1);  // the service's answer, whatever it says
        const auto requests = apiRequests();
        ASSERT_EQ(requests.size(), 1u);
        // An empty id leaves two slashes side by side: "/1.0/games//bet" for the plain bet,
        // "/1.0/games/g2//bet" for an absent credit game id. The segment is neither dropped nor
        // refused.
        EXPECT_EQ(requests[0].path, bet.path(""));
    }
}

// The service's list is not cleared between rounds, so the one check at the end covers the
// refusals of the whole table.
TEST_F(URLTextTest, OtherIDsAreRefusedInEveryBetAndNothingIsSent) {
    auto client = makeClient("T1");
    for (const auto& bet : betCalls()) {
        for (const auto& id : kRefusedIDs) {
            SCOPED_TRACE(std::string(bet.name) + ": " + id);
            auto out = call([&](auto ok, auto fail) { bet.send(*client, id, ok, fail); });
            expectRefused(*out, WagerinErrorInvalidRequest);
        }
    }
    // Without a failure callback a refusal calls nothing.
    client->betForGame("../x", json::object(), [](auto) { ADD_FAILURE() << "completion"; }, nullptr);
    // This also spins the main loop, which gives a completion wrongly posted by the call above its
    // chance to run and fail the test.
    expectNothingSent(*client);
}

TEST_F(URLTextTest, B64TokensGoIntoTheQueryUnchanged) {
    auto client = makeClient("T1");
    for (const auto& token : kB64Tokens) {
        SCOPED_TRACE(token);
        service().clearRequests();
        client->setAccessToken(token);
        // Tests the URL building alone; nothing is sent to this host.
        EXPECT_EQ(client->getAPIWithURL("https://h.example/1.0/account")->absoluteString(),
                  "https://h.example/1.0/account?access_token=" + token);
        auto out = call([&](auto ok, auto fail) { client->userAccountOnComplete(ok, fail); });
        EXPECT_EQ(out->completions, 1);  // the service does not know the token: its 401 answer
        const auto requests = apiRequests();
        ASSERT_EQ(requests.size(), 1u);
        // The "=" padding stays as it is: "tok=" arrives as "access_token=tok=", not with "%3D".
        EXPECT_EQ(requests[0].rawQuery, "access_token=" + token);
    }
}

TEST_F(URLTextTest, OtherTokensAreTakenForNoneAndNothingIsSent) {
    auto client = makeClient("T1");
    for (const auto& token : kRefusedTokens) {
        SCOPED_TRACE(token);
        client->setAccessToken(token);
        // No URL comes back at all, rather than one without a token.
        EXPECT_FALSE(client->getAPIWithURL("https://h.example/1.0/account"));
        EXPECT_FALSE(WagerinBatchRequest::wagerinBatchURL(token));
        // A backed and a credit bet: the credit bets take their own road.
        for (const auto& bet : {betCalls()[0], betCalls()[2]}) {
            SCOPED_TRACE(bet.name);
            // "g1" is an id the client accepts, so the token is the one thing left to refuse, and
            // the code is NotAuthorized instead of InvalidRequest.
            auto out = call([&](auto ok, auto fail) { bet.send(*client, "g1", ok, fail); });
            expectRefused(*out, WagerinErrorNotAuthorized);
        }
        auto account = call([&](auto ok, auto fail) { client->userAccountOnComplete(ok, fail); });
        expectRefused(*account, WagerinErrorNotAuthorized);
        auto batch = WagerinBatchRequest::initWithWagerin(client);
        // Gives the batch an entry, so the run below is not that of an empty batch.
        batch->getUserWalletWithName(std::nullopt);
        auto run = call([&](auto ok, auto fail) { batch->runBatchOnComplete(ok, fail); });
        expectRefused(*run, WagerinErrorNotAuthorized);
    }
    // The marker request needs a token the client accepts; with the last refused one still set, it
    // would not be sent and the count would be 0.
    client->setAccessToken("T1");
    expectNothingSent(*client);
}

// The batch adders, with the id under test in each place an id goes.
struct BatchAdd {
    const char* name;
    // Gives back the new entry, or an empty reference when the id is refused.
    std::function<WagerinBatchEntryRef(WagerinBatchRequest&, const std::string&)> add;
    // Entry urls are relative to the API's version, so they lack the "/1.0" that BetCall's paths
    // begin with.
    std::function<std::string(const std::string&)> url;
};

TEST_F(URLTextTest, BatchEntriesTakePlainIDsAndAddNothingForOthers) {
    const auto data = std::make_shared<json>(json{{"stake", 2}});
    const std::vector<BatchAdd> adders = {
        {"bet", [&](auto& b, const auto& id) { return b.betForGame(id, data, "n"); },
         [](const std::string& id) { return "/games/" + id + "/bet"; }},
        {"unbacked bet", [&](auto& b, const auto& id) { return b.unbackedBetForGame(id, data, "n"); },
         [](const std::string& id) { return "/games/" + id + "/unbacked-bet"; }},
        {"credit bet, game id", [&](auto& b, const auto& id) { return b.creditBetForGame(id, "c2", data, "n"); },
         [](const std::string& id) { return "/games/" + id + "/c2/bet"; }},
        {"credit bet, credit game id",
         [&](auto& b, const auto& id) { return b.creditBetForGame("g2", id, data, "n"); },
         [](const std::string& id) { return "/games/g2/" + id + "/bet"; }},
        {"unbacked credit bet, game id",
         [&](auto& b, const auto& id) { return b.unbackedCreditBetForGame(id, "c2", data, "n"); },
         [](const std::string& id) { return "/games/" + id + "/c2/unbacked-bet"; }},
        {"unbacked credit bet, credit game id",
         [&](auto& b, const auto& id) { return b.unbackedCreditBetForGame("g2", id, data, "n"); },
         [](const std::string& id) { return "/games/g2/" + id + "/unbacked-bet"; }},
    };
    // The fixture's SetUp does not set this one. It takes the bare base, without "/1.0", and has
    // to be in place before the batch runs.
    WagerinBatchURL = service().httpsBase();
    auto client = makeClient("T1");
    auto batch = WagerinBatchRequest::initWithWagerin(client);
    // The urls in the order they were added. It serves as the expected count during the loop and
    // as the expected content and order after the run.
    std::vector<std::string> expected;
    for (const auto& adder : adders) {
        for (const auto& id : kRefusedIDs) {
            SCOPED_TRACE(std::string(adder.name) + ": " + id);
            EXPECT_FALSE(adder.add(*batch, id));
            // A refused id must leave the batch as it was: the size stays 0 through the first
            // adder's refused ids, and 8 through the second's, after the first has added its eight
            // plain ones.
            EXPECT_EQ(batch->requests().size(), expected.size());
        }
        for (const auto& id : kPlainIDs) {
            SCOPED_TRACE(std::string(adder.name) + ": " + id);
            const auto entry = adder.add(*batch, id);
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->json().value("url", ""), adder.url(id));
            expected.push_back(adder.url(id));
        }
    }
    // Six adders times eight plain ids make 48. The entries share the name "n", so this also shows
    // that a repeated name does not replace an earlier entry.
    ASSERT_EQ(batch->requests().size(), expected.size());

    service().clearRequests();
    auto out = call([&](auto ok, auto fail) { batch->runBatchOnComplete(ok, fail); });
    ASSERT_EQ(out->completions, 1);
    const auto sent = service().requestsTo("/1.0/batch");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rawQuery, "access_token=T1");
    const json body = json::parse(sent[0].body);
    std::vector<std::string> urls;
    for (const auto& entry : body["requests"]) urls.push_back(entry["url"]);
    // Comparing whole vectors checks the order as well, which the matching of responses by index
    // below relies on.
    EXPECT_EQ(urls, expected);
    // The service ran each entry as the bet its url names.
    ASSERT_TRUE(out->reply && out->reply->contains("responses"));
    const auto& responses = (*out->reply)["responses"];
    // Fatal, because the loop indexes the responses up to the expected count.
    ASSERT_EQ(responses.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        // Inside a batch the service reports the path without "/1.0", so it equals the entry's url
        // as it stands.
        EXPECT_EQ(responses[i]["body"].value("path", ""), expected[i]);
    }
}

}  // namespace
