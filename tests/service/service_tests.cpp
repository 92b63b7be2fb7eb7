// The local service driven over loopback with cpp-httplib's client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <memory>
#include <regex>

#include "service/service.h"

namespace {

using nlohmann::json;
using wagerin_service::Fault;
using wagerin_service::Service;

// Must not contain a colon, since Basic credentials are split at the first one.
const std::string kClient = "app-1";
// The colon and the space are deliberate test data: "app-1:s3cret:with colon" must split after
// "app-1" and keep the rest as the secret.
const std::string kSecret = "s3cret:with colon";
const std::string kRedirect = "myapp://oauth/cb";
// kRedirect written out in percent-encoding for forms and queries; change the two together.
const std::string kRedirectEncoded = "myapp%3A%2F%2Foauth%2Fcb";

// Packs three bytes into 24 bits and emits them as four groups of six. For the single byte "M"
// (0x4D), v is 0x4D0000, the first two groups are 19 and 16, and the result is "TQ==".
std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over
        // the other bits of v.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        // A group that holds no input bits becomes "=": two of them after one leftover byte, one
        // after two.
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string basic(const std::string& id, const std::string& secret) {
    return "Basic " + base64(id + ":" + secret);
}

// Builds a Fault in one expression so that the case tables can hold it. The defaults leave the
// answer's status at 200, the body empty and the delay at zero; tests that depend on a fault
// running out pass times themselves.
Fault fault(const std::string& prefix, Fault::Kind kind, int status = 200, const std::string& body = {},
            int times = -1, std::chrono::milliseconds delay = {}) {
    Fault f;
    f.pathPrefix = prefix;
    f.kind = kind;
    f.status = status;
    f.body = body;
    f.times = times;
    f.delay = delay;
    return f;
}

// Each test gets a fresh service with one client, one token and two HTTP clients, so no fault,
// code or recorded request carries over from another test.
class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        service.registerClient(kClient, kSecret, kRedirect);
        service.addAccessToken("tok", "user-9");
        service.start();
        http = std::make_unique<httplib::Client>(service.httpBase());
        https = std::make_unique<httplib::Client>(service.httpsBase());
        // The test CA is given and verification is on, so requests through this client also check
        // the service's certificate.
        https->set_ca_cert_path(service.caFile().c_str());
        https->enable_server_certificate_verification(true);
    }

    // A failed transfer is recorded as a test failure and gives null, on which a lookup by key
    // yields null again. A body that does not parse gives a discarded value instead of an
    // exception.
    json jsonOf(const httplib::Result& r) {
        EXPECT_TRUE(r) << httplib::to_string(r.error());
        return r ? json::parse(r->body, nullptr, false) : json();
    }

    // Goes over TLS. The content type is a parameter because one test sends a correct form under
    // wrong labels.
    httplib::Result token(const std::string& authorization, const std::string& form,
                          const std::string& contentType = "application/x-www-form-urlencoded") {
        return https->Post("/1.0/token", {{"Authorization", authorization}}, form, contentType);
    }

    // Declared before the clients, so it is destroyed after them.
    Service service;
    std::unique_ptr<httplib::Client> http, https;
};

// The five values must all match, in whatever order the query names them.
TEST_F(ServiceTest, DeveloperSiteVouchesOnlyForAnExactProfile) {
    // The values contain plus, slash, equals, colon and space, so they match only if the query is
    // decoded: "sig%2B%2F%3D" has to become "sig+/=".
    service.vouchForProfile({"sig+/=", "2030-01-01", "127.0.0.1:1/api", "127.0.0.1:2", "dev client"});
    // After the exact match come an expiry one day later, a query with no expiry, and an empty
    // query. A profile that does not match is answered with false, not with an error.
    struct Case {
        std::string query;
        bool verified;
    } cases[] = {
        {"client_id=dev%20client&auth_url=127.0.0.1%3A2&api_url=127.0.0.1%3A1%2Fapi&expiry=2030-01-01&signature=sig%2B%2F%3D",
         true},
        {"signature=sig%2B%2F%3D&expiry=2030-01-02&api_url=127.0.0.1%3A1%2Fapi&auth_url=127.0.0.1%3A2&client_id=dev%20client",
         false},
        {"signature=sig%2B%2F%3D&api_url=127.0.0.1%3A1%2Fapi&auth_url=127.0.0.1%3A2&client_id=dev%20client", false},
        {"", false},
    };
    for (const auto& c : cases) {
        json reply = jsonOf(http->Get("/profiles/verification/?" + c.query));
        // Compares the whole object, so an additional field in the reply would fail too.
        EXPECT_EQ(reply, json({{"verified", c.verified}})) << c.query;
    }
}

TEST_F(ServiceTest, TokenEndpointChecksBasicClientAuthentication) {
    // A complete and valid form, so the rows below differ in nothing but the Authorization header.
    std::string form = "grant_type=client_credentials&redirect_uri=" + kRedirectEncoded + "&client_user_id=u1";
    // The rows are no credentials, a wrong secret, an unknown client, text that is not base64, and
    // a wrong scheme. The Bearer row uses a token that the API accepts, yet it does not
    // authenticate a client.
    struct Case {
        std::string authorization;
        int status;
    } cases[] = {
        {"", 401},
        {basic(kClient, "wrong"), 401},
        {basic("nobody", kSecret), 401},
        {"Basic !!!not-base64", 401},
        {"Bearer tok", 401},
        {basic(kClient, kSecret), 200},
    };
    for (const auto& c : cases) {
        auto r = token(c.authorization, form);
        ASSERT_TRUE(r);
        json reply = json::parse(r->body);
        EXPECT_EQ(r->status, c.status) << c.authorization;
        if (c.status == 200) {
            EXPECT_EQ(reply["token_type"], "bearer");
            EXPECT_FALSE(reply["access_token"].get<std::string>().empty());
        } else {
            // A wrong secret and an unknown client get the same error, so the reply does not tell
            // them apart.
            EXPECT_EQ(reply["error"], "invalid_client");
            EXPECT_FALSE(reply.contains("access_token"));
        }
    }
}

// Follows a code to a token and on to the account it opens, then sends the same form again.
TEST_F(ServiceTest, AuthorizationCodeIsExchangedOnceForATokenOfThePlayer) {
    std::string code = service.issueCode(kClient);
    std::string form = "grant_type=authorization_code&redirect_uri=" + kRedirectEncoded + "&code=" + code;
    auto first = token(basic(kClient, kSecret), form);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    std::string accessToken = json::parse(first->body)["access_token"];
    // issueCode was called without a player, and the account shows the default one.
    EXPECT_EQ(jsonOf(https->Get("/1.0/account?access_token=" + accessToken))["id"], "player-1");

    // Nothing in the form has changed, so the refusal can come only from the code having been
    // used.
    auto again = token(basic(kClient, kSecret), form);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(json::parse(again->body)["error"], "invalid_grant");

    // A second player's code shows that the token is tied to the code's player and not just to the
    // client.
    std::string other = service.issueCode(kClient, "player-2");
    auto forOther = token(basic(kClient, kSecret),
                          "grant_type=authorization_code&redirect_uri=" + kRedirectEncoded + "&code=" + other);
    ASSERT_TRUE(forOther);
    std::string otherToken = json::parse(forOther->body)["access_token"];
    EXPECT_NE(otherToken, accessToken);
    // The path has no version prefix here; the API answers with and without "/1.0".
    EXPECT_EQ(jsonOf(https->Get("/account?access_token=" + otherToken))["id"], "player-2");
}

TEST_F(ServiceTest, TokenRequestErrorsNameTheProblem) {
    // Registered so that a real, unused code can be issued to somebody other than kClient.
    service.registerClient("app-2", "two", "other://cb");
    // The issueCode calls run while the table is built. Those codes are real, so their rows fail
    // on the redirect address or on the client and not because the code is unknown.
    struct Case {
        std::string form;
        int status;
        std::string error;
    } cases[] = {
        {"grant_type=authorization_code&redirect_uri=" + kRedirectEncoded + "&code=unknown", 400, "invalid_grant"},
        {"grant_type=authorization_code&redirect_uri=" + kRedirectEncoded, 400, "invalid_request"},
        {"grant_type=authorization_code&redirect_uri=myapp%3A%2F%2Fother&code=" + service.issueCode(kClient), 400,
         "invalid_grant"},
        // A code handed to another client.
        {"grant_type=authorization_code&redirect_uri=" + kRedirectEncoded + "&code=" + service.issueCode("app-2"),
         400, "invalid_grant"},
        {"grant_type=client_credentials&redirect_uri=" + kRedirectEncoded, 400, "invalid_request"},
        {"grant_type=password&username=a", 400, "unsupported_grant_type"},
        {"", 400, "invalid_request"},
    };
    for (const auto& c : cases) {
        auto r = token(basic(kClient, kSecret), c.form);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.form;
        json reply = json::parse(r->body);
        EXPECT_EQ(reply["error"], c.error) << c.form;
        EXPECT_TRUE(reply.contains("error_description"));
        EXPECT_FALSE(reply.contains("access_token"));
    }

    // The form is read only when it is labelled as one.
    const std::string form = "grant_type=client_credentials&redirect_uri=" + kRedirectEncoded + "&client_user_id=u1";
    for (const std::string type : {"", "application/json", "text/plain"}) {
        auto r = token(basic(kClient, kSecret), form, type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << type;
        EXPECT_EQ(json::parse(r->body)["error"], "invalid_request") << type;
    }
    // The media type must be recognised in any letter case and with a parameter after it.
    auto labelled = token(basic(kClient, kSecret), form, "Application/X-WWW-Form-URLEncoded; charset=UTF-8");
    ASSERT_TRUE(labelled);
    EXPECT_EQ(labelled->status, 200) << labelled->body;
}

// The value "gamer%2042" is "%20" followed by "42", so the account must show "gamer 42".
TEST_F(ServiceTest, ClientCredentialsTokenActsForTheClientUser) {
    auto r = token(basic(kClient, kSecret),
                   "grant_type=client_credentials&redirect_uri=" + kRedirectEncoded + "&client_user_id=gamer%2042");
    ASSERT_TRUE(r);
    std::string accessToken = json::parse(r->body)["access_token"];
    EXPECT_EQ(jsonOf(https->Get("/1.0/account?access_token=" + accessToken))["id"], "gamer 42");
}

// One path segment before the action means a plain bet; two mean a credit bet, with the second
// segment as the credit game.
TEST_F(ServiceTest, BetRoutesEchoWhatTheyReceived) {
    // The expected credit game is a json value so that a row can ask for null where the path names
    // none.
    struct Case {
        std::string path;
        std::string kind, game;
        json creditGame;
    } cases[] = {
        {"/1.0/games/g1/bet", "bet", "g1", nullptr},
        {"/games/g1/unbacked-bet", "unbacked_bet", "g1", nullptr},
        {"/1.0/games/g1/g2/bet", "credit_bet", "g1", "g2"},
        {"/1.0/games/g1/g2/unbacked-bet", "unbacked_credit_bet", "g1", "g2"},
    };
    for (const auto& c : cases) {
        // The query holds "a%20b" so that the echo can be checked for being the raw text and not
        // the decoded "a b".
        auto r = https->Post(c.path + "?access_token=tok&x=a%20b", R"({"stake": 5, "pick": ["red"]})",
                            "application/json");
        json reply = jsonOf(r);
        EXPECT_EQ(r->status, 200) << c.path;
        EXPECT_EQ(reply["kind"], c.kind) << c.path;
        EXPECT_EQ(reply["game"], c.game);
        EXPECT_EQ(reply["credit_game"], c.creditGame);
        EXPECT_EQ(reply["method"], "POST");
        EXPECT_EQ(reply["path"], c.path);
        EXPECT_EQ(reply["query"], "access_token=tok&x=a%20b");
        EXPECT_EQ(reply["content_type"], "application/json");
        // Compared as parsed JSON, so spacing and key order do not matter.
        EXPECT_EQ(reply["data"], json::parse(R"({"stake": 5, "pick": ["red"]})"));
        EXPECT_EQ(reply["user_id"], "user-9");
        EXPECT_FALSE(reply["id"].get<std::string>().empty());
    }
}

// Each row breaks one rule, and both the status and the error name are checked.
TEST_F(ServiceTest, ApiRefusesBadTokensBodiesAndMethods) {
    // An absent, unknown or empty token gives 401. The rows after that carry a good token, so what
    // fails is the body, the method or the path. In the last row the game segment is empty, which
    // counts as no route (404).
    struct Case {
        std::string method, path, body;
        int status;
        std::string error;
    } cases[] = {
        {"POST", "/1.0/games/g/bet", "{}", 401, "invalid_token"},
        {"POST", "/1.0/games/g/bet?access_token=nope", "{}", 401, "invalid_token"},
        {"GET", "/1.0/account", "", 401, "invalid_token"},
        {"GET", "/account/wallet?access_token=", "", 401, "invalid_token"},
        {"POST", "/1.0/games/g/bet?access_token=tok", "{not json", 400, "invalid_request"},
        {"POST", "/1.0/games/g/bet?access_token=tok", "\xff\xfe{}", 400, "invalid_request"},
        {"GET", "/1.0/games/g/bet?access_token=tok", "", 405, "method_not_allowed"},
        {"POST", "/1.0/account?access_token=tok", "", 405, "method_not_allowed"},
        {"GET", "/1.0/nothing?access_token=tok", "", 404, "not_found"},
        {"POST", "/1.0/games//bet?access_token=tok", "{}", 404, "not_found"},
    };
    for (const auto& c : cases) {
        // A GET row's body column is not sent.
        auto r = c.method == "GET" ? https->Get(c.path) : https->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(json::parse(r->body)["error"], c.error) << c.path;
    }
}

// Uses plain HTTP without the version prefix for one route and TLS with it for the other. The
// wallet is checked by type alone, so its figures may change freely.
TEST_F(ServiceTest, AccountAndWalletAnswerForTheTokensPlayer) {
    json account = jsonOf(http->Get("/account?access_token=tok"));
    EXPECT_EQ(account["id"], "user-9");
    EXPECT_TRUE(account.contains("username"));
    json wallet = jsonOf(https->Get("/1.0/account/wallet?access_token=tok"));
    EXPECT_TRUE(wallet["balance"].is_number());
    EXPECT_TRUE(wallet["currency"].is_string());
}

// A failing entry must not fail the batch: the whole answers 200, and each entry has its own code
// at its own position.
TEST_F(ServiceTest, BatchRunsEachEntryAndAnswersBodiesAsText) {
    // In nlohmann's list syntax a list made up only of pairs that start with a string becomes an
    // object, and other lists become arrays. The missing names, bodies and url are part of the
    // test.
    json batch = {{"requests",
                   {{{"url", "/games/g/bet"}, {"method", "POST"}, {"name", "first"}, {"body", {{"stake", 1}}}},
                    {{"url", "/games/g/h/unbacked-bet"}, {"method", "POST"}, {"depends_on", {"first"}}},
                    {{"url", "/account/wallet"}, {"method", "GET"}},
                    {{"url", "/nowhere"}, {"method", "GET"}, {"name", "lost"}},
                    {{"url", "/account"}, {"method", "FROB"}},
                    {{"method", "GET"}},
                    {{"url", "/account"}, {"method", "POST"}}}}};
    auto r = https->Post("/1.0/batch?access_token=tok", batch.dump(), "application/json");
    json reply = jsonOf(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(reply.size(), 1u);
    const json& responses = reply["responses"];
    ASSERT_EQ(responses.size(), 7u);
    // By position: 404 for the unknown path, 400 for the method "FROB", 400 for the entry without
    // a url, and 405 for POST on a route that takes GET.
    int codes[] = {200, 200, 200, 404, 400, 400, 405};
    // An entry sent without a name is answered with a null name.
    json names[] = {"first", nullptr, nullptr, "lost", nullptr, nullptr, nullptr};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(responses[i]["code"], codes[i]) << i;
        EXPECT_EQ(responses[i]["name"], names[i]) << i;
        ASSERT_TRUE(responses[i]["body"].is_string()) << i;
        // The body is a string that holds JSON, and this must be so for refused entries too.
        EXPECT_FALSE(json::parse(responses[i]["body"].get<std::string>(), nullptr, false).is_discarded()) << i;
    }
    json firstBody = json::parse(responses[0]["body"].get<std::string>());
    EXPECT_EQ(firstBody["kind"], "bet");
    EXPECT_EQ(firstBody["data"], json({{"stake", 1}}));
    EXPECT_EQ(firstBody["user_id"], "user-9");
    EXPECT_EQ(json::parse(responses[1]["body"].get<std::string>())["kind"], "unbacked_credit_bet");
    // The second entry had no body, so the echoed data is null.
    EXPECT_EQ(json::parse(responses[1]["body"].get<std::string>())["data"], nullptr);
    EXPECT_TRUE(json::parse(responses[2]["body"].get<std::string>()).contains("balance"));

    // The entries ran in-process: only the batch itself came over the wire.
    EXPECT_EQ(service.requests().size(), 1u);
}

// The list of requests must be an array inside an object: an object in its place, or a bare array,
// gives 400. An empty list is valid and yields an empty list of responses. The row with the bad
// token has a valid body, so the 401 is due to the token.
TEST_F(ServiceTest, BatchRefusesBadBodiesAndTokens) {
    struct Case {
        std::string query, body;
        int status;
    } cases[] = {
        {"access_token=tok", "not json", 400},
        {"access_token=tok", R"({"requests": {}})", 400},
        {"access_token=tok", R"([])", 400},
        {"access_token=bad", R"({"requests": []})", 401},
        {"access_token=tok", R"({"requests": []})", 200},
    };
    for (const auto& c : cases) {
        auto r = https->Post("/1.0/batch?" + c.query, c.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body;
        json reply = json::parse(r->body);
        if (c.status == 200) {
            EXPECT_EQ(reply, json({{"responses", json::array()}}));
        } else {
            EXPECT_TRUE(reply.contains("error"));
        }
    }
}

// The state goes in unchanged, so callers pass it already percent-encoded.
std::string pageQuery(const std::string& state) {
    return "client_id=" + kClient + "&redirect_uri=" + kRedirectEncoded + "&state=" + state + "&response_type=code";
}

// Finds the link by its exact markup, id first and then href, and returns the href still
// HTML-escaped. The id becomes part of the pattern, so it must not contain regex characters that
// have a meaning.
std::string linkHref(const std::string& page, const std::string& id) {
    std::smatch m;
    std::regex link("<a id=\"" + id + "\" href=\"([^\"]*)\">");
    // The fallback text equals none of the expected addresses, so a missing link shows up in the
    // comparison.
    return std::regex_search(page, m, link) ? m[1].str() : std::string("<none>");
}

// Checks each link's full address, then redeems the code taken from the allow link.
TEST_F(ServiceTest, AuthorizationPageOffersAllowDenyAndCloseLinks) {
    auto r = https->Get("/track?action=authorize&" + pageQuery("ST-1") + "&device_identifier=D&link_back_to_game=true");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Content-Type").find("text/html"), std::string::npos);
    EXPECT_NE(r->body.find("window.overlay_close_button = \"1\""), std::string::npos);

    // Kept in a variable because the match results point into this string and m[1] is still read
    // at the end of the test.
    std::string allow = linkHref(r->body, "allow");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(allow, m, std::regex("myapp://oauth/cb\\?state=ST-1&amp;code=([0-9a-f]+)")))
        << allow;
    // The ampersands are HTML-escaped once for the attribute, while the spaces in the description
    // are plus signs from the query encoding.
    EXPECT_EQ(linkHref(r->body, "deny"),
              "myapp://oauth/cb?state=ST-1&amp;error=access_denied&amp;error_description=The+user+denied+access");
    EXPECT_EQ(linkHref(r->body, "close"),
              "myapp://oauth/cb?state=ST-1&amp;error=access_denied&amp;error_description=user_close");
    // This link carries neither state nor error, only the action.
    EXPECT_EQ(linkHref(r->body, "close-action"), "myapp://oauth/cb?action=close");

    // The page's code is the one the token endpoint takes.
    auto t = token(basic(kClient, kSecret),
                   "grant_type=authorization_code&redirect_uri=" + kRedirectEncoded + "&code=" + m[1].str());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200) << t->body;
}

TEST_F(ServiceTest, AuthorizationPageStartsASessionOrKeepsTheOneItIsGiven) {
    auto fresh = https->Get("/authorize?" + pageQuery("a"));
    ASSERT_TRUE(fresh);
    // Has to stay alive and unchanged: m points into it and supplies the session for the request
    // with a Cookie header.
    std::string cookie = fresh->get_header_value("Set-Cookie");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cookie, m, std::regex("wagerin-players=([0-9a-f]{32}); Path=/; Secure; HttpOnly")))
        << cookie;
    // Over plain HTTP (a developer's host), not Secure: it could not come back.
    auto plain = http->Get("/authorize?" + pageQuery("p"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::regex_match(plain->get_header_value("Set-Cookie"),
                                 std::regex("wagerin-players=[0-9a-f]{32}; Path=/; HttpOnly")))
        << plain->get_header_value("Set-Cookie");

    // Sent without a cookie, so it must start a session of its own.
    auto another = https->Get("/authorize?" + pageQuery("b"));
    EXPECT_NE(another->get_header_value("Set-Cookie"), cookie);

    // The session stands second in the header, so the service has to find it among other cookies.
    // Having found it, it must not set a new one.
    auto kept = https->Get("/authorize?" + pageQuery("c"), {{"Cookie", "other=1; wagerin-players=" + m[1].str()}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
    EXPECT_FALSE(kept->has_header("Set-Cookie"));
}

TEST_F(ServiceTest, AuthorizationPageEscapesReflectedValues) {
    // The state decodes to "><script>alert(1)</script>&x=', which would close the href attribute
    // and open a script if it were written out as it is.
    auto r = https->Get("/authorize?" + pageQuery("%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E%26x%3D'"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(linkHref(r->body, "close-action"), "myapp://oauth/cb?action=close");
    // The state is encoded anew rather than copied: "alert(1)" was sent with bare parentheses and
    // comes back as "alert%281%29", and the bare quote as "%27".
    EXPECT_EQ(linkHref(r->body, "close"),
              "myapp://oauth/cb?state=%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26x%3D%27&amp;error=access_denied&amp;"
              "error_description=user_close");

    // An unknown client id is shown on the error page, escaped.
    auto bad = https->Get("/authorize?client_id=%3Cb%3E&redirect_uri=x&state=s&response_type=code");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->body.find("<b>"), std::string::npos);
}

TEST_F(ServiceTest, AuthorizationPageRefusesBadParametersWithoutLinks) {
    // Valid in itself, so the first two rows fail only because of the action.
    std::string good = pageQuery("s");
    // The other rows are an unknown client, an unregistered redirect address, a missing state and
    // a wrong response type.
    std::string cases[] = {
        "/track?" + good,                                     // no action=authorize
        "/track?action=other&" + good,                        //
        "/authorize?client_id=nobody&redirect_uri=" + kRedirectEncoded + "&state=s&response_type=code",
        "/authorize?client_id=" + kClient + "&redirect_uri=myapp%3A%2F%2Fevil&state=s&response_type=code",
        "/authorize?client_id=" + kClient + "&redirect_uri=" + kRedirectEncoded + "&response_type=code",
        "/authorize?client_id=" + kClient + "&redirect_uri=" + kRedirectEncoded + "&state=s&response_type=token",
    };
    for (const auto& path : cases) {
        auto r = https->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << path;
        // The error page must offer no way to the redirect address, since that address may be the
        // very thing that was refused, and it must not reveal a code.
        EXPECT_EQ(r->body.find("<a "), std::string::npos) << path;
        EXPECT_EQ(r->body.find("code="), std::string::npos) << path;
    }
}

// The value is put into a script, so it has to come out as a valid literal whatever the query
// holds.
TEST_F(ServiceTest, CloseButtonPageBuildsAValidScriptLiteral) {
    struct Case {
        std::string value;   // encoded in the query
        std::string script;  // what the page assigns
    } cases[] = {
        {"1", "window.overlay_close_button = 1;"},
        {"", "window.overlay_close_button = \"\";"},
        {"0", "window.overlay_close_button = 0;"},
        {"null", "window.overlay_close_button = null;"},
        {"undefined", "window.overlay_close_button = undefined;"},
        {"%7B%7D", "window.overlay_close_button = {};"},
        {"yes", "window.overlay_close_button = \"yes\";"},
        {"%3C%2Fscript%3E%3Cscript%3Ex()%3C%2Fscript%3E",
         "window.overlay_close_button = \"\\u003c/script\\u003e\\u003cscript\\u003ex()\\u003c/script\\u003e\";"},
        {"%22%5Cu2028%22", "window.overlay_close_button = \"\\u2028\";"},
    };
    for (const auto& c : cases) {
        auto r = http->Get("/pages/close-button?value=" + c.value);
        ASSERT_TRUE(r);
        // The search includes both script tags, so nothing may stand before or after the
        // assignment.
        EXPECT_NE(r->body.find("<script>" + c.script + "</script>"), std::string::npos) << c.value << "\n" << r->body;
    }
    auto plain = https->Get("/pages/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body.find("overlay_close_button"), std::string::npos);
}

// The same kind of target is escaped differently by place: as HTML in a link, as a script string
// in the navigating page, and not at all in the Location header.
TEST_F(ServiceTest, NavigationPagesRefuseScriptTargetsAndEscapeOthers) {
    auto link = https->Get("/pages/link?to=myapp%3A%2F%2Fcb%3Fa%3D1%26b%3D%22x%22");
    ASSERT_TRUE(link);
    EXPECT_EQ(linkHref(link->body, "go"), "myapp://cb?a=1&amp;b=&quot;x&quot;");

    auto navigate = https->Get("/pages/navigate?to=myapp%3A%2F%2Fcb%3Faction%3Dclose%3C%2Fscript%3E");
    ASSERT_TRUE(navigate);
    EXPECT_NE(navigate->body.find("location.href = \"myapp://cb?action=close\\u003c/script\\u003e\""),
              std::string::npos)
        << navigate->body;

    auto redirect = https->Get("/pages/redirect?to=myapp%3A%2F%2Fcb%3Fcode%3D1");
    ASSERT_TRUE(redirect);
    // The client does not follow redirects by default, so the 302 itself can be examined.
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->get_header_value("Location"), "myapp://cb?code=1");

    // The second target decodes to a leading space, mixed case and a tab inside the scheme's name.
    // Browsers drop such characters when they read an address, so a plain comparison with
    // "javascript:" would let it through.
    for (std::string to : {"javascript%3Aalert(1)", "%20JaVa%09Script%3Ax", "data%3Atext%2Fhtml%2C1", ""}) {
        for (std::string page : {"link", "navigate", "redirect"})
            EXPECT_EQ(https->Get("/pages/" + page + "?to=" + to)->status, 400) << page << " " << to;
    }
    // Decodes to a path, a line break and a Set-Cookie line. Copied into Location as it is, it
    // would add a header to the response.
    auto split = https->Get("/pages/redirect?to=%2Fpages%2Fplain%0D%0ASet-Cookie%3A%20x%3D1");
    EXPECT_EQ(split->status, 400);
    EXPECT_FALSE(split->has_header("Set-Cookie"));
}

// A semicolon ends a cookie's name or value, so one in either is refused; otherwise the third
// query below could add a Domain attribute. An empty name is refused too.
TEST_F(ServiceTest, SetCookiePageSetsOnlyWellFormedCookies) {
    auto good = http->Get("/pages/set-cookie?name=flavour&value=oat-1");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->get_header_value("Set-Cookie"), "flavour=oat-1; Path=/");
    for (std::string query : {"name=a%3Bb&value=1", "name=a&value=1%3B%20Domain%3Devil", "name=&value=1"}) {
        auto bad = http->Get("/pages/set-cookie?" + query);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 400) << query;
        EXPECT_FALSE(bad->has_header("Set-Cookie")) << query;
    }
}

// This client runs no scripts, so the pages can be fetched without being caught in them; just
// their delivery is checked.
TEST_F(ServiceTest, ScriptTrapPagesAreServed) {
    for (std::string path : {"/pages/loop", "/pages/alloc", "/pages/recurse", "/pages/slow?ms=1"}) {
        auto r = https->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
    }
    // The count goes up by one at each step, so n=4 leads to n=5 and each address in the chain is
    // new.
    auto loop = https->Get("/pages/redirect-loop?n=4");
    EXPECT_NE(loop->body.find("/pages/redirect-loop?n=5"), std::string::npos);
}

// Each kind of fault must replace a request that would otherwise succeed. The prefixes are written
// with and without "/1.0", and both must match the versioned path.
TEST_F(ServiceTest, FaultsReplaceTheAnswer) {
    struct Case {
        Fault fault;
        int status;
        std::string body;
    } cases[] = {
        {fault("/1.0/account", Fault::Kind::Status, 503, R"({"error":"busy"})"), 503, R"({"error":"busy"})"},
        {fault("/account", Fault::Kind::NotJSON), 200, "<html>this is not JSON</html>"},
        {fault("/account", Fault::Kind::NotUTF8), 200, "\xff\xfe{}"},
        {fault("/account", Fault::Kind::Empty), 200, ""},
    };
    for (auto& c : cases) {
        // Removes the previous row's fault, which has no limit of its own and could answer in
        // place of the new one.
        service.clearFaults();
        service.addFault(c.fault);
        auto r = https->Get("/1.0/account?access_token=tok");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    service.clearFaults();
    EXPECT_EQ(jsonOf(https->Get("/1.0/account?access_token=tok"))["id"], "user-9");
}

TEST_F(ServiceTest, HugeBodyIsOneLargeJSONObject) {
    service.addFault(fault("/games/", Fault::Kind::HugeBody));
    auto r = http->Post("/1.0/games/g/bet?access_token=tok", "{}", "application/json");
    ASSERT_TRUE(r);
    // Exactly 10,485,760 bytes. The parse that follows shows that the size was not reached by
    // breaking the JSON.
    EXPECT_EQ(r->body.size(), 10u * 1024 * 1024);
    EXPECT_TRUE(json::parse(r->body).is_object());
}

TEST_F(ServiceTest, DropClosesTheConnectionWithoutAReplyOverBothSchemes) {
    // The two uses are shared between the schemes: the plain request takes one and the TLS request
    // the other.
    service.addFault(fault("/account", Fault::Kind::Drop, 200, {}, 2));
    auto plain = http->Get("/account?access_token=tok");
    EXPECT_FALSE(plain);
    auto tls = https->Get("/account?access_token=tok");
    EXPECT_FALSE(tls);
    // Limited to two requests: the third is answered.
    EXPECT_EQ(jsonOf(http->Get("/account?access_token=tok"))["id"], "user-9");
}

// libcurl quietly retries a request that dies without a reply on a reused
// connection; a dropped request must still reach it as a failure.
TEST_F(ServiceTest, DropOnAReusedConnectionStillFailsTheTransfer) {
    // The same handle is used for all transfers, because that is how libcurl keeps and reuses a
    // connection.
    CURL* curl = curl_easy_init();
    ASSERT_TRUE(curl);
    std::string url = service.httpBase() + "/account?access_token=tok";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl_easy_setopt takes variable arguments, so the plus sign turns the lambda into the
    // function pointer it expects. Returning the full size tells libcurl that the data was taken;
    // without a callback it would print the body.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    // Read after the first transfer, so the connection that is to be reused is already counted.
    long before = service.connectionsAccepted();
    service.addFault(fault("/account", Fault::Kind::Drop, 200, {}, 1));
    EXPECT_NE(curl_easy_perform(curl), CURLE_OK);
    EXPECT_EQ(service.connectionsAccepted(), before);  // it was the same connection
    // The fault was good for one request and is used up, so the same handle succeeds again.
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
}

// Two faults share a prefix. The first answers once with 500 and is used up, which lets the second
// take the next request.
TEST_F(ServiceTest, FaultTimesAndDelayAreHonoured) {
    service.addFault(fault("/account", Fault::Kind::Status, 500, "{}", 1));
    // Kind None leaves the answer alone, so just the delay is added and the status is still 200.
    service.addFault(fault("/account", Fault::Kind::None, 200, {}, -1, std::chrono::milliseconds(150)));
    EXPECT_EQ(https->Get("/account?access_token=tok")->status, 500);
    auto start = std::chrono::steady_clock::now();
    auto delayed = https->Get("/account?access_token=tok");
    // Only a lower bound is checked; a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(delayed->status, 200);
}

TEST_F(ServiceTest, RequestsAreRecordedAsSent) {
    https->set_url_encode(false);  // send the query exactly as written
    https->Post("/1.0/games/g/bet?access_token=tok&name=a%2Bb+c", {{"X-Test", "1"}}, "{\"a\":1}", "application/json");
    http->Get("/account?access_token=tok");
    http->Get("/_admin/connections");
    // Waits for the two expected records, for at most five seconds, instead of assuming that they
    // are there as soon as the replies are.
    ASSERT_TRUE(service.waitForRequests(2, std::chrono::seconds(5)));
    auto all = service.requests();
    ASSERT_EQ(all.size(), 2u);  // admin requests are not recorded
    const auto& bet = all[0];
    EXPECT_EQ(bet.method, "POST");
    EXPECT_EQ(bet.path, "/1.0/games/g/bet");
    EXPECT_EQ(bet.rawQuery, "access_token=tok&name=a%2Bb+c");
    // The record keeps both forms. In "a%2Bb+c" the "%2B" decodes to a plus and the bare plus to a
    // space, giving "a+b c".
    EXPECT_EQ(bet.query.at("name"), "a+b c");
    EXPECT_EQ(bet.body, "{\"a\":1}");
    EXPECT_TRUE(bet.tls);
    EXPECT_FALSE(all[1].tls);
    bool sawHeader = false;
    for (const auto& [name, value] : bet.headers) sawHeader = sawHeader || (name == "X-Test" && value == "1");
    EXPECT_TRUE(sawHeader);
    // cpp-httplib can add this entry for the peer's address to the headers it hands on; the client
    // did not send it, so the record must leave it out.
    for (const auto& [name, value] : bet.headers) EXPECT_NE(name, "REMOTE_ADDR");

    // Selects by the start of the path, so the unversioned account request is not counted.
    EXPECT_EQ(service.requestsTo("/1.0/").size(), 1u);
    service.clearRequests();
    EXPECT_TRUE(service.requests().empty());
    // Nothing is sent after the clearing, so the wait must run out and report false.
    EXPECT_FALSE(service.waitForRequests(1, std::chrono::milliseconds(20)));
}

// Sets up a client, a token, a profile and a fault over HTTP, then shows that each takes effect on
// the ordinary routes.
TEST_F(ServiceTest, AdminEndpointsMirrorTheInProcessControls) {
    // Control calls must answer 200. A failure here is recorded but does not end the test.
    auto post = [&](const std::string& path, const json& body) {
        auto r = http->Post(path, body.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 200) << path << (r ? r->body : "");
    };
    post("/_admin/client", {{"client_id", "c2"}, {"client_secret", "x"}, {"redirect_uri", "c2://cb"}});
    post("/_admin/token", {{"access_token", "t2"}, {"user_id", "u2"}});
    post("/_admin/profile",
         {{"signature", "s"}, {"expiry", "e"}, {"api_url", "a"}, {"auth_url", "b"}, {"client_id", "c2"}});
    post("/_admin/fault", {{"path_prefix", "/account/wallet"}, {"kind", "status"}, {"status", 418}, {"body", "{}"},
                           {"times", 1}});

    auto code = http->Post("/_admin/code", json({{"client_id", "c2"}}).dump(), "application/json");
    std::string issued = json::parse(code->body)["code"];
    auto t = https->Post("/token", {{"Authorization", basic("c2", "x")}},
                        "grant_type=authorization_code&redirect_uri=c2%3A%2F%2Fcb&code=" + issued,
                        "application/x-www-form-urlencoded");
    EXPECT_EQ(t->status, 200) << t->body;
    EXPECT_EQ(jsonOf(http->Get("/account?access_token=t2"))["id"], "u2");
    EXPECT_EQ(jsonOf(http->Get("/profiles/verification/?signature=s&expiry=e&api_url=a&auth_url=b&client_id=c2")),
              json({{"verified", true}}));
    // The fault was limited to one request, and this one uses it.
    EXPECT_EQ(http->Get("/account/wallet?access_token=t2")->status, 418);

    json listed = jsonOf(http->Get("/_admin/requests"));
    // The four are the token, account, verification and wallet requests, in that order; the
    // control requests are left out.
    ASSERT_EQ(listed["requests"].size(), 4u);
    EXPECT_EQ(listed["requests"][0]["path"], "/token");
    EXPECT_EQ(listed["requests"][0]["tls"], true);
    // The prefix arrives encoded and matches both the account and the wallet request.
    EXPECT_EQ(jsonOf(http->Get("/_admin/requests?prefix=%2Faccount"))["requests"].size(), 2u);
    long reported = jsonOf(http->Get("/_admin/connections"))["connections"];
    EXPECT_GT(reported, 0);
    EXPECT_EQ(reported, service.connectionsAccepted());  // that request's connection was counted first

    // Set without a limit, so the account request after the reset can succeed only if the reset
    // removed it. The token t2 has to survive that reset.
    post("/_admin/fault", {{"path_prefix", "/account"}, {"kind", "drop"}});
    post("/_admin/reset", json::object());
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(http->Get("/account?access_token=t2")->status, 200);

    // An unknown kind of fault and a body that is not an object are refused, not ignored.
    EXPECT_EQ(http->Post("/_admin/fault", R"({"kind": "meltdown"})", "application/json")->status, 400);
    EXPECT_EQ(http->Post("/_admin/client", "[]", "application/json")->status, 400);
}

TEST_F(ServiceTest, ConnectionsAreCountedOncePerKeptAliveConnection) {
    // The client connects at its first request, so its connection is not in this number yet.
    long before = service.connectionsAccepted();
    http->set_keep_alive(true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(http->Get("/account?access_token=tok"));
    EXPECT_EQ(service.connectionsAccepted(), before + 1);
    // A second client cannot share the first one's connection, so it adds exactly one.
    httplib::Client other(service.httpsBase());
    other.set_ca_cert_path(service.caFile().c_str());
    ASSERT_TRUE(other.Get("/pages/plain"));
    EXPECT_EQ(service.connectionsAccepted(), before + 2);
}

TEST_F(ServiceTest, TLSIsTrustedOnlyThroughTheTestCA) {
    // The certificate has to be valid for this name as well as for the numeric address the other
    // tests use.
    httplib::Client byName("https://localhost:" + std::to_string(service.httpsPort()));
    byName.set_ca_cert_path(service.caFile().c_str());
    EXPECT_TRUE(byName.Get("/pages/plain"));

    // Given the same CA file as the clients that succeed, so what is refused is this endpoint's
    // certificate.
    httplib::Client untrusted(service.untrustedHttpsBase());
    untrusted.set_ca_cert_path(service.caFile().c_str());
    auto refused = untrusted.Get("/pages/plain");
    EXPECT_FALSE(refused);

    // The counterpart: with verification off the same endpoint answers, so the refusal above was
    // not caused by a dead port.
    httplib::Client unchecked(service.untrustedHttpsBase());
    unchecked.enable_server_certificate_verification(false);
    EXPECT_TRUE(unchecked.Get("/pages/plain"));
}

// Stands outside the fixture because it stops the service itself and needs a second one beside it.
TEST(ServiceLifecycle, StopsPromptlyWithIdleKeptAliveConnections) {
    Service service;
    service.start();
    httplib::Client client(service.httpBase());
    client.set_keep_alive(true);
    ASSERT_TRUE(client.Get("/pages/plain"));
    // A second service with the same certificate directory reuses the files.
    Service second(wagerin_service::Options{"127.0.0.1", 0, 0,
                                            std::filesystem::path(service.caFile()).parent_path().string()});
    second.start();
    EXPECT_EQ(second.caFile(), service.caFile());
    second.stop();
    // The client still holds its idle connection here, and stopping must not wait for it to go
    // away.
    service.stop();
    // The client object is unchanged and would be served if the service were still listening.
    EXPECT_FALSE(client.Get("/pages/plain"));
}

}  // namespace
