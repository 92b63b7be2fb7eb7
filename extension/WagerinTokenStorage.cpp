// The access token in the keychain: "storeAccessToken",
// "getStoredAccessToken" and "logout". Failures are only logged, by their
// description; the token itself never reaches the log.
#include "extension/WagerinBridge.h"
#include "platform/core/log.h"
#include "platform/store/keychain.h"

namespace wagerin_extension {
namespace {

// Stores, reads and deletes one keychain entry on behalf of the script. The three functions share
// the account and service pair below, so changing either string leaves tokens already stored out
// of reach. Each body runs inside guarded, and logout also clears the shared client when there is
// one.
const std::string kAccessTokenAccount = "com.wagerin.AccessToken";
const std::string kAccessTokenService = "com.wagerin.SDK";

}  // namespace

RtValue storeAccessToken(RtContext, void*, uint32_t argc, RtValue argv[]) {
    return guarded("storeAccessToken", [&]() -> RtValue {
        const auto token = argument(argc, argv, 0);
        platform::log("Storing access token");
        // The script gets null whether or not storing worked; the log is the only sign of a
        // failure.
        if (auto error = platform::keychain::storePassword(kAccessTokenAccount, token, kAccessTokenService, true)) {
            platform::log("Error storing accessToken: " + error->description());
        }
        return nullptr;
    });
}

RtValue getStoredAccessToken(RtContext, void*, uint32_t, RtValue[]) {
    return guarded("getStoredAccessToken", [&]() -> RtValue {
        platform::log("Retrieving access token");
        auto result = platform::keychain::getPassword(kAccessTokenAccount, kAccessTokenService);
        if (result.error) {
            platform::log("Error retrieving accessToken: " + result.error->description());
            return nullptr;
        }
        platform::log("Retrieved access token");
        // A missing password returns null just as a keychain error does, so the script sees "no
        // token" in both cases.
        return result.password ? newString(*result.password) : nullptr;
    });
}

RtValue logout(RtContext, void*, uint32_t, RtValue[]) {
    return guarded("logout", [&]() -> RtValue {
        // The keychain entry is removed even when no client exists, since a token may remain from
        // an earlier run.
        if (wagerin) wagerin->logout();
        platform::log("Removing access token");
        if (auto error = platform::keychain::deletePassword(kAccessTokenAccount, kAccessTokenService)) {
            platform::log("Error removing accessToken: " + error->description());
        }
        return nullptr;
    });
}

}  // namespace wagerin_extension
