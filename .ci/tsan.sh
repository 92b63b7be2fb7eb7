#!/usr/bin/env bash
# The threaded suites under ThreadSanitizer: the main loop and queues, URL
# loading, the client's pipeline and token replies, the runtime's event queue.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build-tsan
SUITES=(tests/platform/core/platform_core_tests tests/platform/net/platform_net_tests
        tests/wagerin/client/client_tests tests/runtime/runtime_tests)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAGERIN_SANITIZE=thread >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target platform_core_tests platform_net_tests client_tests runtime_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/.ci/tsan.supp"
status=0
for suite in "${SUITES[@]}"; do
  echo "-- $suite"
  scripts/with-display.sh "$BUILD/$suite" --gtest_brief=1 || status=1
done
exit $status
