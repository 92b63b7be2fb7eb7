#pragma once
// An error value: a domain, a code and a user-info object with text keys.
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
inline constexpr const char* kURLErrorFailingURLPeerTrustErrorKey = "NSURLErrorFailingURLPeerTrustErrorKey";

// Codes of the "NSURLErrorDomain" errors that URL loading and the web view report.
enum URLErrorCode : long {
    URLErrorUnknown = -1,
    URLErrorCancelled = -999,
    URLErrorBadURL = -1000,
    URLErrorTimedOut = -1001,
    URLErrorUnsupportedURL = -1002,
    URLErrorCannotFindHost = -1003,
    URLErrorCannotConnectToHost = -1004,
    URLErrorNetworkConnectionLost = -1005,
    URLErrorBadServerResponse = -1011,
    URLErrorSecureConnectionFailed = -1200,
    URLErrorServerCertificateUntrusted = -1202,
};

struct Error {
    std::string domain;
    long code = 0;
    nlohmann::json userInfo = nlohmann::json::object();

    Error() = default;
    Error(std::string domain, long code, nlohmann::json userInfo = nlohmann::json::object());

    // The user info's localized description when it holds one, otherwise
    // "The operation couldn’t be completed. (<domain> error <code>.)".
    std::string description() const;
};

}  // namespace platform
