#pragma once
// What the service answers: its registry of clients, codes, tokens and
// profiles, and the handlers of the API, the developer site and the pages.
// Handlers take parsed requests and give replies, so that the batch can run
// API calls in-process and the HTTP layer stays thin.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/service.h"

namespace wagerin_service {

// JSON replies name their charset. cpp-httplib compresses only the bare
// "application/json" type, and compressing (with Brotli, which the client
// offers) cost about a millisecond per reply: far more than the transfer on
// loopback.
inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";

struct Reply {
    int status = 200;
    std::string contentType = kJSONContentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply jsonReply(int status, const nlohmann::json& body);
Reply errorReply(int status, const std::string& error, const std::string& description);

// Clients, codes, tokens, sessions and profiles; safe to use from any thread.
class Registry {
public:
    struct Client {
        std::string secret;
        std::string redirectURI;
    };
    struct Grant {
        std::string clientID;
        std::string userID;
    };

    explicit Registry(std::string apiVersion) : apiVersion_(std::move(apiVersion)) {}
    const std::string& apiVersion() const { return apiVersion_; }

    void registerClient(const std::string& id, const std::string& secret, const std::string& redirectURI);
    std::optional<Client> client(const std::string& id) const;

    std::string issueCode(const std::string& clientID, const std::string& userID);
    // The grant of a code, which is used up by this call.
    std::optional<Grant> redeemCode(const std::string& code);

    std::string issueToken(const std::string& userID);
    void addToken(const std::string& token, const std::string& userID);
    std::optional<std::string> userForToken(const std::string& token) const;
    std::map<std::string, std::string> tokens() const;

    void vouch(const ProfileTexts& profile);
    bool vouches(const ProfileTexts& profile) const;

    std::string nextBetID();

private:
    const std::string apiVersion_;
    mutable std::mutex mutex_;
    std::map<std::string, Client> clients_;
    std::map<std::string, Grant> codes_;
    std::map<std::string, std::string> tokens_;
    std::vector<ProfileTexts> profiles_;
    long bets_ = 0;
};

// "/1.0/account" to "/account"; other paths stay as they are.
std::string stripVersion(const std::string& path, const std::string& version);

// One call of the API, as it came over HTTP or out of a batch entry.
struct ApiCall {
    std::string method;
    std::string path;      // without the version segment and the query
    std::string sentPath;  // as sent, with the version segment; empty: `path`
    std::string rawQuery;  // as sent
    std::map<std::string, std::string> query;
    std::string body;
    std::string contentType;
    std::string authorization;  // the "Authorization" header
    bool inBatch = false;
};

// The user id a page login and issueCode() give when no other is named.
inline const std::string kDefaultUserID = "player-1";

// Token, bets, account, wallet and batch; nullopt when the path is none of them.
std::optional<Reply> handleApi(Registry& registry, const ApiCall& call);

// The developer site's profile verification.
Reply verifyProfile(const Registry& registry, const std::map<std::string, std::string>& query);

// The authorization page; `cookieHeader` is the request's "Cookie" header,
// `overTLS` whether it came over HTTPS (the session cookie is then Secure).
Reply authorizationPage(Registry& registry, const std::map<std::string, std::string>& query,
                        const std::string& cookieHeader, bool fromTrack, bool overTLS);

// The pages for the web view's tests; nullopt for other paths. `sleep` waits
// for a while, or less when the service stops.
std::optional<Reply> testPage(const std::string& path, const std::map<std::string, std::string>& query,
                              const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace wagerin_service
