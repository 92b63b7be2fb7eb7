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
using WagerinJSONRef = std::shared_ptr<nlohmann::json>;

class WagerinBatchRequest {
public:
    static std::shared_ptr<WagerinBatchRequest> initWithWagerin(std::shared_ptr<Wagerin> wagerin);

    std::shared_ptr<Wagerin> wagerin() const { return wagerin_; }
    void setWagerin(std::shared_ptr<Wagerin> w) { wagerin_ = std::move(w); }
    const std::vector<WagerinJSONRef>& requests() const { return requests_; }
    void setRequests(std::vector<WagerinJSONRef> r) { requests_ = std::move(r); }

    // An entry {"url", "method", ["name"], ["depends_on"], ["body"]}; not added.
    WagerinJSONRef createRequestWithPath(const std::string& path, const std::string& method,
                                         const std::optional<std::string>& name, const WagerinJSONRef& dependencies,
                                         const WagerinJSONRef& data) const;
    void addRequest(const WagerinJSONRef& request);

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

    static std::optional<platform::URL> wagerinBatchURL(const std::optional<std::string>& accessToken);
    void runBatchOnComplete(WagerinCompletionHandler onComplete, WagerinFailureHandler onFailure);

private:
    std::shared_ptr<Wagerin> wagerin_;
    std::vector<WagerinJSONRef> requests_;
};
