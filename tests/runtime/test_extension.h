#pragma once
// A small extension written for the runtime's tests. It records what the
// runtime asks of it; its functions probe the value and event operations.
#include <string>
#include <vector>

#include "runtime/extension_api.h"

namespace testext {

struct Record {
    int extensionInitialized = 0;
    int extensionFinalized = 0;
    std::vector<std::string> contextTypes;  // one per context initializer call
    std::vector<RtContext> finalizedContexts;
    int nestedCalls = 0;  // counted by the tests
};

Record& record();
void reset();

// The context type that makes the initializer hand back a count without a table.
inline constexpr const char* kBrokenType = "broken";
// The context type that gets only the function "echo".
inline constexpr const char* kSmallType = "small";

}  // namespace testext
