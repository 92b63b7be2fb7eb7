#pragma once
// A developer profile: five texts left in named persistent pasteboards. When
// the developer site vouches for it, the client uses its hosts.
#include <functional>
#include <memory>
#include <mutex>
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
    // Reads the five pasteboards (making each when missing, marking each
    // persistent); both flags false.
    static std::shared_ptr<WagerinProfile> init();

    // Signature, client id, API host and auth host all non-empty.
    bool hasProfile() const;
    bool loadedVerification() const;
    bool verified() const;

    // Starts the verification, or calls the completion before returning when
    // there is no profile. With a profile the completion runs exactly once,
    // on the main thread, after loadedVerification has become true: after a
    // reply (the profile alert is then on screen) or after a failure (no
    // alert). A reply that is not UTF-8 JSON text, and a verification URL
    // that cannot be built, end as failures: "Verifcation Failed:<error>" is
    // logged with a WagerinErrorDomain error, and the profile is not verified.
    void verify(std::function<void()> completion);

    // Raise platform::Exception "Verification not loaded" while a present
    // profile's verification has not answered. Absent for an unparsable host.
    std::optional<platform::URL> apiURL() const;
    std::optional<platform::URL> authURL() const;

    // Forgets the five texts and writes "" to the five pasteboards.
    void removeProfile();
    // 0 ("Continue") does nothing; any other index ("Remove") removes.
    void alertViewClickedButtonAtIndex(platform::ui::AlertView& alertView, long buttonIndex) override;

    // "http://<WagerinVerifyURL>/profiles/verification/?" and the five pairs;
    // an absent expiry is sent as an empty value.
    std::optional<platform::URL> verifyProfileURL() const;
    // The base, "?" and the encoded "key=value" pairs joined by "&", in the
    // given order. An absent value is sent empty; a key or value that cannot
    // be encoded (non-ASCII) makes the URL absent.
    using Query = std::vector<std::pair<std::string, std::optional<std::string>>>;
    std::optional<platform::URL> urlForDomain(const std::string& base, const Query& query) const;
    std::optional<std::string> urlEncode(const std::optional<std::string>& text) const;
    std::shared_ptr<platform::Pasteboard> sharedDataWithKey(const std::string& name) const;
    std::optional<std::string> stringFromSharedDataWithKey(const std::string& name) const;

    // Sends a request; the reply is handled on the main queue and both
    // callbacks run on the main thread. Any reply without a transfer error
    // goes to onSuccess, decoded, whatever its status (absent when the body
    // is not UTF-8, or there is none); UTF-8 text that is not JSON goes to
    // onFailure with a WagerinErrorDomain / WagerinErrorInvalidReply error.
    // An absent callback is skipped.
    void fireGenericAsynchronousRequest(const platform::URLRequest& request,
                                        std::function<void(std::optional<nlohmann::json>)> onSuccess,
                                        WagerinFailureHandler onFailure);

    WagerinProfile() = default;  // use init()

private:
    bool hasProfileLocked() const;
    // The verification's two endings; both run on the main thread.
    void verificationLoaded(const std::optional<nlohmann::json>& reply);
    void verificationFailed(const platform::Error& error);
    std::optional<platform::URL> profileURL(const std::string& defaultURL, const std::string& prefix,
                                            const std::optional<std::string>& host, const std::string& suffix) const;

    // Fields change on the main thread (reply, removal); the getters may be
    // read from any thread, so the fields are guarded.
    mutable std::mutex mutex_;
    std::optional<std::string> apiHost_, authHost_, signature_, expiry_, clientID_;
    bool verified_ = false;
    bool loadedVerification_ = false;
};

// The truth value of a "verified" member (null pointer: absent member):
// JSON true, a nonzero number, or a text whose first character after
// leading blanks, an optional sign and leading zeros is Y, y, T, t or 1-9.
bool WagerinTruthValue(const nlohmann::json* value);
