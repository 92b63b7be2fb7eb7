// Batches: entries that hold the caller's data by reference, the batch
// request and the decoding of the batch reply.
#include "wagerin/WagerinDelivery.h"
#include "wagerin/WagerinBatchRequest.h"

#include <exception>
#include <utility>

#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/net/url_loader.h"
#include "wagerin/WagerinEncoding.h"
#include "wagerin/WagerinJSON.h"
#include "wagerin/WagerinSettings.h"
#include "wagerin/WagerinURLText.h"

namespace {

using wagerin_internal::failLater;
using wagerin_internal::failTransfer;
using wagerin_internal::fitsInPath;
using wagerin_internal::guarded;
using wagerin_internal::isB64Token;
using wagerin_internal::libraryError;
using wagerin_internal::onMainThread;

// Batches go through two stages: entries are collected as shared references and may change until
// runBatchOnComplete copies them into one POST, whose reply is then unpacked on the main thread.
constexpr const char* kOwner = "WagerinBatchRequest";  // names the callbacks' owner in log lines

// The batch URL for a token already found to be a b64token.
std::optional<platform::URL> batchURLForToken(const std::string& token) {
    return platform::URL::URLWithString(WagerinBatchURL + "/" + WagerinBatchVersion + "/batch?access_token=" + token);
}

// Appends a bet entry on the path and returns it.
WagerinBatchEntryRef addBet(WagerinBatchRequest& batch, const std::string& path, const WagerinJSONRef& data,
                            const std::optional<std::string>& name) {
    auto entry = batch.createRequestWithPath(path, "POST", name, nullptr, data);
    batch.addRequest(entry);
    return entry;
}

// Decodes the reply and each response's "body" text in place. Returns what
// is wrong with the reply, or nothing when `out` holds it (absent for a body
// that is not UTF-8).
std::optional<std::string> decodeBatchReply(const std::optional<std::string>& body,
                                            std::optional<nlohmann::json>& out) {
    std::optional<nlohmann::json> reply;
    try {
        reply = objectFromJSONString(body);
    } catch (const platform::Exception&) {
        return "The batch reply is not JSON text";
    }
    // An absent reply skips the checks and counts as success, so the completion callback receives
    // an absent value.
    if (reply) {
        if (!reply->is_object()) return "The batch reply is not a JSON object";
        const auto responses = reply->find("responses");
        // A reply object without "responses" is accepted unchanged.
        if (responses != reply->end()) {
            if (!responses->is_array()) return "The batch reply's \"responses\" is not an array";
            for (auto& element : *responses) {
                if (!element.is_object()) return "A batch response is not a JSON object";
                const auto text = element.find("body");
                if (text == element.end()) continue;
                if (!text->is_string()) return "A batch response's \"body\" is not text";
                // Bad JSON raises an exception and other failures leave the value absent; the
                // empty catch lets one check below handle both. On success the text gives way to
                // its parsed value: {"body": "{\"id\":7}"} becomes {"body": {"id":7}}.
                std::optional<nlohmann::json> decoded;
                try {
                    decoded = objectFromJSONString(text->get<std::string>());
                } catch (const platform::Exception&) {
                }
                if (!decoded) return "A batch response's \"body\" is not JSON text";
                *text = std::move(*decoded);
            }
        }
    }
    // Assigned after the last check, so a reply rejected halfway through never reaches the caller
    // partly decoded.
    out = std::move(reply);
    return std::nullopt;
}

}  // namespace

// A null client is accepted here; runBatchOnComplete is where it raises an exception.
std::shared_ptr<WagerinBatchRequest> WagerinBatchRequest::initWithWagerin(std::shared_ptr<Wagerin> wagerin) {
    auto batch = std::make_shared<WagerinBatchRequest>();
    batch->setWagerin(std::move(wagerin));
    batch->setRequests({});
    return batch;
}

// ---------------------------------------------------------------------------
// Entries

WagerinBatchEntry::WagerinBatchEntry(nlohmann::json members) {
    if (!members.is_object()) return;
    for (auto& [key, value] : members.items()) (*this)[key] = std::move(value);
}

const WagerinJSONRef* WagerinBatchEntry::sharedFor(const std::string& key) const {
    if (key == "body") return &body_;
    if (key == "depends_on") return &dependsOn_;
    return nullptr;
}

WagerinJSONRef& WagerinBatchEntry::shared(const std::string& key) {
    return const_cast<WagerinJSONRef&>(*sharedFor(key));
}

nlohmann::json& WagerinBatchEntry::operator[](const std::string& key) {
    if (!sharedFor(key)) return members_[key];
    WagerinJSONRef& value = shared(key);
    if (!value) value = std::make_shared<nlohmann::json>();
    return *value;
}

const nlohmann::json* WagerinBatchEntry::find(const std::string& key) const {
    if (const WagerinJSONRef* value = sharedFor(key)) return *value && !(*value)->is_null() ? value->get() : nullptr;
    const auto it = members_.find(key);
    return it != members_.end() ? &*it : nullptr;
}

void WagerinBatchEntry::erase(const std::string& key) {
    if (sharedFor(key)) {
        shared(key).reset();
    } else {
        members_.erase(key);
    }
}

nlohmann::json WagerinBatchEntry::json() const {
    nlohmann::json out = members_;
    if (dependsOn_ && !dependsOn_->is_null()) out["depends_on"] = *dependsOn_;
    if (body_ && !body_->is_null()) out["body"] = *body_;
    return out;
}

WagerinBatchEntryRef WagerinBatchRequest::createRequestWithPath(const std::string& path, const std::string& method,
                                                                const std::optional<std::string>& name,
                                                                const WagerinJSONRef& dependencies,
                                                                const WagerinJSONRef& data) const {
    auto entry = std::make_shared<WagerinBatchEntry>();
    (*entry)["url"] = path;
    (*entry)["method"] = method;
    if (name) (*entry)["name"] = *name;
    if (dependencies && !dependencies->empty()) entry->setDependsOn(dependencies);
    if (data) entry->setBody(data);
    return entry;
}

void WagerinBatchRequest::addRequest(const WagerinBatchEntryRef& request) { requests_.push_back(request); }

// The bet adders add no entry for game ids that cannot stand unchanged in
// the entry's path; they return none then.
WagerinBatchEntryRef WagerinBatchRequest::betForGame(const std::optional<std::string>& gameID, const WagerinJSONRef& data,
                                               const std::optional<std::string>& name) {
    if (!fitsInPath(gameID)) return nullptr;
    return addBet(*this, Wagerin::getBetPath(gameID), data, name);
}

WagerinBatchEntryRef WagerinBatchRequest::unbackedBetForGame(const std::optional<std::string>& gameID,
                                                       const WagerinJSONRef& data,
                                                       const std::optional<std::string>& name) {
    if (!fitsInPath(gameID)) return nullptr;
    return addBet(*this, Wagerin::getUnbackedBetPath(gameID), data, name);
}

WagerinBatchEntryRef WagerinBatchRequest::creditBetForGame(const std::optional<std::string>& gameID,
                                                     const std::optional<std::string>& creditGameID,
                                                     const WagerinJSONRef& data,
                                                     const std::optional<std::string>& name) {
    if (!fitsInPath(gameID) || !fitsInPath(creditGameID)) return nullptr;
    return addBet(*this, Wagerin::getBetPath(wagerin_internal::creditGameID(gameID, creditGameID)), data, name);
}

WagerinBatchEntryRef WagerinBatchRequest::unbackedCreditBetForGame(const std::optional<std::string>& gameID,
                                                             const std::optional<std::string>& creditGameID,
                                                             const WagerinJSONRef& data,
                                                             const std::optional<std::string>& name) {
    if (!fitsInPath(gameID) || !fitsInPath(creditGameID)) return nullptr;
    return addBet(*this, Wagerin::getUnbackedBetPath(wagerin_internal::creditGameID(gameID, creditGameID)), data,
                  name);
}

WagerinBatchEntryRef WagerinBatchRequest::getUserWalletWithName(const std::optional<std::string>& name) {
    auto entry = createRequestWithPath(Wagerin::getWalletPath(), "GET", name, nullptr, nullptr);
    addRequest(entry);
    return entry;
}

WagerinBatchEntryRef WagerinBatchRequest::getUserAccountWithName(const std::optional<std::string>& name) {
    auto entry = createRequestWithPath(Wagerin::getAccountPath(), "GET", name, nullptr, nullptr);
    addRequest(entry);
    return entry;
}

// ---------------------------------------------------------------------------
// Running

std::optional<platform::URL> WagerinBatchRequest::wagerinBatchURL(const std::optional<std::string>& accessToken) {
    if (!isB64Token(accessToken)) return std::nullopt;
    return batchURLForToken(*accessToken);
}

void WagerinBatchRequest::runBatchOnComplete(WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure) {
    if (!wagerin_) {
        throw platform::Exception("User is not authorized Run Batch",
                                  "User must have an access token to use this feature");
    }
    wagerin_->checkAccessToken("Run Batch");
    // A token that is not a b64token would change what the query says: it
    // is taken for none.
    const std::optional<std::string> token = wagerin_->accessToken();
    if (!isB64Token(token)) {
        failLater(kOwner, std::move(onFailure),
                  libraryError(WagerinErrorNotAuthorized, "The access token is not a valid bearer token"));
        return;
    }

    const std::optional<platform::URL> url = batchURLForToken(*token);
    if (!url) {
        failLater(kOwner, std::move(onFailure), libraryError(WagerinErrorInvalidRequest, "The batch URL is not valid"));
        return;
    }
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& entry : requests_) entries.push_back(entry ? entry->json() : nlohmann::json());
    std::optional<std::string> body;
    try {
        body = JSONData(nlohmann::json{{"requests", std::move(entries)}});
    } catch (const platform::Exception&) {
    }
    if (!body) {
        failLater(kOwner, std::move(onFailure),
                  libraryError(WagerinErrorInvalidRequest, "The batch cannot be written as JSON"));
        return;
    }

    platform::URLRequest request(*url);
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    request.setHTTPBody(std::move(body));

    // The handler holds the two callbacks only: not the batch, not the client.
    platform::URLConnection::sendAsynchronousRequest(
        request, wagerin_->queue(),
        [onComplete = std::move(onComplete), onFailure = std::move(onFailure)](
            std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<std::string> data,
            std::optional<platform::Error> error) {
            std::optional<std::string> text = WagerinUTF8Text(data);
            if (error) return failTransfer(kOwner, onFailure, response, std::move(text), std::move(*error));
            if (!onComplete) return;  // nothing asks for the reply: it is not decoded
            onMainThread([onComplete, onFailure, response, text = std::move(text)] {
                std::optional<nlohmann::json> reply;
                if (const auto problem = decodeBatchReply(text, reply)) {
                    if (!onFailure) return;
                    const auto invalid = libraryError(WagerinErrorInvalidReply, *problem);
                    guarded(kOwner, "failure callback", [&] { onFailure(response, text, invalid); });
                    return;
                }
                guarded(kOwner, "completion callback", [&] { onComplete(std::move(reply)); });
            });
        });
}
