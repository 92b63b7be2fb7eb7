// "authorize" and "handleOpenURL".
#include "extension/WagerinBridge.h"
#include "platform/core/log.h"
#include "platform/net/url.h"
#include "platform/ui/application.h"
#include "wagerin/WagerinSettings.h"

namespace wagerin_extension {
namespace {

// Cancelling has a code of its own, so a script can tell it from an error; its event carries an
// empty level.
constexpr const char* kFinished = "com.wagerin.authorize.finished";
constexpr const char* kErrored = "com.wagerin.authorize.errored";
constexpr const char* kCanceled = "com.wagerin.authorize.canceled";

// Gives null if the delegate, its window or the controller is missing, and authorize() passes that
// null on to the library.
std::shared_ptr<platform::ui::ViewController> rootViewController() {
    auto delegate = platform::ui::Application::sharedApplication().delegate();
    auto window = delegate ? delegate->window() : nullptr;
    return window ? window->rootViewController() : nullptr;
}

}  // namespace

// Makes a new client, then either takes the token the script supplied or opens the sign-in flow.
// The return value is null on every path; the outcome travels in a status event.
RtValue authorize(RtContext ctx, void*, uint32_t argc, RtValue argv[]) {
    return guarded("authorize", [&]() -> RtValue {
        const auto clientID = argument(argc, argv, 0);
        const auto clientSecret = argument(argc, argv, 1);
        const auto redirectURI = argument(argc, argv, 2);
        // A fourth argument that is not readable as a String counts as absent and leads to the
        // sign-in flow.
        const auto accessToken = argc >= 4 ? argument(argc, argv, 3) : std::nullopt;
        const Reporter reporter(ctx, kFinished, kErrored);
        try {
            // The global is replaced before any token is known, so the new client stays in place
            // even if the sign-in then fails or is cancelled.
            wagerin = Wagerin::initWithClientID(clientID, clientSecret, redirectURI);
            platform::log("ANE: Deciding auth method");
            if (accessToken) {
                platform::log("ANE: Receieved Access Token, authing immediately");
                wagerin->setAccessToken(accessToken);
                reporter.succeeded({{"access_token", *accessToken}});
                return nullptr;
            }
            wagerin->authorizeInViewController(
                rootViewController(),
                [reporter](std::optional<std::string> token) {
                    if (!token) {
                        reporter.failed(libraryError(WagerinErrorNoToken,
                                                     "The authorization completed without an access token"));
                        return;
                    }
                    reporter.succeeded({{"access_token", *token}});
                },
                reporter.onFailure(), [ctx] { dispatchStatusEvent(ctx, kCanceled, ""); });
        } catch (const std::exception& e) {
            // Caught here and not left to guarded(), which would only log it and leave the script
            // without an event.
            reporter.raised(e);
        }
        return nullptr;
    });
}

RtValue handleOpenURL(RtContext, void*, uint32_t argc, RtValue argv[]) {
    return guarded("handleOpenURL", [&]() -> RtValue {
        const auto text = argument(argc, argv, 0);
        // Before the first authorize() there is no client to take the URL, so it is dropped
        // without an event.
        if (!wagerin) return nullptr;
        wagerin->handleAuthorizeURL(text ? platform::URL::URLWithString(*text) : std::nullopt);
        return nullptr;
    });
}

}  // namespace wagerin_extension
