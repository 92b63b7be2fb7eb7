#pragma once
// The keychain password store: generic passwords by account and service, on
// the freedesktop Secret Service (libsecret), in the default collection.
// Each call blocks the calling thread for at most timeout() and reports
// failure as an error beside its result; with no session bus or no Secret
// Service it fails fast with an error.
#include <chrono>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace platform::keychain {

inline constexpr const char* kKeychainErrorDomain = "com.wagerin.keychain";

struct PasswordResult {
    std::optional<std::string> password;  // absent with no error: no item
    std::optional<Error> error;
};

PasswordResult getPassword(const std::optional<std::string>& account, const std::optional<std::string>& service);

// Stores (or, with update on, replaces) the password. An absent account,
// password or service is an error and changes nothing. The label defaults to
// the service name.
std::optional<Error> storePassword(const std::optional<std::string>& account,
                                   const std::optional<std::string>& password,
                                   const std::optional<std::string>& service, bool updateExisting);

// Deletes the item; deleting an item that does not exist is no error.
std::optional<Error> deletePassword(const std::optional<std::string>& account,
                                    const std::optional<std::string>& service);

// The bound on each call (default 5 s).
void setTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds timeout();

}  // namespace platform::keychain
