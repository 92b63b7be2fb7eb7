#pragma once
// A batch of API calls sent to the service's batch endpoint in one POST.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/url.h"
#include "wagerin/Wagerin.h"

// The caller's data and dependency lists are shared values: an entry holds
// them by reference, so a change made to them before a run is part of what
// is sent.
using WagerinJSONRef = std::shared_ptr<nlohmann::json>;

// One call of a batch: a dictionary whose "body" and "depends_on" members are
// the caller's values themselves, and whose other members ("url", "method",
// "name", or any the caller adds) it holds.
class WagerinBatchEntry {
public:
    WagerinBatchEntry() = default;
    // An entry with these members (a JSON object); "body" and "depends_on"
    // become shared values of their own.
    explicit WagerinBatchEntry(nlohmann::json members);

    // The member under `key`, made (null) when missing. For "body" and
    // "depends_on" this is the shared value the entry sends, so reading
    // through it changes nothing and a change made through it is sent whole.
    nlohmann::json& operator[](const std::string& key);
    // The member, or null when the entry has none; never adds one.
    const nlohmann::json* find(const std::string& key) const;
    bool contains(const std::string& key) const { return find(key) != nullptr; }
    void erase(const std::string& key);

    // The shared values behind "body" and "depends_on" (null when none).
    const WagerinJSONRef& body() const { return body_; }
    void setBody(WagerinJSONRef body) { body_ = std::move(body); }
    const WagerinJSONRef& dependsOn() const { return dependsOn_; }
    void setDependsOn(WagerinJSONRef list) { dependsOn_ = std::move(list); }

    // The entry as it goes on the wire, its shared values read now. A
    // "body" or "depends_on" that holds null (one only read, on an entry
    // that had none) is left out.
    nlohmann::json json() const;

private:
    WagerinJSONRef& shared(const std::string& key);
    const WagerinJSONRef* sharedFor(const std::string& key) const;

    nlohmann::json members_ = nlohmann::json::object();
    WagerinJSONRef body_;
    WagerinJSONRef dependsOn_;
};

using WagerinBatchEntryRef = std::shared_ptr<WagerinBatchEntry>;

class WagerinBatchRequest {
public:
    static std::shared_ptr<WagerinBatchRequest> initWithWagerin(std::shared_ptr<Wagerin> wagerin);

    std::shared_ptr<Wagerin> wagerin() const { return wagerin_; }
    void setWagerin(std::shared_ptr<Wagerin> w) { wagerin_ = std::move(w); }
    const std::vector<WagerinBatchEntryRef>& requests() const { return requests_; }
    void setRequests(std::vector<WagerinBatchEntryRef> r) { requests_ = std::move(r); }

    // An entry {"url", "method", ["name"], ["depends_on"], ["body"]}; not added.
    // "depends_on" only for a list with at least one element, "body" only
    // with data; both are the caller's values by reference.
    WagerinBatchEntryRef createRequestWithPath(const std::string& path, const std::string& method,
                                         const std::optional<std::string>& name, const WagerinJSONRef& dependencies,
                                         const WagerinJSONRef& data) const;
    // Appends the entry as it is (an entry added twice is sent twice).
    void addRequest(const WagerinBatchEntryRef& request);

    // The adders append one entry each and return it. Game ids go into the
    // path unchanged; the credit variants join "<game>/<credit game>". A game
    // id that is not a plain path segment (see the README's choices) adds
    // no entry, and the bet adders then return none.
    WagerinBatchEntryRef betForGame(const std::optional<std::string>& gameID, const WagerinJSONRef& data,
                              const std::optional<std::string>& name);
    WagerinBatchEntryRef unbackedBetForGame(const std::optional<std::string>& gameID, const WagerinJSONRef& data,
                                      const std::optional<std::string>& name);
    WagerinBatchEntryRef creditBetForGame(const std::optional<std::string>& gameID,
                                    const std::optional<std::string>& creditGameID, const WagerinJSONRef& data,
                                    const std::optional<std::string>& name);
    WagerinBatchEntryRef unbackedCreditBetForGame(const std::optional<std::string>& gameID,
                                            const std::optional<std::string>& creditGameID,
                                            const WagerinJSONRef& data, const std::optional<std::string>& name);
    WagerinBatchEntryRef getUserWalletWithName(const std::optional<std::string>& name);
    WagerinBatchEntryRef getUserAccountWithName(const std::optional<std::string>& name);

    // WagerinBatchURL "/" WagerinBatchVersion "/batch?access_token=" token,
    // the token unchanged; absent without a token, for a token that is not
    // an RFC 6750 b64token, or when it is no URL.
    static std::optional<platform::URL> wagerinBatchURL(const std::optional<std::string>& accessToken);

    // Sends every entry added so far, encoded now, and returns at once.
    // Raises platform::Exception "User is not authorized Run Batch" (nothing
    // sent) when the batch has no client or the client has no token. Both
    // callbacks run on the main thread, and either may be empty:
    // - a transfer failure goes to onFailure as the loader reports it;
    // - any reply, whatever its status, goes to onComplete with its
    //   "responses" elements' "body" texts decoded in place (an absent reply
    //   when the body is not UTF-8);
    // - a reply that is not a JSON object, "responses" that is not an array
    //   of objects, or a "body" that is not JSON text goes to onFailure with
    //   a WagerinErrorDomain / WagerinErrorInvalidReply error, never partly
    //   decoded to onComplete;
    // - a batch whose URL or body cannot be built goes to onFailure with
    //   WagerinErrorInvalidRequest, after this call has returned; a token
    //   that is not a b64token counts as none: WagerinErrorNotAuthorized.
    void runBatchOnComplete(WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure);

private:
    std::shared_ptr<Wagerin> wagerin_;
    std::vector<WagerinBatchEntryRef> requests_;
};
