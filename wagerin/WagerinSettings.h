#pragma once
// Settings of the client library: exported text variables with default
// values, read where they are used, so a host may assign them before use.
#include <string>

// The default API base: "https://", the service's API host, "/1.0".
extern std::string WagerinAPIURL;
// The default authorization page.
extern std::string WagerinAuthorizeURL;
// The batch base: scheme and API host, no path, no trailing slash.
extern std::string WagerinBatchURL;
extern std::string WagerinBatchVersion;  // "1.0"
// The developer site's host: a bare host name (optionally ":port").
extern std::string WagerinVerifyURL;
// The service's own app.
extern std::string WagerinNativeAuthorizeURL;  // "wagerin-ios://authorize"
// The domain of the service's session cookie "wagerin-players".
extern std::string WagerinCookieDomain;
// The service's web domain named in the connection-error alert.
extern std::string WagerinWebDomain;

// Pasteboards.
extern std::string WagerinPasteBoardName;        // "com.Wagerin.WagerinSDK.sharedData"
extern std::string WagerinPasteBoardUserIDKey;   // "com.Wagerin.WagerinSDK.sharedData:UserID"
extern std::string WagerinPasteBoardAPIHostName;
extern std::string WagerinPasteBoardAuthHostName;
extern std::string WagerinPasteBoardClientIDName;
extern std::string WagerinPasteBoardSignatureName;
extern std::string WagerinPasteBoardExpiryName;

inline constexpr const char* kWagerinAuthCookieName = "wagerin-players";

// Errors of the library's own making (replies it cannot decode, calls that
// cannot be made), beside the platform's "NSURLErrorDomain" errors.
inline constexpr const char* WagerinErrorDomain = "com.wagerin.sdk";
enum WagerinErrorCode : long {
    WagerinErrorInvalidReply = 1,    // a reply body that is not a JSON object/array text
    WagerinErrorNotAuthorized = 2,   // no access token
    WagerinErrorInvalidRequest = 3,  // a URL or body that cannot be built
    WagerinErrorNoToken = 4,         // a token reply without "access_token"
};
