#pragma once
// The callback types shared by every operation of the client and the bridge.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/error.h"
#include "platform/net/request.h"

// The decoded JSON reply (absent when the body was not UTF-8 text).
using WagerinCompletionHandler = std::function<void(std::optional<nlohmann::json> reply)>;
// The access token text.
using WagerinAccessTokenHandler = std::function<void(std::optional<std::string> accessToken)>;
// (HTTP response or null, body text or absent, error).
using WagerinFailureHandler = std::function<void(std::shared_ptr<const platform::HTTPURLResponse> response,
                                                 std::optional<std::string> body, const platform::Error& error)>;
using WagerinCancelHandler = std::function<void()>;
