// A session bus on which nobody offers the Secret Service: every keychain
// call fails at once with the bus's error.
#include <chrono>

#include <gtest/gtest.h>

#include "platform/store/keychain.h"
#include "private_bus.h"

namespace kc = platform::keychain;

namespace {

TEST(KeychainWithoutSecretService, EveryCallFailsAtOnce) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    kc::setTimeout(std::chrono::seconds(60));
    auto started = std::chrono::steady_clock::now();
    auto got = kc::getPassword("account", "service");
    EXPECT_FALSE(got.password.has_value());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_NE(got.error->domain, kc::kKeychainErrorDomain);  // the bus's own error
    EXPECT_NE(got.error->code, kc::KeychainErrorTimedOut);
    EXPECT_FALSE(got.error->description().empty());
    EXPECT_TRUE(kc::storePassword("account", "secret-value", "service", true).has_value());
    EXPECT_TRUE(kc::deletePassword("account", "service").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
