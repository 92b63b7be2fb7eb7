#pragma once
// A developer profile: five texts left in named persistent pasteboards. When
// the developer site vouches for it, the client uses its hosts.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/request.h"
#include "platform/net/url.h"
#include "platform/store/pasteboard.h"
#include "platform/ui/alert.h"
#include "wagerin/WagerinTypes.h"

class WagerinProfile : public platform::ui::AlertViewDelegate, public std::enable_shared_from_this<WagerinProfile> {
public:
    // Reads the five pasteboards; both flags false.
    static std::shared_ptr<WagerinProfile> init();

    bool hasProfile() const;
    bool loadedVerification() const { return loadedVerification_; }
    bool verified() const { return verified_; }

    // Starts the verification, or calls the completion before returning when
    // there is no profile. The completion runs exactly once, on the main
    // thread, after loadedVerification has become true.
    void verify(std::function<void()> completion);

    // Raise platform::Exception "Verification not loaded" while a present
    // profile's verification has not answered. Absent for an unparsable host.
    std::optional<platform::URL> apiURL() const;
    std::optional<platform::URL> authURL() const;

    void removeProfile();
    void alertViewClickedButtonAtIndex(platform::ui::AlertView& alertView, long buttonIndex) override;

    std::optional<platform::URL> verifyProfileURL() const;
    using Query = std::vector<std::pair<std::string, std::optional<std::string>>>;
    std::optional<platform::URL> urlForDomain(const std::string& base, const Query& query) const;
    std::optional<std::string> urlEncode(const std::optional<std::string>& text) const;
    std::shared_ptr<platform::Pasteboard> sharedDataWithKey(const std::string& name) const;
    std::optional<std::string> stringFromSharedDataWithKey(const std::string& name) const;

    // Sends a request; the reply is handled on the main queue.
    void fireGenericAsynchronousRequest(const platform::URLRequest& request,
                                        std::function<void(std::optional<nlohmann::json>)> onSuccess,
                                        WagerinFailureHandler onFailure);

    WagerinProfile() = default;  // use init()

private:
    std::optional<std::string> apiHost_, authHost_, signature_, expiry_, clientID_;
    bool verified_ = false;
    bool loadedVerification_ = false;
};

// The truth value of a "verified" member (absent member: false).
bool WagerinTruthValue(const nlohmann::json* value);
