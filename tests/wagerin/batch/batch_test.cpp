// Batches against the local service: the wire form, references to the
// caller's data, reply decoding and the failure routes.
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/exception.h"
#include "platform/core/main_loop.h"
#include "platform/net/url_loader.h"
#include "platform/store/pasteboard.h"
#include "service/service.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinBatchRequest.h"
#include "wagerin/WagerinProfile.h"
#include "wagerin/WagerinSettings.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = wagerin_service::Fault::Kind;

constexpr const char* kToken = "tok-batch";

// Each call makes a separate shared value. A test that keeps the returned pointer can change the
// value after handing it to a batch, which is how the tests on later changes work.
WagerinJSONRef ref(json value) { return std::make_shared<json>(std::move(value)); }

// With the default times of -1 a test that adds faults in a loop calls clearFaults before each
// one, so that an earlier fault cannot answer in place of the new one. Passing 1 is for a single
// scripted reply.
wagerin_service::Fault fault(const std::string& prefix, wagerin_service::Fault::Kind kind, std::string body = "",
                             int status = 200, int times = -1) {
    wagerin_service::Fault f;
    f.pathPrefix = prefix;
    f.kind = kind;
    f.body = std::move(body);
    f.status = status;
    f.times = times;
    return f;
}

std::string makeTempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    // The unique name keeps the certificate directory and the per-test data directories apart.
    std::string pattern = (std::filesystem::temp_directory_path() / "wagerin-batch-XXXXXX").string();
    return mkdtemp(pattern.data());
}

// What one run delivered.
struct Outcome {
    // The two counters tell which callback ran. The optional fields cannot, because a completion
    // may also arrive with an absent reply.
    int completions = 0;
    int failures = 0;
    // Set with |= in both callbacks, so one call off the main thread stays visible even if a later
    // call is on it.
    bool offMain = false;
    std::optional<json> reply;
    std::shared_ptr<const platform::HTTPURLResponse> response;
    std::optional<std::string> body;
    platform::Error error;
};

// Fixture for tests that share one running service. Everything a test can change, namely the
// faults, the recorded requests, the global batch URL and the pasteboard directory, is reset
// around each test, so tests do not depend on their order.
class BatchTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        certDir_ = makeTempDir();
        service_ = new wagerin_service::Service(wagerin_service::Options{.certDirectory = certDir_});
        service_->start();
        service_->addAccessToken(kToken, "user-7");
        // The service presents a certificate from its own authority, so the loader must be told of
        // that authority before the first https request. The call needs the running service's CA
        // file and therefore comes after the start.
        platform::URLConnection::addTrustedCAFile(service_->caFile());
    }
    static void TearDownTestSuite() {
        // The service goes first because it was set up with the certificate directory that is
        // removed below.
        delete service_;
        service_ = nullptr;
        std::filesystem::remove_all(certDir_);
    }

    void SetUp() override {
        dataDir_ = makeTempDir();
        // Must precede Wagerin::init, which picks up a profile from stored pasteboards. With a
        // fresh directory, persistent pasteboards written by one test are not found by the next.
        platform::Pasteboard::setDataDirectory(dataDir_);
        // WagerinBatchURL is a global. The old value is kept so that TearDown can restore it, also
        // after a test that points it elsewhere.
        savedBatchURL_ = WagerinBatchURL;
        WagerinBatchURL = service_->httpsBase();
        // The service outlives the single test, so faults and recorded requests left by the
        // previous one would upset the request counts checked here.
        service_->clearFaults();
        service_->clearRequests();
        client_ = Wagerin::init();
        client_->setAccessToken(kToken);
        batch_ = WagerinBatchRequest::initWithWagerin(client_);
    }
    void TearDown() override {
        WagerinBatchURL = savedBatchURL_;
        std::filesystem::remove_all(dataDir_);
    }

    // Runs the batch and waits for its one callback, then a moment longer
    // for a second one that must not come.
    std::shared_ptr<Outcome> run(const std::shared_ptr<WagerinBatchRequest>& batch, bool withCompletion = true) {
        // Both callbacks hold a share of the outcome, so a late call still writes to live memory
        // even when the test has already let go of its own pointer.
        auto outcome = std::make_shared<Outcome>();
        // Stays an empty function when withCompletion is false, which is how a test runs a batch
        // without a completion callback.
        WagerinCompletionHandler onComplete;
        if (withCompletion) {
            onComplete = [outcome](std::optional<json> reply) {
                outcome->offMain |= !platform::isMainThread();
                ++outcome->completions;
                outcome->reply = std::move(reply);
            };
        }
        batch->runBatchOnComplete(onComplete, [outcome](std::shared_ptr<const platform::HTTPURLResponse> response,
                                                        std::optional<std::string> body, const platform::Error& error) {
            outcome->offMain |= !platform::isMainThread();
            ++outcome->failures;
            outcome->response = std::move(response);
            outcome->body = std::move(body);
            outcome->error = error;
        });
        return outcome;
    }
    void wait(const Outcome& outcome) {
        // The callbacks need the main loop to run, so this turns the loop instead of blocking. It
        // ends at the first callback of either kind, or fails after ten seconds.
        EXPECT_TRUE(platform::runMainLoopUntil([&] { return outcome.completions + outcome.failures > 0; }, 10s));
        platform::runMainLoopFor(50ms);
        // The sum must be exactly one: 0 means nothing was delivered, 2 means a second callback,
        // for example a completion followed by a failure.
        EXPECT_EQ(outcome.completions + outcome.failures, 1);
        EXPECT_FALSE(outcome.offMain);
    }
    std::shared_ptr<Outcome> runAndWait(const std::shared_ptr<WagerinBatchRequest>& batch) {
        auto outcome = run(batch);
        wait(*outcome);
        return outcome;
    }

    std::vector<json> sentBodies() const {
        std::vector<json> bodies;
        // One element per POST, so bodies[1] is what the second run sent. A body that is not JSON
        // throws here and fails the test.
        for (const auto& r : service_->requestsTo("/1.0/batch")) bodies.push_back(json::parse(r.body));
        return bodies;
    }

    static inline wagerin_service::Service* service_ = nullptr;
    static inline std::string certDir_;
    std::string dataDir_, savedBatchURL_;
    std::shared_ptr<Wagerin> client_;
    std::shared_ptr<WagerinBatchRequest> batch_;
};

TEST_F(BatchTest, SendsEachAddedEntryInOrderInOnePost) {
    const json bet = {{"amount", 5}, {"side", "home"}};
    // Pairs a call that adds one entry with the JSON expected for it on the wire. The expected
    // forms show that an absent name and a null body leave their keys out altogether rather than
    // sending null.
    struct Step {
        std::function<WagerinBatchEntryRef(WagerinBatchRequest&)> add;
        json expected;
    };
    const std::vector<Step> steps = {
        {[&](auto& b) { return b.betForGame("g1", ref(bet), "first"); },
         {{"url", "/games/g1/bet"}, {"method", "POST"}, {"name", "first"}, {"body", bet}}},
        {[&](auto& b) { return b.unbackedBetForGame("g2", ref(bet), std::nullopt); },
         {{"url", "/games/g2/unbacked-bet"}, {"method", "POST"}, {"body", bet}}},
        {[&](auto& b) { return b.creditBetForGame("g1", "g2", ref(bet), "credit"); },
         {{"url", "/games/g1/g2/bet"}, {"method", "POST"}, {"name", "credit"}, {"body", bet}}},
        {[&](auto& b) { return b.unbackedCreditBetForGame("g1", "g2", nullptr, std::nullopt); },
         {{"url", "/games/g1/g2/unbacked-bet"}, {"method", "POST"}}},
        {[&](auto& b) { return b.getUserWalletWithName("wallet"); },
         {{"url", "/account/wallet"}, {"method", "GET"}, {"name", "wallet"}}},
        {[&](auto& b) { return b.getUserAccountWithName(std::nullopt); }, {{"url", "/account"}, {"method", "GET"}}},
        {[&](auto& b) {
             // createRequestWithPath only builds the entry; addRequest is what puts it in the
             // batch. The bet, wallet and account helpers do both in one call.
             auto entry = b.createRequestWithPath("/account", "GET", "dep", ref({"first", "wallet"}), nullptr);
             b.addRequest(entry);
             return entry;
         },
         {{"url", "/account"}, {"method", "GET"}, {"name", "dep"}, {"depends_on", {"first", "wallet"}}}},
        {[&](auto& b) {
             // An empty dependency list is treated like none: the expected entry has no depends_on
             // key.
             auto entry = b.createRequestWithPath("/account", "GET", std::nullopt, ref(json::array()), nullptr);
             b.addRequest(entry);
             return entry;
         },
         {{"url", "/account"}, {"method", "GET"}}},
    };
    json expected = json::array();
    for (const auto& step : steps) {
        const auto entry = step.add(*batch_);
        // Has to stop the test, since back() on an empty list is undefined.
        ASSERT_FALSE(batch_->requests().empty());
        EXPECT_EQ(batch_->requests().back(), entry);  // the returned entry is the one added
        expected.push_back(step.expected);
    }
    EXPECT_EQ(batch_->requests().size(), steps.size());

    const auto outcome = runAndWait(batch_);
    EXPECT_EQ(outcome->completions, 1);
    const auto requests = service_->requestsTo("/1.0/batch");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].rawQuery, std::string("access_token=") + kToken);
    EXPECT_EQ(json::parse(requests[0].body), json({{"requests", expected}}));
    // The batch sets one header, Content-Type; the rest are the loading's own.
    std::vector<std::string> contentTypes;
    for (const auto& [name, value] : requests[0].headers) {
        // HTTP header names are case-insensitive, so the comparison ignores case.
        if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            contentTypes.push_back(value);
            continue;
        }
        bool transport = false;
        for (const char* own : {"Host", "Accept", "Accept-Encoding", "Content-Length", "Cookie", "Connection"})
            transport |= strcasecmp(name.c_str(), own) == 0;
        EXPECT_TRUE(transport) << name;
    }
    // Comparing the whole list also catches a header sent twice, which a check for mere presence
    // would miss.
    EXPECT_EQ(contentTypes, std::vector<std::string>{"application/json"});
}

TEST_F(BatchTest, AnEmptyBatchSendsAnEmptyListAndTheTokenGoesUnchanged) {
    // The token contains characters that URL escaping could alter, such as the slash, plus and
    // equals signs. The query must carry them exactly as given.
    client_->setAccessToken("a/b+c.~_-==");
    runAndWait(batch_);
    const auto requests = service_->requestsTo("/1.0/batch");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rawQuery, "access_token=a/b+c.~_-==");
    EXPECT_EQ(json::parse(requests[0].body), json({{"requests", json::array()}}));
    EXPECT_EQ(WagerinBatchRequest::wagerinBatchURL("t")->absoluteString(), WagerinBatchURL + "/1.0/batch?access_token=t");
    // Without a token there is no URL at all, rather than one with an empty access_token.
    EXPECT_FALSE(WagerinBatchRequest::wagerinBatchURL(std::nullopt));
}

TEST_F(BatchTest, ChangesToTheCallersValuesBeforeARunAreSent) {
    auto data = ref({{"amount", 1}});
    auto deps = ref({"a"});
    auto entry = batch_->betForGame("g", data, "bet");
    auto custom = batch_->createRequestWithPath("/account", "GET", std::nullopt, deps, nullptr);
    batch_->addRequest(custom);

    (*data)["amount"] = 2;
    deps->push_back("b");
    (*entry)["depends_on"] = {"x"};
    runAndWait(batch_);

    (*data)["amount"] = 3;  // after the run: only the next run sees it
    // A run does not empty the batch, so this becomes the third entry beside the two already sent.
    // The three bodies therefore hold 2, 3 and 3 entries.
    batch_->getUserWalletWithName(std::nullopt);
    runAndWait(batch_);
    runAndWait(batch_);

    const auto bodies = sentBodies();
    ASSERT_EQ(bodies.size(), 3u);
    // The amount goes 1, 2, 3 while the runs happen at 2 and 3. The first body must show 2:
    // neither the value at the time of adding nor the one set after the run.
    const json first = bodies[0]["requests"];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["body"], json({{"amount", 2}}));
    // The entry was created without dependencies; assigning through the returned entry adds the
    // key.
    EXPECT_EQ(first[0]["depends_on"], json({"x"}));
    EXPECT_EQ(first[1]["depends_on"], json({"a", "b"}));

    const json second = bodies[1]["requests"];
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0]["body"], json({{"amount", 3}}));
    EXPECT_EQ(second[2]["url"], "/account/wallet");
    EXPECT_EQ(bodies[2], bodies[1]);  // running again sends every entry again
    EXPECT_EQ(batch_->requests().size(), 3u);
}

TEST_F(BatchTest, AReturnedEntryHoldsTheCallersBodyAndList) {
    auto data = ref({{"amount", 1}, {"side", "home"}});
    auto entry = batch_->betForGame("g", data, "bet");
    auto deps = ref({"bet"});
    auto custom = batch_->createRequestWithPath("/account", "GET", std::nullopt, deps, nullptr);
    batch_->addRequest(custom);
    auto wallet = batch_->getUserWalletWithName(std::nullopt);

    // Reads change nothing, also through a non-const reference.
    EXPECT_EQ(entry->find("body"), data.get());
    const json seen = (*entry)["body"];
    EXPECT_EQ(seen, *data);
    EXPECT_FALSE(wallet->contains("body"));
    (void)(*wallet)["body"];
    (void)(*wallet)["depends_on"];
    // Indexing a plain non-const nlohmann object with a missing key inserts a null member. Entries
    // must not do that, or a mere read would change what is sent.
    EXPECT_FALSE(wallet->contains("body"));

    // A change through an entry is a change of the caller's value.
    (*entry)["body"]["amount"] = 7;
    EXPECT_EQ((*data)["amount"], 7);
    (*custom)["depends_on"].push_back("other");
    EXPECT_EQ(*deps, json({"bet", "other"}));
    runAndWait(batch_);

    const auto bodies = sentBodies();
    ASSERT_EQ(bodies.size(), 1u);
    const json sent = bodies[0]["requests"];
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["body"], json({{"amount", 7}, {"side", "home"}}));
    EXPECT_EQ(sent[1]["depends_on"], json({"bet", "other"}));
    // The wallet entry goes out with just its two members, although its body and depends_on were
    // read above.
    EXPECT_EQ(sent[2], json({{"url", "/account/wallet"}, {"method", "GET"}}));
}

TEST_F(BatchTest, TheReplyKeepsItsMembersAndOrderWithEachBodyDecoded) {
    batch_->getUserWalletWithName("wallet");
    batch_->getUserAccountWithName("account");
    batch_->betForGame("g9", ref({{"amount", 10}}), "bet");
    auto real = runAndWait(batch_);
    ASSERT_EQ(real->completions, 1);
    ASSERT_TRUE(real->reply);
    const json& responses = (*real->reply)["responses"];
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0]["name"], "wallet");
    EXPECT_EQ(responses[1]["name"], "account");
    EXPECT_EQ(responses[2]["name"], "bet");
    // The service sends each inner body as a JSON string. Indexing into it works only because the
    // batch has decoded it; user-7 is the user registered for the token in SetUpTestSuite.
    EXPECT_EQ(responses[0]["body"]["user_id"], "user-7");
    EXPECT_EQ(responses[1]["body"]["id"], "user-7");
    EXPECT_TRUE(responses[2]["body"].is_object());

    // The names run b then a, so sorting would show. The second response has no body, the third
    // has nothing but a body, and extra lies outside the responses; all must come through, with
    // just the string bodies replaced by their decoded values.
    const std::string crafted =
        R"({"responses":[{"name":"b","code":201,"body":"{\"id\":1,\"list\":[1,2]}"},{"name":"a","code":204},)"
        R"({"body":"[3]"}],"extra":{"k":[true,null]}})";
    service_->addFault(fault("/1.0/batch", Kind::Status, crafted, 200, 1));
    auto replayed = runAndWait(batch_);
    ASSERT_TRUE(replayed->reply);
    EXPECT_EQ(*replayed->reply, json::parse(R"({"responses":[{"name":"b","code":201,"body":{"id":1,"list":[1,2]}},)"
                                            R"({"name":"a","code":204},{"body":[3]}],"extra":{"k":[true,null]}})"));
}

TEST_F(BatchTest, AnyStatusWithJSONCompletesAndAReplyWithoutResponsesIsUnchanged) {
    // The status does not choose the callback: 500 and 404 complete because their text is a JSON
    // object, while 200 with an array fails.
    const std::pair<int, std::string> cases[] = {{500, R"({"error":"server_error"})"}, {404, "{}"}, {200, "[]"}};
    for (const auto& [status, body] : cases) {
        SCOPED_TRACE(status);
        service_->clearFaults();
        service_->addFault(fault("/1.0/batch", Kind::Status, body, status));
        auto outcome = runAndWait(batch_);
        if (body == "[]") {  // valid JSON, but not the object a batch reply is
            EXPECT_EQ(outcome->failures, 1);
            continue;
        }
        ASSERT_EQ(outcome->completions, 1);
        EXPECT_EQ(outcome->reply, json::parse(body));
    }
}

TEST_F(BatchTest, RepliesThatCannotBeDecodedGoToTheFailureCallbackWhole) {
    // Apart from the first text these are valid JSON whose responses have the wrong shape or a
    // body that is not a string of JSON. In the fourth, the first body decodes and the second does
    // not, and the whole reply still fails.
    const std::string cases[] = {
        "not json at all",
        R"({"responses":{"body":"{}"}})",
        R"({"responses":[7]})",
        R"({"responses":[{"body":"{}"},{"body":"oops"}]})",
        R"({"responses":[{"body":""}]})",
        R"({"responses":[{"body":{"already":"decoded"}}]})",
        R"({"responses":[{"body":null}]})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        service_->clearFaults();
        service_->addFault(fault("/1.0/batch", Kind::Status, text));
        auto outcome = runAndWait(batch_);
        // No partly decoded reply is delivered, even when some of its bodies were fine.
        EXPECT_EQ(outcome->completions, 0);
        ASSERT_EQ(outcome->failures, 1);
        EXPECT_EQ(outcome->error.domain, WagerinErrorDomain);
        EXPECT_EQ(outcome->error.code, WagerinErrorInvalidReply);
        EXPECT_FALSE(outcome->error.description().empty());
        // The failure callback gets the undecoded text together with the HTTP response, so a
        // caller can still inspect what arrived.
        EXPECT_EQ(outcome->body, text);
        ASSERT_TRUE(outcome->response);
        EXPECT_EQ(outcome->response->statusCode(), 200);
    }
}

TEST_F(BatchTest, ANonUTF8ReplyCompletesWithAnAbsentReply) {
    service_->addFault(fault("/1.0/batch", Kind::NotUTF8));
    auto outcome = runAndWait(batch_);
    ASSERT_EQ(outcome->completions, 1);
    // Differs from text that is merely not JSON, which fails: here the completion callback runs,
    // and callers must check the optional before using it.
    EXPECT_FALSE(outcome->reply);
}

TEST_F(BatchTest, WithoutACompletionCallbackAReplyIsNotDecoded) {
    service_->addFault(fault("/1.0/batch", Kind::NotJSON));
    // The wait helper cannot be used, as it expects one callback and here none may come. The test
    // waits for the request to arrive instead, then runs the loop so that a wrong failure call
    // would have time to show.
    auto outcome = run(batch_, false);
    ASSERT_TRUE(service_->waitForRequests(1, 10s));
    platform::runMainLoopFor(200ms);
    EXPECT_EQ(outcome->failures, 0);
}

TEST_F(BatchTest, TransferFailuresReachTheFailureCallback) {
    service_->addFault(fault("/1.0/batch", Kind::Drop));
    auto dropped = runAndWait(batch_);
    ASSERT_EQ(dropped->failures, 1);
    EXPECT_EQ(dropped->error.domain, platform::kURLErrorDomain);

    // A second service is started just to obtain a valid base URL and then stopped, so the
    // connection finds nothing listening. The URL is read before the stop.
    wagerin_service::Service down(wagerin_service::Options{.certDirectory = certDir_});
    down.start();
    WagerinBatchURL = down.httpsBase();
    down.stop();
    auto refused = runAndWait(batch_);
    ASSERT_EQ(refused->failures, 1);
    EXPECT_EQ(refused->error.domain, platform::kURLErrorDomain);
    // No connection was made, so there is no HTTP response to hand over, and callers must allow
    // for null.
    EXPECT_FALSE(refused->response);
}

TEST_F(BatchTest, WithoutATokenOrAClientNothingIsSent) {
    batch_->betForGame("g", ref({{"amount", 1}}), std::nullopt);
    client_->setAccessToken(std::nullopt);
    auto orphan = WagerinBatchRequest::initWithWagerin(nullptr);
    for (const auto& batch : {batch_, orphan}) {
        try {
            // The exception comes out of the run call itself and neither callback is used. A
            // client without a token and a missing client are reported alike.
            run(batch);
            ADD_FAILURE() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "User is not authorized Run Batch");
            EXPECT_EQ(e.reason(), "User must have an access token to use this feature");
        }
    }
    // Gives a request sent by mistake time to arrive before the check that the service recorded
    // none, on any path.
    platform::runMainLoopFor(100ms);
    // The refused run leaves the entry in the batch.
    EXPECT_EQ(batch_->requests().size(), 1u);
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(BatchTest, ABatchReleasedRightAfterItsRunStillDelivers) {
    std::weak_ptr<WagerinBatchRequest> weak = batch_;
    batch_->getUserWalletWithName(std::nullopt);
    auto outcome = run(batch_);
    batch_.reset();
    client_.reset();
    // Checked before the main loop runs again, while the reply is still undelivered: a run in
    // progress must not keep the batch alive, and must not need it either.
    EXPECT_TRUE(weak.expired());
    wait(*outcome);
    EXPECT_EQ(outcome->completions, 1);
}

TEST_F(BatchTest, APendingProfileNeitherHoldsNorRedirectsABatch) {
    // The stored API and auth hosts differ from the service's address, so a batch that followed
    // the profile would not reach the service, and the final request count would be zero.
    const std::pair<std::string*, const char*> texts[] = {{&WagerinPasteBoardSignatureName, "sig"},
                                                          {&WagerinPasteBoardClientIDName, "cid"},
                                                          {&WagerinPasteBoardAPIHostName, "127.0.0.1:1"},
                                                          {&WagerinPasteBoardAuthHostName, "127.0.0.1:1"}};
    for (const auto& [name, text] : texts) {
        auto pasteboard = platform::Pasteboard::pasteboardWithName(*name, true);
        pasteboard->setPersistent(true);
        pasteboard->setString(text);
    }
    auto client = Wagerin::init();  // its profile stays pending: nothing verifies it
    // Both conditions are preconditions: without a stored profile, or with one already verified,
    // the rest would pass without testing anything.
    ASSERT_TRUE(client->profile()->hasProfile());
    ASSERT_FALSE(client->profile()->loadedVerification());
    client->setAccessToken(kToken);
    auto batch = WagerinBatchRequest::initWithWagerin(client);
    batch->getUserAccountWithName("account");
    auto outcome = runAndWait(batch);
    ASSERT_EQ(outcome->completions, 1);
    EXPECT_EQ((*outcome->reply)["responses"][0]["body"]["id"], "user-7");
    EXPECT_EQ(service_->requestsTo("/1.0/batch").size(), 1u);
}

TEST_F(BatchTest, CallbacksRunDirectlyWhenTheClientQueueIsTheMainQueue) {
    // The other tests leave the client's queue as init set it. With the main queue chosen
    // explicitly, wait still demands exactly one callback, on the main thread.
    client_->setQueue(platform::OperationQueue::mainQueue());
    auto outcome = runAndWait(batch_);
    EXPECT_EQ(outcome->completions, 1);
}

}  // namespace
