#include "service/handlers.h"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>

#include "service/text.h"

namespace wagerin_service {

using nlohmann::json;

Reply jsonReply(int status, const json& body) {
    Reply reply;
    reply.status = status;
    reply.body = text::dump(body);
    return reply;
}

Reply errorReply(int status, const std::string& error, const std::string& description) {
    return jsonReply(status, {{"error", error}, {"error_description", description}});
}

// --- Registry ---------------------------------------------------------------

void Registry::registerClient(const std::string& id, const std::string& secret, const std::string& redirectURI) {
    std::lock_guard lock(mutex_);
    clients_[id] = Client{secret, redirectURI};
}

std::optional<Registry::Client> Registry::client(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return std::nullopt;
    return it->second;
}

std::string Registry::issueCode(const std::string& clientID, const std::string& userID) {
    std::string code = text::randomHex(16);
    std::lock_guard lock(mutex_);
    codes_[code] = Grant{clientID, userID};
    return code;
}

// Lookup and removal share one lock, so when two requests bring the same code just one gets the
// grant.
std::optional<Registry::Grant> Registry::redeemCode(const std::string& code) {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(code);
    if (it == codes_.end()) return std::nullopt;
    Grant grant = it->second;
    codes_.erase(it);
    return grant;
}

std::string Registry::issueToken(const std::string& userID) {
    std::string token = text::randomHex(20);
    addToken(token, userID);
    return token;
}

void Registry::addToken(const std::string& token, const std::string& userID) {
    std::lock_guard lock(mutex_);
    tokens_[token] = userID;
}

std::map<std::string, std::string> Registry::tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
}

std::optional<std::string> Registry::userForToken(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

void Registry::vouch(const ProfileTexts& profile) {
    std::lock_guard lock(mutex_);
    profiles_.push_back(profile);
}

bool Registry::vouches(const ProfileTexts& p) const {
    std::lock_guard lock(mutex_);
    for (const auto& v : profiles_) {
        // All five texts must match exactly within one entry; the same URL written with a trailing
        // slash counts as different.
        if (v.signature == p.signature && v.expiry == p.expiry && v.apiHost == p.apiHost &&
            v.authHost == p.authHost && v.clientID == p.clientID)
            return true;
    }
    return false;
}

std::string Registry::nextBetID() {
    std::lock_guard lock(mutex_);
    return "bet-" + std::to_string(++bets_);
}

// Takes a leading version segment off a path. With version "v1", "/v1/games" becomes "/games" and
// "/v1" becomes "/", while "/v10/games" stays as it is because the prefix must end at a slash or
// at the end of the path.
std::string stripVersion(const std::string& path, const std::string& version) {
    std::string prefix = "/" + version;
    if (!version.empty() && text::startsWith(path, prefix) &&
        (path.size() == prefix.size() || path[prefix.size()] == '/'))
        return path.size() == prefix.size() ? "/" : path.substr(prefix.size());
    return path;
}

// --- API --------------------------------------------------------------------

namespace {

const std::string kGames = "/games/";

bool sameSecret(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first;
    // its running time does not show where the contents differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string queryValue(const std::map<std::string, std::string>& query, const std::string& key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
}

Reply methodNotAllowed() {
    return errorReply(405, "method_not_allowed", "This path does not take that method");
}

Reply tokenError(int status, const std::string& error, const std::string& description) {
    Reply reply = errorReply(status, error, description);
    reply.headers.emplace_back("Cache-Control", "no-store");
    if (status == 401) reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"wagerin\"");
    return reply;
}

// True for the media type application/x-www-form-urlencoded, parameters
// (such as a charset) allowed.
bool isFormType(const std::string& contentType) {
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type == "application/x-www-form-urlencoded";
}

// POST /token: HTTP Basic client authentication and a form body, read only
// when it is labelled as a form (RFC 6749 3.2).
Reply tokenEndpoint(Registry& registry, const ApiCall& call) {
    static const std::string basic = "Basic ";
    if (!text::startsWith(call.authorization, basic))
        return tokenError(401, "invalid_client", "Client authentication is required");
    auto credential = text::base64Decode(call.authorization.substr(basic.size()));
    std::size_t colon = credential ? credential->find(':') : std::string::npos;
    if (colon == std::string::npos) return tokenError(401, "invalid_client", "Client authentication failed");
    std::string clientID = credential->substr(0, colon);
    auto client = registry.client(clientID);
    if (!client || !sameSecret(client->secret, credential->substr(colon + 1)))
        return tokenError(401, "invalid_client", "Client authentication failed");

    if (!isFormType(call.contentType))
        return tokenError(400, "invalid_request", "The request must be application/x-www-form-urlencoded");
    auto form = text::parseQuery(call.body);
    std::string grantType = queryValue(form, "grant_type");
    std::string userID;
    if (grantType == "authorization_code") {
        std::string code = queryValue(form, "code");
        if (code.empty()) return tokenError(400, "invalid_request", "The code is missing");
        auto grant = registry.redeemCode(code);
        if (!grant || grant->clientID != clientID)
            return tokenError(400, "invalid_grant", "The authorization code is not valid");
        if (queryValue(form, "redirect_uri") != client->redirectURI)
            return tokenError(400, "invalid_grant", "The redirect_uri does not match");
        userID = grant->userID;
    } else if (grantType == "client_credentials") {
        userID = queryValue(form, "client_user_id");
        if (userID.empty()) return tokenError(400, "invalid_request", "The client_user_id is missing");
        if (form.count("redirect_uri") && form["redirect_uri"] != client->redirectURI)
            return tokenError(400, "invalid_grant", "The redirect_uri does not match");
    } else if (grantType.empty()) {
        return tokenError(400, "invalid_request", "The grant_type is missing");
    } else {
        return tokenError(400, "unsupported_grant_type", "The grant_type is not supported");
    }
    Reply reply = jsonReply(200, {{"access_token", registry.issueToken(userID)}, {"token_type", "bearer"}});
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

std::optional<std::string> authorizedUser(const Registry& registry, const ApiCall& call) {
    auto it = call.query.find("access_token");
    if (it == call.query.end()) return std::nullopt;
    return registry.userForToken(it->second);
}

Reply invalidToken() {
    return errorReply(401, "invalid_token", "The access token is missing or not valid");
}

// POST /games/{game}[/{credit game}]/bet and .../unbacked-bet
std::optional<Reply> bet(Registry& registry, const ApiCall& call) {
    // An empty result means the path is not a bet path at all; once the path fits, errors come
    // back as replies.
    if (!text::startsWith(call.path, kGames)) return std::nullopt;
    std::string rest = call.path.substr(kGames.size());
    // The game ids, with the suffix that names the kind of bet cut off.
    auto cut = [&](const std::string& suffix) -> std::optional<std::string> {
        // The <= asks for at least one character before the suffix, so "/games/bet" is no bet
        // path.
        if (rest.size() <= suffix.size() || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
            return std::nullopt;
        return rest.substr(0, rest.size() - suffix.size());
    };
    std::optional<std::string> unbackedIDs = cut("/unbacked-bet");
    std::optional<std::string> backedIDs = unbackedIDs ? std::nullopt : cut("/bet");
    if (!unbackedIDs && !backedIDs) return std::nullopt;
    bool unbacked = unbackedIDs.has_value();
    std::string ids = unbacked ? *unbackedIDs : *backedIDs;
    // For "poker/slots/unbacked-bet" the ids are "poker/slots", giving game "poker" and credit
    // game "slots". Only the first slash splits, so further ones stay in the credit game. Decoding
    // waits until the reply is built, so a slash still encoded here does not split an id.
    std::size_t slash = ids.find('/');
    std::string game = ids.substr(0, slash);
    std::optional<std::string> creditGame;
    if (slash != std::string::npos) creditGame = ids.substr(slash + 1);
    if (game.empty() || (creditGame && creditGame->empty())) return std::nullopt;

    if (call.method != "POST") return methodNotAllowed();
    auto user = authorizedUser(registry, call);
    if (!user) return invalidToken();

    // An empty body is allowed and shows up as null in the reply's data.
    json data = nullptr;
    if (!call.body.empty()) {
        data = json::parse(call.body, nullptr, false);
        if (data.is_discarded()) return errorReply(400, "invalid_request", "The bet body is not JSON");
    }
    std::string kind = creditGame ? (unbacked ? "unbacked_credit_bet" : "credit_bet") : (unbacked ? "unbacked_bet" : "bet");
    // The bet number is taken only after the checks have passed, so refused calls use none up. The
    // bet is echoed back, not stored.
    json reply = {{"id", registry.nextBetID()},
                  {"kind", kind},
                  {"user_id", *user},
                  {"game", text::urlDecode(game, false)},
                  {"credit_game", creditGame ? json(text::urlDecode(*creditGame, false)) : json(nullptr)},
                  {"method", call.method},
                  {"path", call.sentPath.empty() ? call.path : call.sentPath},
                  {"query", call.rawQuery},
                  {"content_type", call.contentType},
                  {"data", data}};
    return jsonReply(200, reply);
}

// Batch entries are matched against these exactly, so "get" is refused. A listed method can still
// earn a 405 from the route it reaches.
const std::set<std::string> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};

// POST /batch: runs each entry against the handlers above, in order.
Reply batch(Registry& registry, const ApiCall& call) {
    if (call.method != "POST") return methodNotAllowed();
    // inBatch is set on the calls built below, which limits the recursion through handleApi to one
    // level.
    if (call.inBatch) return errorReply(400, "invalid_request", "A batch cannot hold a batch");
    // Besides turning away unknown tokens, this proves that access_token is in the query, which
    // the at() call below relies on.
    if (!authorizedUser(registry, call)) return invalidToken();
    json body = json::parse(call.body, nullptr, false);
    if (body.is_discarded()) return errorReply(400, "invalid_request", "The batch body is not JSON");
    if (!body.is_object() || !body.contains("requests") || !body["requests"].is_array())
        return errorReply(400, "invalid_request", "The batch needs a \"requests\" array");

    json responses = json::array();
    for (const json& entry : body["requests"]) {
        json name = entry.is_object() && entry.contains("name") ? entry["name"] : json(nullptr);
        // Each entry gets one element in request order, its body as text inside the outer JSON,
        // and a refused entry does not stop those after it.
        auto element = [&](const Reply& reply) {
            responses.push_back({{"name", name}, {"code", reply.status}, {"body", reply.body}});
        };
        // The order of the tests matters: entry is const, and [] on a const json must not be given
        // a missing key.
        if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
            !text::startsWith(entry["url"].get<std::string>(), "/")) {
            element(errorReply(400, "invalid_request", "The entry needs a \"url\" that starts with a slash"));
            continue;
        }
        if (!entry.contains("method") || !entry["method"].is_string() ||
            !kMethods.count(entry["method"].get<std::string>())) {
            element(errorReply(400, "invalid_request", "The entry needs a valid \"method\""));
            continue;
        }
        std::string url = entry["url"];
        ApiCall inner;
        inner.method = entry["method"];
        std::size_t question = url.find('?');
        // For "/v1/account?x=1" with version "v1" this gives sentPath "/v1/account", path
        // "/account" and rawQuery "x=1". Without a question mark substr takes the whole url.
        inner.sentPath = url.substr(0, question);
        inner.path = stripVersion(inner.sentPath, registry.apiVersion());
        if (question != std::string::npos) inner.rawQuery = url.substr(question + 1);
        // A token taken over from the batch goes into query alone; rawQuery stays as sent, so a
        // bet's echoed query does not show it.
        inner.query = text::parseQuery(inner.rawQuery);
        // Entries carry no token of their own: they act with the batch's.
        if (!inner.query.count("access_token")) inner.query["access_token"] = call.query.at("access_token");
        if (entry.contains("body")) {
            // Handlers parse body text, so the JSON value is turned back into text first; a bet
            // entry without a body reports null data.
            inner.body = text::dump(entry["body"]);
            inner.contentType = "application/json";
        }
        inner.inBatch = true;
        auto reply = handleApi(registry, inner);
        element(reply ? *reply : errorReply(404, "not_found", "No such API path"));
    }
    return jsonReply(200, {{"responses", responses}});
}

}  // namespace

// Fixed paths are compared whole, so "/account/" is not "/account". bet comes last because it
// works out for itself whether the path is one of its own.
std::optional<Reply> handleApi(Registry& registry, const ApiCall& call) {
    if (call.path == "/token") {
        if (call.method != "POST") return methodNotAllowed();
        return tokenEndpoint(registry, call);
    }
    if (call.path == "/account" || call.path == "/account/wallet") {
        if (call.method != "GET") return methodNotAllowed();
        auto user = authorizedUser(registry, call);
        if (!user) return invalidToken();
        if (call.path == "/account")
            return jsonReply(200, {{"id", *user}, {"username", *user}, {"display_name", "Player " + *user}});
        // The balance is a constant; bets do not change it.
        return jsonReply(200, {{"user_id", *user}, {"balance", 1000.0}, {"currency", "USD"}});
    }
    if (call.path == "/batch") return batch(registry, call);
    return bet(registry, call);
}

// --- Developer site -----------------------------------------------------------

Reply verifyProfile(const Registry& registry, const std::map<std::string, std::string>& query) {
    static const char* keys[] = {"signature", "expiry", "api_url", "auth_url", "client_id"};
    // A missing parameter gives a plain "not verified" with status 200, not an error. The loop
    // also makes sure that the at() calls below find their keys.
    for (const char* key : keys) {
        if (!query.count(key)) return jsonReply(200, {{"verified", false}});
    }
    ProfileTexts profile{query.at("signature"), query.at("expiry"), query.at("api_url"), query.at("auth_url"),
                         query.at("client_id")};
    return jsonReply(200, {{"verified", registry.vouches(profile)}});
}

}  // namespace wagerin_service
