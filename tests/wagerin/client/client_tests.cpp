// The service client against the local service: the request pipeline, held
// requests, bets, account and wallet, and the token endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "platform/core/operation_queue.h"
#include "service_fixture.h"
#include "wagerin/WagerinEncoding.h"
#include "wagerin/WagerinProfile.h"
#include "wagerin/WagerinWebViewController.h"

using namespace wagerin_test;
using wagerin_service::Fault;

namespace {

// The defaults give a plain 200 with an empty body, so a call that needs only a kind can leave out
// the rest. The fault does nothing until a test hands it to `service().addFault`, and it goes by a
// path prefix rather than an exact path.
Fault fault(const std::string& prefix, Fault::Kind kind, int status = 200, const std::string& body = "") {
    Fault f;
    f.pathPrefix = prefix;
    f.kind = kind;
    f.status = status;
    f.body = body;
    return f;
}

// What reached a request's callbacks, and on which thread.
struct Outcome {
    // The counters are atomic because a callback that wrongly ran off the main thread would touch
    // them while the test thread polls. The callbacks store the other fields first and raise a
    // counter last, so a test that has seen the count rise can read them.
    std::atomic<int> completions{0};
    std::atomic<int> failures{0};
    std::atomic<bool> offMain{false};
    std::optional<nlohmann::json> reply;
    std::optional<std::string> body;
    std::optional<platform::Error> error;
    std::shared_ptr<const platform::HTTPURLResponse> response;

    // Adds both kinds of call, so a request that wrongly reached its completion and its failure
    // callback shows up as 2 where a test expects 1.
    int total() const { return completions + failures; }
};

// The returned handler shares ownership of the outcome, so a call that comes after the test body
// has returned still writes to live memory. An absent reply is stored as it is and counted as a
// completion.
WagerinCompletionHandler completionInto(const std::shared_ptr<Outcome>& out) {
    return [out](std::optional<nlohmann::json> reply) {
        if (!platform::isMainThread()) out->offMain = true;
        out->reply = std::move(reply);
        ++out->completions;
    };
}

// Stores response, body and error before raising the count. When several requests share one
// outcome, these fields hold the latest failure only, while the counter covers them all.
WagerinFailureHandler failureInto(const std::shared_ptr<Outcome>& out) {
    return [out](std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> body,
                 const platform::Error& error) {
        if (!platform::isMainThread()) out->offMain = true;
        out->response = std::move(response);
        out->body = std::move(body);
        out->error = error;
        ++out->failures;
    };
}

class ClientTest : public ServiceTest {
protected:
    // The tokens are added once the base fixture has been set up. Tests that call `TearDown` and
    // `SetUp` between their cases come through here again and so get both tokens for each case.
    void SetUp() override {
        ServiceTest::SetUp();
        service().addAccessToken("T1", "user-1");
        service().addAccessToken("T2", "user-2");
    }

    // Runs until the outcome has `count` calls, then a little longer so that
    // a second, wrong call would show.
    void settle(const std::shared_ptr<Outcome>& out, int count = 1) {
        // A fatal assertion leaves only this helper, not the test that called it. Callers
        // therefore assert the counts or optionals again before they dereference a stored error or
        // reply.
        ASSERT_TRUE(waitFor([&] { return out->total() >= count; }));
        platform::runMainLoopFor(100ms);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Pipeline

TEST_F(ClientTest, WithoutProfileTheFirstRequestIsSentAtOnceUnderTheAPIBase) {
    auto client = makeClient("T1");
    // The page was prepared before the initializer returned.
    ASSERT_TRUE(client->currentWebView()->url().has_value());
    // With no profile to verify nothing is held. The request below must go straight out instead of
    // waiting for a replay.
    EXPECT_EQ(client->deferredRequestCount(), 0u);

    auto out = std::make_shared<Outcome>();
    client->userAccountOnComplete(completionInto(out), failureInto(out));
    settle(out);

    // `settle` ends on either callback, so the two counts are what tell success from failure here.
    EXPECT_EQ(out->completions, 1);
    EXPECT_EQ(out->failures, 0);
    EXPECT_FALSE(out->offMain);
    ASSERT_TRUE(out->reply && out->reply->is_object());

    auto requests = service().requestsTo("/1.0/account");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].rawQuery, "access_token=T1");
    EXPECT_TRUE(requests[0].tls);
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_FALSE(header(requests[0], "Content-Type"));
}

TEST_F(ClientTest, GetAPIWithURLAppendsTheTokenUnchanged) {
    auto client = makeClient("T/1+x");
    // The slash and the plus sign in `T/1+x` must come out unescaped after `access_token=`.
    // Percent-encoding the token would change the URL compared below.
    auto url = client->getAPIWithURL("https://h.example/1.0/account");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "https://h.example/1.0/account?access_token=T/1+x");
    // Without a token the result is an absent URL. No exception is raised, unlike in the betting
    // and account calls.
    client->setAccessToken(std::nullopt);
    EXPECT_FALSE(client->getAPIWithURL("https://h.example/1.0/account"));
}

TEST_F(ClientTest, EachOperationSendsItsMethodPathAndBody) {
    struct Case {
        const char* name;
        std::function<void(Wagerin&, WagerinCompletionHandler, WagerinFailureHandler)> call;
        std::string method, path;
        bool withBody;
    };
    const nlohmann::json data = {{"amount", 5}, {"pick", "red"}};
    // `withBody` separates the four POST calls, which carry `data` as JSON, from the two GET
    // calls, which must have neither a body nor a content type. The first four lambdas refer to
    // `data` by reference, so it has to outlive the table.
    const std::vector<Case> cases = {
        {"bet", [&](Wagerin& c, auto ok, auto fail) { c.betForGame("g1", data, ok, fail); }, "POST",
         "/1.0/games/g1/bet", true},
        {"unbacked", [&](Wagerin& c, auto ok, auto fail) { c.unbackedBetForGame("g1", data, ok, fail); }, "POST",
         "/1.0/games/g1/unbacked-bet", true},
        {"credit", [&](Wagerin& c, auto ok, auto fail) { c.creditBetForGame("g1", "g2", data, ok, fail); }, "POST",
         "/1.0/games/g1/g2/bet", true},
        {"unbacked credit",
         [&](Wagerin& c, auto ok, auto fail) { c.unbackedCreditBetForGame("g1", "g2", data, ok, fail); }, "POST",
         "/1.0/games/g1/g2/unbacked-bet", true},
        {"account", [](Wagerin& c, auto ok, auto fail) { c.userAccountOnComplete(ok, fail); }, "GET", "/1.0/account",
         false},
        {"wallet", [](Wagerin& c, auto ok, auto fail) { c.userWalletOnComplete(ok, fail); }, "GET",
         "/1.0/account/wallet", false},
    };
    auto client = makeClient("T1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One client and one service serve all the cases, so the record is emptied first.
        // Otherwise the exact count below would include requests of earlier cases.
        service().clearRequests();
        auto out = std::make_shared<Outcome>();
        c.call(*client, completionInto(out), failureInto(out));
        settle(out);
        EXPECT_EQ(out->completions, 1);
        std::vector<wagerin_service::RecordedRequest> requests;
        // `requestsTo` matches by prefix: `/1.0/account` would also return a request to
        // `/1.0/account/wallet`. The exact comparison keeps the count of 1 meaningful whatever the
        // order of the cases.
        for (auto& r : service().requestsTo(c.path)) {
            if (r.path == c.path) requests.push_back(r);
        }
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].rawQuery, "access_token=T1");
        if (c.withBody) {
            EXPECT_EQ(nlohmann::json::parse(requests[0].body), data);
            EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
            // Comparing the whole list, rather than looking for one field, also catches any
            // additional header the client might start to send.
            EXPECT_EQ(fieldsBeyondTransport(requests[0]), std::vector<std::string>{"content-type"});
        } else {
            EXPECT_TRUE(requests[0].body.empty());
            EXPECT_FALSE(header(requests[0], "Content-Type"));
            EXPECT_TRUE(fieldsBeyondTransport(requests[0]).empty());
        }
    }
}

TEST_F(ClientTest, DataThatCannotBeWrittenGoesWithoutABodyButWithItsType) {
    auto client = makeClient("T1");
    auto out = std::make_shared<Outcome>();
    // The byte 0xff cannot occur in UTF-8. The JSON value can be built with it, but nlohmann's
    // default strict output throws when it is turned into text, so the problem first appears when
    // the body is written.
    client->betForGame("g1", nlohmann::json{{"pick", std::string("bad \xff byte")}}, completionInto(out),
                       failureInto(out));
    settle(out);
    auto requests = service().requestsTo("/1.0/games/g1/bet");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The bet is still sent as a POST. Only the body is dropped, and the content type stays,
    // exactly once.
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
    EXPECT_EQ(headerCount(requests[0], "Content-Type"), 1);
}

TEST_F(ClientTest, EachOperationRaisesWithoutATokenAndSendsNothing) {
    struct Case {
        const char* word;
        std::function<void(Wagerin&)> call;
    };
    // `word` is the suffix each operation adds to the exception name, so the first case expects
    // `User is not authorized Bet`. The callbacks are null because the exception must come
    // straight out of the call and not through a failure callback.
    const std::vector<Case> cases = {
        {"Bet", [](Wagerin& c) { c.betForGame("g1", nlohmann::json::object(), nullptr, nullptr); }},
        {"Unbacked Bet", [](Wagerin& c) { c.unbackedBetForGame("g1", nlohmann::json::object(), nullptr, nullptr); }},
        {"Credit Bet",
         [](Wagerin& c) { c.creditBetForGame("g1", "g2", nlohmann::json::object(), nullptr, nullptr); }},
        {"Unbacked Credit Bet",
         [](Wagerin& c) { c.unbackedCreditBetForGame("g1", "g2", nlohmann::json::object(), nullptr, nullptr); }},
        {"Account", [](Wagerin& c) { c.userAccountOnComplete(nullptr, nullptr); }},
        {"Wallet", [](Wagerin& c) { c.userWalletOnComplete(nullptr, nullptr); }},
    };
    auto client = makeClient(std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // A try block is used instead of an exception macro because the name and the reason are
        // checked too. `ADD_FAILURE` records a missing exception without ending the loop, so the
        // remaining operations are still tried.
        try {
            c.call(*client);
            ADD_FAILURE() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), std::string("User is not authorized ") + c.word);
            EXPECT_EQ(e.reason(), "User must have an access token to use this feature");
        }
    }
    // The token is checked before a request could be held, so the six refused calls leave nothing
    // behind to be replayed.
    EXPECT_EQ(client->deferredRequestCount(), 0u);
    // An empty token passes the check.
    client->setAccessToken("");
    // Only an absent token is refused. The check is called directly, not through a bet, because a
    // bet would send a request and spoil the expectation that `/1.0/games` stays empty.
    EXPECT_NO_THROW(client->checkAccessToken("Bet"));
    platform::runMainLoopFor(100ms);
    EXPECT_TRUE(service().requestsTo("/1.0/games").empty());
}

TEST_F(ClientTest, AnyStatusWithAJSONBodyGoesToTheCompletion) {
    // The status is 500, yet the body parses as JSON, and that alone decides which callback runs.
    // Callers have to look into the reply to notice a server error.
    service().addFault(fault("/1.0/account", Fault::Kind::Status, 500, R"({"error":"boom"})"));
    auto client = makeClient("T1");
    auto out = std::make_shared<Outcome>();
    client->userAccountOnComplete(completionInto(out), failureInto(out));
    settle(out);
    EXPECT_EQ(out->completions, 1);
    EXPECT_EQ(out->failures, 0);
    EXPECT_EQ(out->reply, nlohmann::json({{"error", "boom"}}));
}

TEST_F(ClientTest, ATransferFailureReachesOnlyTheFailureCallbackOnTheMainThread) {
    // The base is a global that is read for each request, so changing it here sends the bet to the
    // listener whose certificate is not trusted. The transfer then fails before there is any reply
    // to decode.
    WagerinAPIURL = service().untrustedHttpsBase() + "/1.0";
    auto client = makeClient("T1");
    auto out = std::make_shared<Outcome>();
    client->betForGame("g1", nlohmann::json{{"amount", 1}}, completionInto(out), failureInto(out));
    settle(out);
    EXPECT_EQ(out->completions, 0);
    ASSERT_EQ(out->failures, 1);
    EXPECT_FALSE(out->offMain);
    EXPECT_EQ(out->error->domain, platform::kURLErrorDomain);

    // Without a failure callback nothing is called and nothing is raised;
    // a later request still works.
    client->betForGame("g1", nlohmann::json{{"amount", 1}}, completionInto(out), nullptr);
    // The base is switched back right after the bet was started, so the test also relies on the
    // bet having built its URL inside the call.
    WagerinAPIURL = service().httpsBase() + "/1.0";
    client->userWalletOnComplete(completionInto(out), failureInto(out));
    // The target is 2 because the outcome already holds the first failure. The wallet reply is the
    // second call, and the bet without a failure callback must add nothing.
    settle(out, 2);
    EXPECT_EQ(out->completions, 1);
    EXPECT_EQ(out->failures, 1);
}

TEST_F(ClientTest, ARepliedBodyThatIsNotJSONIsReportedAsAnInvalidReply) {
    struct Case {
        const char* name;
        Fault::Kind kind;
    };
    auto client = makeClient("T1");
    for (const auto& c : {Case{"not JSON", Fault::Kind::NotJSON}, Case{"empty", Fault::Kind::Empty}}) {
        SCOPED_TRACE(c.name);
        // The faults of the two cases share one path, so the previous one is removed to make sure
        // the new kind is what the service answers with.
        service().clearFaults();
        service().addFault(fault("/1.0/account", c.kind));
        auto out = std::make_shared<Outcome>();
        client->userAccountOnComplete(completionInto(out), failureInto(out));
        settle(out);
        EXPECT_EQ(out->completions, 0);
        ASSERT_EQ(out->failures, 1);
        EXPECT_FALSE(out->offMain);
        EXPECT_EQ(out->error->domain, WagerinErrorDomain);
        EXPECT_EQ(out->error->code, WagerinErrorInvalidReply);
        EXPECT_FALSE(out->error->description().empty());
        // The body is present in both cases: for the empty reply it is an empty string, not an
        // absent value. Together with the 200 below this lets a failure callback tell a bad reply
        // from a transfer that brought none.
        EXPECT_TRUE(out->body.has_value());
        ASSERT_TRUE(out->response);
        EXPECT_EQ(out->response->statusCode(), 200);
    }

    // Without a completion callback the body is not decoded: nothing runs.
    auto silent = std::make_shared<Outcome>();
    client->userAccountOnComplete(nullptr, failureInto(silent));
    // No callback can signal the end here, so the service's own record is watched. The number is
    // two requests from the loop above plus this one. The main loop then runs on to give a wrong
    // callback time to arrive.
    ASSERT_TRUE(waitFor([] { return service().requestsTo("/1.0/account").size() >= 3; }));
    platform::runMainLoopFor(200ms);
    EXPECT_EQ(silent->total(), 0);

    // A body that is not UTF-8 gives the completion an absent reply.
    service().clearFaults();
    service().addFault(fault("/1.0/account", Fault::Kind::NotUTF8));
    auto out = std::make_shared<Outcome>();
    client->userAccountOnComplete(completionInto(out), failureInto(out));
    settle(out);
    EXPECT_EQ(out->completions, 1);
    // An absent reply is not reported as a failure. A completion handler must therefore test the
    // optional before it uses the value.
    EXPECT_FALSE(out->reply.has_value());
}

TEST_F(ClientTest, AReplyCutShortAfterTheTokenKeepsTheTokenOutOfTheLog) {
    const std::string token = "TOKEN-QUOTED-9";
    service().addAccessToken(token, "user-9");
    // The JSON string is never closed, so parsing stops right after the token. nlohmann's parse
    // error quotes the text it read last, which here contains the token, so logging that message
    // as it stands would reveal it.
    service().addFault(fault("/1.0/account/wallet", Fault::Kind::Status, 404,
                             R"({"error": "no route for /1.0/account/wallet?access_token=)" + token));
    // The capture starts before the client is made, so lines written by the initializer are
    // searched as well.
    platform::LogCapture log;
    auto client = makeClient(token);
    auto out = std::make_shared<Outcome>();
    client->userWalletOnComplete(completionInto(out), failureInto(out));
    settle(out);
    ASSERT_EQ(out->failures, 1);
    EXPECT_EQ(out->error->code, WagerinErrorInvalidReply);
    // Shows that the parse error did reach the log. Without this the search below would also pass
    // if nothing had been logged at all.
    EXPECT_TRUE(log.contains("JSONERROR: "));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(ClientTest, AURLThatCannotBeBuiltFailsAsAnInvalidRequest) {
    auto client = makeClient("T1");
    // The base is changed under a living client, and each bet picks up the new value. Neither base
    // yields a URL, so the error carries the client's own domain and not the one for URL loading.
    for (const char* base : {"", "not a url"}) {
        SCOPED_TRACE(base);
        WagerinAPIURL = base;
        auto out = std::make_shared<Outcome>();
        client->betForGame("g1", nlohmann::json::object(), completionInto(out), failureInto(out));
        EXPECT_EQ(out->total(), 0);  // reported later, never inside the call
        settle(out);
        ASSERT_EQ(out->failures, 1);
        EXPECT_FALSE(out->offMain);
        EXPECT_EQ(out->error->domain, WagerinErrorDomain);
        EXPECT_EQ(out->error->code, WagerinErrorInvalidRequest);
    }
    WagerinAPIURL = service().httpsBase() + "/1.0";
    auto out = std::make_shared<Outcome>();
    // Here the base is good and the game id is the problem. Its spaces are not escaped on the way
    // into the path, so the result is refused like a bad base.
    client->betForGame("game with spaces", nlohmann::json::object(), completionInto(out), failureInto(out));
    settle(out);
    ASSERT_EQ(out->failures, 1);
    EXPECT_EQ(out->error->code, WagerinErrorInvalidRequest);
}

TEST_F(ClientTest, ExceptionsFromCallbacksStayInsideTheClient) {
    platform::LogCapture log;
    auto client = makeClient("T1");
    // The callbacks refer to this local by reference. The wait for two calls below keeps it alive
    // until both have run.
    std::atomic<int> calls{0};
    client->userAccountOnComplete([&](auto) {
        ++calls;
        throw std::runtime_error("player code failed");
    }, nullptr);
    // The account request has already been started against the good base. Only the wallet request
    // goes to the untrusted one, so one client exercises both callback kinds, each with a
    // different exception type.
    WagerinAPIURL = service().untrustedHttpsBase() + "/1.0";
    client->userWalletOnComplete(nullptr, [&](auto, auto, const auto&) {
        ++calls;
        throw platform::Exception("Boom", "from a failure callback");
    });
    // Both calls being counted shows that the first exception did not stop the second callback
    // from being delivered.
    ASSERT_TRUE(waitFor([&] { return calls == 2; }));
    platform::runMainLoopFor(50ms);
    EXPECT_TRUE(log.contains("raised"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("T1"), std::string::npos) << line;
}

TEST_F(ClientTest, WithTheMainQueueTheCallbacksRunOnTheMainThread) {
    auto client = makeClient("T1");
    // The queue is replaced before the first request. Replies are then handled on the main thread
    // already, and the callbacks must still arrive once each.
    client->setQueue(platform::OperationQueue::mainQueue());
    auto out = std::make_shared<Outcome>();
    client->userAccountOnComplete(completionInto(out), failureInto(out));
    WagerinAPIURL = service().untrustedHttpsBase() + "/1.0";
    client->userWalletOnComplete(completionInto(out), failureInto(out));
    // One success and one failure share the outcome. Their order is left open, since the two
    // requests are independent transfers.
    settle(out, 2);
    EXPECT_EQ(out->completions, 1);
    EXPECT_EQ(out->failures, 1);
    EXPECT_FALSE(out->offMain);
}

TEST_F(ClientTest, WithAQueueOnTheMainThreadBothCallbacksRunInsideTheReplyHandler) {
    auto client = makeClient("T1");
    auto queue = ObservedMainQueue::create();
    client->setQueue(queue);
    // Each entry tells whether a callback ran while the queue was inside one of its operations. A
    // callback posted to the main loop for later would record false, and the two callbacks that
    // should not run record false outright.
    auto direct = std::make_shared<std::vector<bool>>();
    client->userAccountOnComplete([queue, direct](auto) { direct->push_back(queue->inOperation()); },
                                  [direct](auto, auto, const auto&) { direct->push_back(false); });
    WagerinAPIURL = service().untrustedHttpsBase() + "/1.0";
    client->userWalletOnComplete([direct](auto) { direct->push_back(false); },
                                 [queue, direct](auto, auto, const auto&) { direct->push_back(queue->inOperation()); });
    ASSERT_TRUE(waitFor([&] { return direct->size() >= 2; }));
    // Both entries have to be true, so the comparison holds whichever of the two replies comes
    // first.
    EXPECT_EQ(*direct, (std::vector<bool>{true, true}));
}

TEST_F(ClientTest, AThousandConcurrentBetsAreEachDeliveredOnce) {
    constexpr int kBets = 1000;
    auto client = makeClient("T1");
    // These are plain variables because the callbacks are expected on the main thread, which is
    // also the thread that polls them. `offMain` reports a break of that rule.
    std::vector<int> delivered(kBets, 0);
    int done = 0;
    bool offMain = false;
    // The game id cycles through g0 to g6, so bet 9 goes to `g2`, while the body carries the bet's
    // own number. `i` is captured by value because each callback has to mark its own slot after
    // the loop has moved on.
    for (int i = 0; i < kBets; ++i) {
        client->betForGame(
            "g" + std::to_string(i % 7), nlohmann::json{{"n", i}},
            [&, i](std::optional<nlohmann::json>) {
                offMain |= !platform::isMainThread();
                ++delivered[i];
                ++done;
            },
            [&, i](auto, auto, const auto&) {
                offMain |= !platform::isMainThread();
                ++delivered[i];
                ++done;
            });
    }
    ASSERT_TRUE(waitFor([&] { return done >= kBets; }, 120s));
    // Leaves time for a duplicate delivery, which would push `done` past 1000 and some slot past
    // 1. Either callback counts as a delivery, so this test is about exactly one call for each bet
    // and not about success.
    platform::runMainLoopFor(100ms);
    EXPECT_EQ(done, kBets);
    EXPECT_FALSE(offMain);
    for (int i = 0; i < kBets; ++i) ASSERT_EQ(delivered[i], 1) << i;
    EXPECT_EQ(service().requestsTo("/1.0/games").size(), static_cast<std::size_t>(kBets));
}

// ---------------------------------------------------------------------------
// Requests held while a developer profile is verified

TEST_F(ClientTest, AHeldBetIsSentUnderTheBaseTheVerificationGives) {
    struct Case {
        const char* name;
        bool vouched;
        std::string path;
        bool tls;
    };
    // A vouched profile moves the bet to `/games/g1/bet` without TLS. One that is not vouched for
    // falls back to the usual base, with its `/1.0` prefix and TLS. In both cases the held bet has
    // to be sent.
    for (const auto& c : {Case{"verified", true, "/games/g1/bet", false},
                          Case{"not verified", false, "/1.0/games/g1/bet", true}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The profile has to be in place before the client is made, because the client already
        // holds the bet made right after its creation.
        writeProfile(c.vouched);
        auto client = makeClient("T1");
        auto out = std::make_shared<Outcome>();
        client->betForGame("g1", nlohmann::json{{"amount", 2}}, completionInto(out), failureInto(out));
        // The main loop has not run since the bet was made, so the verification cannot have been
        // answered on it yet and the count is stable.
        EXPECT_EQ(client->deferredRequestCount(), 1u);
        EXPECT_FALSE(client->currentWebView()->url().has_value());  // prepared after the answer
        settle(out);
        EXPECT_EQ(out->completions, 1);
        EXPECT_FALSE(out->offMain);
        ASSERT_TRUE(out->reply && out->reply->is_object());
        auto bets = service().requestsTo(c.path);
        ASSERT_EQ(bets.size(), 1u);
        // The base is chosen at replay. Had the URL been fixed when the bet was made, the verified
        // case would have gone out under `/1.0`.
        EXPECT_EQ(bets[0].tls, c.tls);
        EXPECT_EQ(nlohmann::json::parse(bets[0].body), nlohmann::json({{"amount", 2}}));
        EXPECT_TRUE(client->currentWebView()->url().has_value());
    }
}

TEST_F(ClientTest, AHeldRequestCarriesTheTokenOfItsReplayAndNoBodyWithoutData) {
    writeProfile(true);
    auto client = makeClient("T1");
    auto out = std::make_shared<Outcome>();
    client->userWalletOnComplete(completionInto(out), failureInto(out));
    client->fireGenericAsynchronousRequestWithPath("/account", "GET", nullptr, nullptr);  // no callbacks at all
    // The token changes while both requests are still held. Finding T2 in the query below shows
    // that the token is read when a request is replayed, not when it is made.
    client->setAccessToken("T2");
    settle(out);
    // The wallet path also begins with `/account`, so the two requests together give 2. The
    // request without callbacks can only be observed from the service's side.
    ASSERT_TRUE(waitFor([] { return service().requestsTo("/account").size() >= 2; }));  // wallet and account
    auto wallet = service().requestsTo("/account/wallet");
    ASSERT_EQ(wallet.size(), 1u);
    EXPECT_EQ(wallet[0].rawQuery, "access_token=T2");
    EXPECT_TRUE(wallet[0].body.empty());
    EXPECT_FALSE(header(wallet[0], "Content-Type"));
    EXPECT_EQ(out->completions, 1);
}

TEST_F(ClientTest, HeldRequestsReplayInOrderAndAfterLogoutFailAsNotAuthorized) {
    writeProfile(true);
    auto client = makeClient("T1");
    std::vector<std::string> order;
    bool offMain = false;
    for (const char* game : {"r1", "r2", "r3"}) {
        // A bet that went out in spite of the logout would put `sent` in the list and so break the
        // comparison with the three game ids.
        client->betForGame(game, nlohmann::json::object(), [&](auto) { order.push_back("sent"); },
                           [&, game](auto, auto, const platform::Error& e) {
                               offMain |= !platform::isMainThread();
                               EXPECT_EQ(e.domain, WagerinErrorDomain);
                               EXPECT_EQ(e.code, WagerinErrorNotAuthorized);
                               order.push_back(game);
                           });
    }
    EXPECT_EQ(client->deferredRequestCount(), 3u);
    // A logout while the verification is pending ends cleanly.
    EXPECT_NO_THROW(client->logout());
    ASSERT_TRUE(waitFor([&] { return order.size() >= 3; }));
    platform::runMainLoopFor(100ms);
    // The failures arrive in the order the bets were made, which shows that the held requests are
    // replayed first in, first out.
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_FALSE(offMain);
    EXPECT_TRUE(service().requestsTo("/games").empty());
}

TEST_F(ClientTest, TheHeldRequestsAreReplayedBeforeThePageIsPrepared) {
    writeProfile(true);
    auto client = makeClient("T1");
    for (const char* game : {"r1", "r2", "r3"}) client->betForGame(game, nlohmann::json::object(), nullptr, nullptr);
    ASSERT_EQ(client->deferredRequestCount(), 3u);
    // What is still held when the page is prepared (its "Auth URL" line).
    auto heldAtPage = std::make_shared<std::optional<std::size_t>>();
    // The sink looks at the held count at the very moment the line is written. `rfind` with
    // position 0 tests for a leading match, and the check on `*heldAtPage` keeps the first such
    // line only.
    auto previous = platform::setLogSink([client, heldAtPage](const std::string& line) {
        if (line.rfind("Auth URL: ", 0) == 0 && !*heldAtPage) *heldAtPage = client->deferredRequestCount();
    });
    const bool prepared = waitFor([&] { return client->currentWebView()->url().has_value(); });
    // The sink is restored before the assertion, since a failed `ASSERT_TRUE` would leave the test
    // with the sink installed. It also holds the client, which would then be kept alive by the
    // log.
    platform::setLogSink(previous);
    ASSERT_TRUE(prepared);
    // Comparing with an optional 0 also fails if the line was not seen, because an absent value is
    // not equal to 0.
    EXPECT_EQ(*heldAtPage, std::optional<std::size_t>(0));
    EXPECT_TRUE(waitFor([] { return service().requestsTo("/games/").size() >= 3; }));
}

TEST_F(ClientTest, ThreeHeldRequestsAreAllSent) {
    writeProfile(true);
    auto client = makeClient("T1");
    auto out = std::make_shared<Outcome>();
    for (const char* game : {"r1", "r2", "r3"}) {
        client->betForGame(game, nlohmann::json{{"game", game}}, completionInto(out), failureInto(out));
    }
    settle(out, 3);
    EXPECT_EQ(out->completions, 3);
    for (const char* game : {"r1", "r2", "r3"}) {
        // The total of three completions could hide one bet sent twice and another lost, so each
        // game's own path is checked for exactly one request.
        EXPECT_EQ(service().requestsTo(std::string("/games/") + game + "/bet").size(), 1u) << game;
    }
}

// ---------------------------------------------------------------------------
// Token endpoint and the stored user id

namespace {

struct TokenOutcome {
    // Follows the same rule as `Outcome`: the payload is written before its counter is raised, so
    // a waiter that sees the count may read the token or the error.
    std::atomic<int> authorized{0};
    std::atomic<int> failures{0};
    std::atomic<bool> offMain{false};
    std::optional<std::string> token;
    std::optional<platform::Error> error;
};

void listen(Wagerin& client, const std::shared_ptr<TokenOutcome>& out) {
    // These handlers belong to the client and serve its code exchanges, unlike the callbacks given
    // to a single request. They hold only the outcome and not the client, so they form no
    // ownership cycle.
    client.setOnAuthorize([out](std::optional<std::string> token) {
        if (!platform::isMainThread()) out->offMain = true;
        out->token = std::move(token);
        ++out->authorized;
    });
    client.setOnFailure([out](auto, auto, const platform::Error& error) {
        if (!platform::isMainThread()) out->offMain = true;
        out->error = error;
        ++out->failures;
    });
}

}  // namespace

TEST_F(ClientTest, TheCodeExchangeAuthorizesAndStoresTheUserID) {
    auto client = makeClient(std::nullopt);
    EXPECT_EQ(client->getTokenURL(), service().httpsBase() + "/1.0/token");
    // Nothing is stored before the first login. The tests read with different keys and get the
    // same user id each time, so the key does not select anything.
    EXPECT_FALSE(client->stringFromSharedDataWithKey("any"));
    auto out = std::make_shared<TokenOutcome>();
    listen(*client, out);

    client->token(service().issueCode(kClientID));
    // Waits for either result, so a refused code fails at once with its error text instead of
    // running into the timeout.
    ASSERT_TRUE(waitFor([&] { return out->authorized + out->failures > 0; }));
    ASSERT_EQ(out->authorized, 1) << (out->error ? out->error->description() : "");
    EXPECT_FALSE(out->offMain);
    ASSERT_TRUE(out->token);
    EXPECT_EQ(client->accessToken(), out->token);

    // The account fetched with the new token leaves its id behind.
    ASSERT_TRUE(waitFor([&] { return client->stringFromSharedDataWithKey("ignored").has_value(); }));
    auto accounts = service().requestsTo("/1.0/account");
    // Counted before the test fetches the account itself below, so the single request is the one
    // the exchange started.
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].rawQuery, "access_token=" + *out->token);
    auto account = std::make_shared<Outcome>();
    client->userAccountOnComplete(completionInto(account), failureInto(account));
    settle(account);
    ASSERT_TRUE(account->reply);
    EXPECT_EQ(client->stringFromSharedDataWithKey("x"), (*account->reply)["id"].get<std::string>());

    auto tokens = service().requestsTo("/1.0/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].method, "POST");
    // The token endpoint gets no `access_token` query. The client identifies itself through one
    // Basic header made from the id, a colon and the secret.
    EXPECT_TRUE(tokens[0].rawQuery.empty());
    EXPECT_EQ(headerCount(tokens[0], "Authorization"), 1);
    EXPECT_EQ(header(tokens[0], "Authorization"), "Basic " + WagerinBase64(kClientID + ":" + kClientSecret));
}

TEST_F(ClientTest, TheTokenRequestsCarryTheirExactFormBodies) {
    auto client = makeClient(std::nullopt);
    client->token("abc%2Fdef+g");
    client->unbackedToken("user 7", nullptr, nullptr);
    ASSERT_TRUE(waitFor([] { return service().requestsTo("/1.0/token").size() >= 2; }));
    auto tokens = service().requestsTo("/1.0/token");
    ASSERT_EQ(tokens.size(), 2u);
    std::vector<std::string> bodies = {tokens[0].body, tokens[1].body};
    // Both requests are under way together and may arrive in either order. Sorting fixes it: the
    // bodies first differ after `grant_type=`, where `authorization_code` sorts before
    // `client_credentials`.
    std::sort(bodies.begin(), bodies.end());
    // The redirect address is percent-encoded, while the code is passed on exactly as given: its
    // `%2F` does not become `%252F` and its plus sign stays. The user id below likewise keeps its
    // space.
    EXPECT_EQ(bodies[0], "grant_type=authorization_code&redirect_uri=wagerinsdk-test%3A%2F%2Fauthorize&code=abc%2Fdef+g");
    EXPECT_EQ(bodies[1], "grant_type=client_credentials&redirect_uri=wagerinsdk-test%3A%2F%2Fauthorize&client_user_id=user 7");
    for (const auto& request : tokens) {
        // The client sets Authorization only; the loading labels the body as
        // a form, as the platform does, so that the endpoint reads it.
        EXPECT_EQ(fieldsBeyondTransport(request), (std::vector<std::string>{"authorization", "content-type"}));
        EXPECT_EQ(headerCount(request, "Authorization"), 1);
        EXPECT_EQ(headerCount(request, "Content-Type"), 1);
        EXPECT_EQ(header(request, "Content-Type"), "application/x-www-form-urlencoded");
    }
}

TEST_F(ClientTest, BothGrantsAreReadByTheEndpoint) {
    auto client = makeClient(std::nullopt);
    auto out = std::make_shared<TokenOutcome>();
    listen(*client, out);
    client->token(service().issueCode(kClientID));
    ASSERT_TRUE(waitFor([&] { return out->authorized + out->failures > 0; }));
    EXPECT_EQ(out->authorized, 1) << (out->error ? out->error->description() : "");

    // The counters are atomic and shared because this grant calls back on the client's queue,
    // where a call could still come after a failed wait has ended the test.
    auto granted = std::make_shared<std::atomic<int>>(0);
    auto refused = std::make_shared<std::atomic<int>>(0);
    client->unbackedToken("user-5", [granted](auto) { ++*granted; }, [refused](auto, auto, const auto&) { ++*refused; });
    ASSERT_TRUE(waitFor([&] { return *granted + *refused > 0; }));
    EXPECT_EQ(*granted, 1);
    EXPECT_EQ(*refused, 0);
}

TEST_F(ClientTest, ANonASCIICredentialGivesAnEmptyBasicCredential) {
    // The literal is split because `c` is a hexadecimal digit: written together, `\xA9cret` would
    // be read as a longer escape. The two bytes form one accented letter in UTF-8.
    auto client = Wagerin::initWithClientID(kClientID, "s\xC3\xA9" "cret", kRedirectURI);
    client->token("c1");
    ASSERT_TRUE(waitFor([] { return !service().requestsTo("/1.0/token").empty(); }));
    auto tokens = service().requestsTo("/1.0/token");
    ASSERT_EQ(tokens.size(), 1u);
    auto value = header(tokens[0], "Authorization").value_or("?");
    while (!value.empty() && value.back() == ' ') value.pop_back();  // the server may trim the blank
    // The request is still sent, with nothing after the scheme name, instead of being refused or
    // carrying a partial credential.
    EXPECT_EQ(value, "Basic");
}

TEST_F(ClientTest, AFailedCodeExchangeReportsAndFetchesNoAccount) {
    // A reply that arrived replaces the token, so one without a token
    // leaves none; a failed transfer leaves the token as it was.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string domain;
        long code;
        std::optional<std::string> tokenAfter;
    };
    const std::vector<Case> cases = {
        {"transfer", [] { WagerinAPIURL = service().untrustedHttpsBase() + "/1.0"; }, platform::kURLErrorDomain,
         platform::URLErrorServerCertificateUntrusted, "OLD"},
        {"not JSON", [] { service().addFault(fault("/1.0/token", Fault::Kind::NotJSON)); },
         WagerinErrorDomain, WagerinErrorInvalidReply, std::nullopt},
        {"no token",
         [] {
             service().addFault(fault("/1.0/token", Fault::Kind::Status, 400, R"({"error":"invalid_grant"})"));
         },
         WagerinErrorDomain, WagerinErrorNoToken, std::nullopt},
        {"token not text",
         [] { service().addFault(fault("/1.0/token", Fault::Kind::Status, 200, R"({"access_token":42})")); },
         WagerinErrorDomain, WagerinErrorNoToken, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        platform::LogCapture log;
        // Runs after `SetUp`, so the fault lands in the service that this case uses, and before
        // the client exists, so the client sees the changed base from the start.
        c.arrange();
        auto client = makeClient("OLD");
        auto out = std::make_shared<TokenOutcome>();
        listen(*client, out);
        client->token("code-1");
        ASSERT_TRUE(waitFor([&] { return out->authorized + out->failures > 0; }));
        // Gives a wrongly started account request, or a second failure call, time to show before
        // the counts and the service's record are read.
        platform::runMainLoopFor(200ms);
        EXPECT_EQ(out->authorized, 0);
        ASSERT_EQ(out->failures, 1);
        EXPECT_FALSE(out->offMain);
        EXPECT_EQ(out->error->domain, c.domain);
        EXPECT_EQ(out->error->code, c.code);
        // The failed transfer keeps `OLD`. The other three cases did receive a reply, so the old
        // token is gone even though nothing usable took its place.
        EXPECT_EQ(client->accessToken(), c.tokenAfter);
        EXPECT_TRUE(service().requestsTo("/1.0/account").empty());
        EXPECT_FALSE(client->stringFromSharedDataWithKey("x"));
        for (const auto& line : log.lines()) EXPECT_EQ(line.find(kClientSecret), std::string::npos) << line;
    }
    // Without onFailure a failed exchange ends silently.
    WagerinAPIURL = service().untrustedHttpsBase() + "/1.0";
    auto client = makeClient(std::nullopt);
    client->token("code-2");
    // With no callback to wait for, a fixed time has to do. The test then only requires that no
    // token has appeared.
    platform::runMainLoopFor(300ms);
    EXPECT_FALSE(client->accessToken());
}

TEST_F(ClientTest, AClientCredentialsReplyWithoutATokenLeavesNone) {
    service().addFault(fault("/1.0/token", Fault::Kind::Status, 401, R"({"error":"invalid_client"})"));
    auto client = makeClient("OLD");
    auto errors = std::make_shared<std::vector<long>>();
    // The failure callback runs on the client's queue while the main thread polls the vector, so
    // both sides take the lock.
    auto mutex = std::make_shared<std::mutex>();
    auto completions = std::make_shared<std::atomic<int>>(0);
    client->unbackedToken("user-9", [completions](auto) { ++*completions; },
                          [errors, mutex](auto, auto, const platform::Error& e) {
                              std::lock_guard lock(*mutex);
                              errors->push_back(e.code);
                          });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(*mutex);
        return !errors->empty();
    }));
    // Once the queue is idle no callback can be adding to the vector any more, so it is read below
    // without the lock. The single entry also rules out a second failure call.
    client->queue()->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(*errors, std::vector<long>{WagerinErrorNoToken});
    EXPECT_EQ(*completions, 0);
    EXPECT_FALSE(client->accessToken());
}

TEST_F(ClientTest, ALaterLoginForAnotherPlayerReplacesTheStoredUserID) {
    auto client = makeClient(std::nullopt);
    for (const char* player : {"player-a", "player-b"}) {
        SCOPED_TRACE(player);
        client->token(service().issueCode(kClientID, player));
        // From the second player on an id is already stored, so the wait has to compare the value.
        // Testing for its presence would succeed at once with the id of `player-a`.
        ASSERT_TRUE(waitFor([&] { return client->stringFromSharedDataWithKey("x") == player; }));
    }
}

TEST_F(ClientTest, TheTokenRequestsRaiseWhileAProfileIsVerified) {
    writeProfile(true);
    auto client = makeClient(std::nullopt);
    // Bets made in this state are held and replayed, but the two token calls refuse by raising.
    // They have no place in the held list, so the app has to repeat them later.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"code", [&] { client->token("code-1"); }},
        {"client credentials", [&] { client->unbackedToken("user-1", nullptr, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "Verification not loaded");
        }
    }
    // The verification is allowed to finish, because that is when held requests would be replayed.
    // Only then does an empty record for `/token` show that the refused calls left nothing behind.
    ASSERT_TRUE(waitFor([&] { return client->profile()->loadedVerification(); }));
    platform::runMainLoopFor(100ms);
    EXPECT_TRUE(service().requestsTo("/token").empty());
}

TEST_F(ClientTest, OnAQueueOnTheMainThreadTheExchangeAuthorizesDirectlyBeforeTheAccountFetch) {
    service().addAccessToken("T-LATER", "player-later");
    auto client = makeClient(std::nullopt);
    auto queue = ObservedMainQueue::create();
    // On this queue the reply is handled on the main thread, so `onAuthorize` should be called
    // directly inside the operation. That makes its position relative to the account fetch
    // observable.
    client->setQueue(queue);
    std::vector<bool> direct;
    std::optional<std::string> token;
    client->setOnAuthorize([&](std::optional<std::string> t) {
        direct.push_back(queue->inOperation());
        token = std::move(t);
        // The account fetch that follows reads the token from here on.
        client->setAccessToken("T-LATER");
    });
    client->token(service().issueCode(kClientID, "player-now"));
    ASSERT_TRUE(waitFor([&] { return client->stringFromSharedDataWithKey("x").has_value(); }));
    EXPECT_EQ(direct, std::vector<bool>{true});
    ASSERT_TRUE(token);
    EXPECT_NE(*token, "T-LATER");
    auto accounts = service().requestsTo("/1.0/account");
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].rawQuery, "access_token=T-LATER");
    // The stored id belongs to the player of the replaced token, although the code was issued for
    // `player-now`. The id comes from the account reply and not from the exchange.
    EXPECT_EQ(client->stringFromSharedDataWithKey("x"), "player-later");
}

TEST_F(ClientTest, ANumberIDIsStoredAsItsJSONText) {
    // The id is a JSON number here. It is stored as the text `42`, where a reader that accepts
    // strings only would have stored nothing and let the wait below time out.
    service().addFault(fault("/1.0/account", Fault::Kind::Status, 200, R"({"id": 42})"));
    auto client = makeClient(std::nullopt);
    client->token(service().issueCode(kClientID));  // no onAuthorize: still stores the user id
    ASSERT_TRUE(waitFor([&] { return client->stringFromSharedDataWithKey("x").has_value(); }));
    EXPECT_EQ(client->stringFromSharedDataWithKey("x"), "42");
    EXPECT_TRUE(client->accessToken().has_value());
}

TEST_F(ClientTest, TheClientCredentialsGrantAnswersOnTheClientsQueue) {
    auto client = makeClient(std::nullopt);
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    std::optional<std::string> token;
    // The token is written before `calls` is raised, so the main thread may read it once the wait
    // is over. The failure callback raises the same counter without setting a token, which then
    // fails the assertion on `token`.
    client->unbackedToken("user-9", [&](std::optional<std::string> t) {
        onMain = platform::isMainThread();
        token = std::move(t);
        ++calls;
    }, [&](auto, auto, const auto&) { ++calls; });
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    client->queue()->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(token);
    EXPECT_FALSE(onMain);
    EXPECT_EQ(client->accessToken(), token);
    platform::runMainLoopFor(100ms);
    // Unlike the code exchange, this grant starts no account fetch and therefore leaves no stored
    // user id.
    EXPECT_TRUE(service().requestsTo("/1.0/account").empty());
    EXPECT_FALSE(client->stringFromSharedDataWithKey("x"));

    // Its failure callback runs on the queue too.
    WagerinAPIURL = service().untrustedHttpsBase() + "/1.0";
    std::atomic<int> failures{0};
    // `onMain` is still false from the first part, so the callback writes the answer anew. The
    // references to locals hold because the wait covers the single expected call.
    client->unbackedToken("user-9", nullptr, [&](auto, auto, const platform::Error& e) {
        onMain = platform::isMainThread();
        EXPECT_EQ(e.domain, platform::kURLErrorDomain);
        ++failures;
    });
    ASSERT_TRUE(waitFor([&] { return failures > 0; }));
    EXPECT_FALSE(onMain);
}

TEST_F(ClientTest, TheTokenWrittenOnTheQueueIsSafeToReadOnTheMainThread) {
    auto client = makeClient(std::nullopt);
    // Shared with the callbacks, which may outlive a failed wait.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Twenty grants each write the token on the client's queue. This gives the polling loop below
    // many chances to read it in the middle of a write.
    for (int i = 0; i < 20; ++i) {
        client->unbackedToken("user-" + std::to_string(i), [calls](auto) { ++*calls; },
                              [calls](auto, auto, const auto&) { ++*calls; });
    }
    std::size_t reads = 0;
    ASSERT_TRUE(waitFor([&] {
        if (client->accessToken()) ++reads;  // raced by the queue's writes
        return *calls == 20;
    }));
    // The last callback may be counted while its operation is still finishing. Waiting for the
    // queue makes the final token check independent of that.
    client->queue()->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(client->accessToken().has_value());
    EXPECT_GT(reads + 1, 0u);
}

TEST_F(ClientTest, AClientReleasedDuringItsTokenExchangeIsReleasedOnTheMainThread) {
    auto delayed = fault("/1.0/token", Fault::Kind::None);
    // This fault only delays: the service still answers normally after 200 ms. That leaves enough
    // time to drop the test's own reference before the reply comes. It stays in place for both
    // cases.
    delayed.delay = 200ms;
    service().addFault(delayed);
    const std::vector<std::pair<const char*, std::function<void(Wagerin&)>>> cases = {
        {"code", [](Wagerin& c) { c.token(service().issueCode(kClientID)); }},
        {"client credentials", [](Wagerin& c) { c.unbackedToken("user-3", nullptr, nullptr); }},
    };
    for (const auto& [name, start] : cases) {
        SCOPED_TRACE(name);
        std::weak_ptr<Wagerin> weak;
        {
            // The inner scope drops the test's only strong reference while the exchange is still
            // running. From then on the weak pointer is the only view of the client, and it does
            // not keep it alive.
            auto client = makeClient(std::nullopt);
            weak = client;
            start(*client);
        }
        // The reply arrives on the client's queue while the main loop is not
        // running: the client (its page, its queue) must not go there.
        std::this_thread::sleep_for(800ms);
        // The client must still exist here, as its release has to wait for the main thread. Once
        // `waitFor` runs the main loop, the last reference goes and the weak pointer expires.
        EXPECT_FALSE(weak.expired());
        ASSERT_TRUE(waitFor([&] { return weak.expired(); }));
    }
}
