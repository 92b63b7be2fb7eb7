#pragma once
// Shared pieces of the security tests: one local service for the process,
// waiting on the main loop, and a fresh data directory per test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "service/service.h"

namespace security_test {

using namespace std::chrono_literals;

inline const std::string kClientID = "client-sec";
inline const std::string kClientSecret = "secret-sec";
inline const std::string kRedirectURI = "wagerinsec-test://authorize";

// Started once; its CA is trusted by nobody until a test says so.
wagerin_service::Service& service();

// Runs the main loop until the condition holds (at most `timeout`).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s);

// A private pasteboard directory, an empty cookie storage, no alerts, and
// the library's settings pointed at the service over plain HTTP.
class SecurityTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::filesystem::path dataDir_;
};

}  // namespace security_test
