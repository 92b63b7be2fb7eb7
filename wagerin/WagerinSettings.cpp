/*
 * Defines the library's settings as mutable globals, each with its default text, for the rest of
 * the client to read. They are std::string objects constructed at start-up, so another source
 * file's static initializer may run before they exist. Nothing here locks them, so an assignment
 * must not overlap a read on another thread.
 */
#include "wagerin/WagerinSettings.h"

// Defaults point at the service's own hosts; hosts, tests and the demo
// assign these before the library is used.
std::string WagerinAPIURL = "https://api.wagerin.com/1.0";
std::string WagerinAuthorizeURL = "https://www.wagerin.com/track?action=authorize";
std::string WagerinBatchURL = "https://api.wagerin.com";
std::string WagerinBatchVersion = "1.0";
std::string WagerinVerifyURL = "developer.wagerin.com";
std::string WagerinNativeAuthorizeURL = "wagerin-ios://authorize";
std::string WagerinCookieDomain = "wagerin.com";
std::string WagerinWebDomain = "wagerin.com";

std::string WagerinPasteBoardName = "com.Wagerin.WagerinSDK.sharedData";
std::string WagerinPasteBoardUserIDKey = "com.Wagerin.WagerinSDK.sharedData:UserID";
std::string WagerinPasteBoardAPIHostName = "com.Wagerin.WagerinSDK.sharedData.profile:APIHost";
std::string WagerinPasteBoardAuthHostName = "com.Wagerin.WagerinSDK.sharedData.profile:AuthHost";
std::string WagerinPasteBoardClientIDName = "com.Wagerin.WagerinSDK.sharedData.profile:ClientID";
std::string WagerinPasteBoardSignatureName = "com.Wagerin.WagerinSDK.sharedData.profile:Signature";
std::string WagerinPasteBoardExpiryName = "com.Wagerin.WagerinSDK.sharedData.profile:Expiry";
