#!/usr/bin/env bash
# Runs the sample app in WagerinAirHost end to end against the local
# wagering service: installs what is missing, builds, then runs
# scripts/demo.sh (which starts the service, runs the app as the player,
# prints the app's output and exits with the app's status).
#
#   scripts/run.sh [--player allow|deny|close] [--service-app] [--keep-token]
set -euo pipefail
cd "$(dirname "$0")/.."
# A usage error is told at once, before anything is installed or built.
USAGE="usage: scripts/run.sh [--player allow|deny|close] [--service-app] [--keep-token]"
args=("$@")
while (($#)); do
  case "$1" in
    --player) case "${2:-}" in allow|deny|close) shift 2 ;; *) echo "--player takes allow, deny or close" >&2; echo "$USAGE" >&2; exit 2 ;; esac ;;
    --service-app|--keep-token) shift ;;
    *) echo "unknown option: $1" >&2; echo "$USAGE" >&2; exit 2 ;;
  esac
done
set -- "${args[@]}"
scripts/deps.sh
BUILD=${BUILD_DIR:-build}
if [ ! -x "$BUILD/host/WagerinAirHost" ] || [ ! -x "$BUILD/service/wagerin-service" ]; then
  echo "Building WagerinAirHost and wagerin-service in $BUILD/ (the first build takes several minutes)"
fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target WagerinAirHost wagerin-service >/dev/null
exec scripts/demo.sh "$BUILD" "$@"
