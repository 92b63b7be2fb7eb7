#!/usr/bin/env bash
# Starts the local wagering service on free loopback ports (its test CA
# trusted for this run only), runs the sample app in WagerinAirHost as the
# player, prints the event stream, stops the service and exits with the
# app's status.
#
#   scripts/demo.sh <build dir> [--player allow|deny|close] [--service-app] [--keep-token]
#
# With --keep-token the app does not log out, so the next run signs in with
# the stored access token. The token is kept in a Secret Service keyring of
# the demo's own (under the build directory).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:?usage: scripts/demo.sh <build dir> [options]}; shift
PLAYER=allow
HOST_ARGS=()
while (($#)); do
  case "$1" in
    --player) PLAYER=${2:-}; shift 2 ;;
    --service-app|--keep-token) HOST_ARGS+=("$1"); shift ;;
    *) echo "usage: scripts/run.sh [--player allow|deny|close] [--service-app] [--keep-token]" >&2; exit 2 ;;
  esac
done
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
DEMO=${DEMO_DIR:-$BUILD/demo}
mkdir -p "$DEMO/certs"
mkdir -m 700 -p "$DEMO/home" "$DEMO/run"

# The service prints its ports once it listens.
SERVICE_OUT=$DEMO/service.out
"$BUILD/service/wagerin-service" --http-port 0 --https-port 0 --cert-dir "$DEMO/certs" \
  --tokens-file "$DEMO/tokens" --client "demo-client:demo-secret:wagerin-demo://oauth/callback" >"$SERVICE_OUT" 2>"$DEMO/service.err" &
SERVICE_PID=$!
trap 'kill "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '^wagerin-service ' "$SERVICE_OUT" 2>/dev/null && break; sleep 0.1; done
LINE=$(grep '^wagerin-service ' "$SERVICE_OUT" || true)
[ -n "$LINE" ] || { echo "The local service did not start:" >&2; cat "$DEMO/service.err" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$LINE"; }
HTTP=$(field http); HTTPS=$(field https); CA=$(field ca)
echo "Local service: http://127.0.0.1:$HTTP and https://127.0.0.1:$HTTPS"

# The service settings of the app's descriptor, pointed at this service
# (a value already in the environment wins).
export WagerinAPIURL="${WagerinAPIURL:-https://127.0.0.1:$HTTPS/1.0}"
export WagerinAuthorizeURL="${WagerinAuthorizeURL:-https://127.0.0.1:$HTTPS/track?action=authorize}"
export WagerinBatchURL="${WagerinBatchURL:-https://127.0.0.1:$HTTPS}"
export WagerinVerifyURL="${WagerinVerifyURL:-127.0.0.1:$HTTP}"
export WagerinCookieDomain="${WagerinCookieDomain:-127.0.0.1}" WagerinWebDomain="${WagerinWebDomain:-127.0.0.1}"
export XDG_DATA_HOME="$DEMO/home/.local/share"  # pasteboards of the demo's own
export NO_AT_BRIDGE=1  # no accessibility bus for the offscreen web view
# WebKit's and D-Bus's own chatter is not part of the event stream.
quiet() { grep -v -E '^(dbus-daemon|SpiRegistry)' >&2 || true; }

HOST=("$BUILD/host/WagerinAirHost" "$BUILD/host/WagerinDemo.app" --player "$PLAYER" --trust-ca "$CA" "${HOST_ARGS[@]}")

# Keep the token in a keyring of the demo's own when a Secret Service can
# run here; otherwise say so once and go on without one.
if command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null; then
  set +e
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL HOME="$DEMO/home" \
    XDG_DATA_HOME="$DEMO/home/.local/share" XDG_RUNTIME_DIR="$DEMO/run" \
    dbus-run-session -- sh -c '
      printf %s demo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      gdbus wait --session --timeout 10 org.freedesktop.secrets >/dev/null 2>&1 ||
        echo "No Secret Service: the access token cannot be kept between runs."
      exec "$@"' sh scripts/with-display.sh "${HOST[@]}" </dev/null 2> >(quiet)
  STATUS=$?
  set -e
else
  echo "No Secret Service: the access token cannot be kept between runs."
  set +e; scripts/with-display.sh "${HOST[@]}" </dev/null 2> >(quiet); STATUS=$?; set -e
fi
echo "WagerinAirHost exited with status $STATUS"
exit "$STATUS"
