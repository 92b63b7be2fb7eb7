#pragma once
// A batch of API calls sent to the service's batch endpoint in one POST.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/url.h"
#include "wagerin/Wagerin.h"

// Entries and the caller's data are shared objects: an entry holds the
// caller's data (and dependency list) by reference, so a change made to
// them, or to a returned entry, before a run is part of what is sent.
//
// How: a JSON value cannot alias another, so an entry made by
// createRequestWithPath is a shared object holding, side by side, the entry
// object that the caller sees ("url", "method", "name") and the caller's
// data and dependency refs. The WagerinJSONRef handed out points at the
// entry object and shares ownership of the whole; at each run the entry is
// written out with "depends_on" and "body" read from those refs at that
// moment. A "depends_on" or "body" member that the caller puts into the
// entry object itself replaces the ref. Entries made elsewhere (plain JSON
// objects given to addRequest or setRequests) are sent as they are.
using WagerinJSONRef = std::shared_ptr<nlohmann::json>;

class WagerinBatchRequest {
public:
    static std::shared_ptr<WagerinBatchRequest> initWithWagerin(std::shared_ptr<Wagerin> wagerin);

    std::shared_ptr<Wagerin> wagerin() const { return wagerin_; }
    void setWagerin(std::shared_ptr<Wagerin> w) { wagerin_ = std::move(w); }
    const std::vector<WagerinJSONRef>& requests() const { return requests_; }
    void setRequests(std::vector<WagerinJSONRef> r) { requests_ = std::move(r); }

    // An entry {"url", "method", ["name"], ["depends_on"], ["body"]}; not added.
    // "depends_on" only for a list with at least one element, "body" only
    // with data; both are the caller's values by reference.
    WagerinJSONRef createRequestWithPath(const std::string& path, const std::string& method,
                                         const std::optional<std::string>& name, const WagerinJSONRef& dependencies,
                                         const WagerinJSONRef& data) const;
    // Appends the entry as it is (an entry added twice is sent twice).
    void addRequest(const WagerinJSONRef& request);

    // The adders append one entry each and return it. Game ids go into the
    // path unchanged; the credit variants join "<game>/<credit game>". A game
    // id that is not a plain path segment (see the README's choices) adds
    // no entry, and the bet adders then return none.
    WagerinJSONRef betForGame(const std::optional<std::string>& gameID, const WagerinJSONRef& data,
                              const std::optional<std::string>& name);
    WagerinJSONRef unbackedBetForGame(const std::optional<std::string>& gameID, const WagerinJSONRef& data,
                                      const std::optional<std::string>& name);
    WagerinJSONRef creditBetForGame(const std::optional<std::string>& gameID,
                                    const std::optional<std::string>& creditGameID, const WagerinJSONRef& data,
                                    const std::optional<std::string>& name);
    WagerinJSONRef unbackedCreditBetForGame(const std::optional<std::string>& gameID,
                                            const std::optional<std::string>& creditGameID,
                                            const WagerinJSONRef& data, const std::optional<std::string>& name);
    WagerinJSONRef getUserWalletWithName(const std::optional<std::string>& name);
    WagerinJSONRef getUserAccountWithName(const std::optional<std::string>& name);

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
    // The entry as it goes on the wire, with its refs read now.
    static nlohmann::json encodedEntry(const WagerinJSONRef& entry);

    std::shared_ptr<Wagerin> wagerin_;
    std::vector<WagerinJSONRef> requests_;
};
