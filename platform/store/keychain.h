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

// Codes of the errors of kKeychainErrorDomain. Errors that libsecret or
// D-Bus report keep their own domain and code.
enum KeychainErrorCode : long {
    KeychainErrorMissingAttribute = 1,  // an absent account, service or password
    KeychainErrorNotAvailable = 2,      // no session bus, or the store refused
    KeychainErrorTimedOut = 3,          // no answer within timeout()
    KeychainErrorDuplicateItem = 4,     // store without update over an existing item
};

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
