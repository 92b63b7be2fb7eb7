#pragma once
// Shared pieces of the page tests: the local service, a presenter, and
// waiting on the main loop.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/view_controller.h"
#include "service/service.h"
#include "wagerin/WagerinWebViewController.h"

namespace page_test {

// The copy of the library's resource directory that this process uses as
// its main bundle's resources.
const std::string& resourceDirectory();

// The service, started once for the process.
wagerin_service::Service& service();

// Runs the main loop until the condition holds (at most `timeout`).
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A URL on loopback where nothing listens: connections are refused.
std::string refusedURL();

// Resets the platform's switches and alerts the tests change.
void resetPlatform();

}  // namespace page_test
