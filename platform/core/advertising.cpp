/*
 * Keeps one optional identifier for the whole process behind a mutex; readers get their own copy,
 * which a later change does not affect.
 */
#include "platform/core/advertising.h"

#include <mutex>

namespace platform {
namespace {
std::mutex gAdvertisingMutex;
std::optional<std::string> gAdvertisingIdentifier;
}  // namespace

std::optional<std::string> advertisingIdentifier() {
    std::lock_guard lock(gAdvertisingMutex);
    return gAdvertisingIdentifier;
}

void setAdvertisingIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(gAdvertisingMutex);
    gAdvertisingIdentifier = std::move(identifier);
}

}  // namespace platform
