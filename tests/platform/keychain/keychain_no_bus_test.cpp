// Without a reachable session bus every keychain call fails at once.
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/store/keychain.h"

namespace kc = platform::keychain;

namespace {

// Makes one get, one store and one delete and expects an error from each. A failed ASSERT here
// leaves only this helper, not the calling test, so callers repeat the check before they
// dereference an error.
void expectEveryCallFailsFast() {
    // A bound far above what a failing connection takes: reaching it would
    // mean the call waited instead of failing.
    kc::setTimeout(std::chrono::seconds(60));
    auto started = std::chrono::steady_clock::now();
    auto got = kc::getPassword("account", "service");
    EXPECT_FALSE(got.password.has_value());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_FALSE(got.error->description().empty());
    auto stored = kc::storePassword("account", "secret-value", "service", true);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->description().find("secret-value"), std::string::npos);
    EXPECT_TRUE(kc::deletePassword("account", "service").has_value());
    // The clock covers the three calls together. One call that waited out its 60 s bound would
    // already break the 30 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(KeychainWithoutBus, AddressPointsNowhere) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    expectEveryCallFailsFast();
}

TEST(KeychainWithoutBus, AddressIsNotAnAddress) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "not a bus address", 1);
    expectEveryCallFailsFast();
    EXPECT_EQ(kc::getPassword("account", "service").error->code, kc::KeychainErrorNotAvailable);
}

// With the address unset, a client may still look for the user bus under XDG_RUNTIME_DIR, so that
// is pointed at a missing directory too.
TEST(KeychainWithoutBus, NoAddressAndNoUserBus) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    expectEveryCallFailsFast();
    auto got = kc::getPassword("account", "service");
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->domain, kc::kKeychainErrorDomain);
    EXPECT_EQ(got.error->code, kc::KeychainErrorNotAvailable);
}

}  // namespace
