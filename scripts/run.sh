#!/usr/bin/env bash
# Runs the sample app in WagerinAirHost end to end against the local
# wagering service: installs what is missing, builds, then runs
# scripts/demo.sh (which starts the service, runs the app as the player,
# prints the event stream and exits with the app's status).
#
#   scripts/run.sh [--player allow|deny|close] [--service-app] [--keep-token]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target WagerinAirHost wagerin-service >/dev/null
exec scripts/demo.sh "$BUILD" "$@"
