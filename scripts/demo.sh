#!/usr/bin/env bash
# Starts the local wagering service on free loopback ports (its test CA
# trusted for this run only), runs the sample app in WagerinAirHost as the
# player, prints the app's output on standard output as it arrives, stops
# the service and exits with the app's status. It returns only once every
# line is written.
#
#   scripts/demo.sh <build dir> [--player allow|deny|close] [--service-app] [--keep-token]
#
# With --keep-token the app does not log out, so the next run signs in with
# the stored access token (whatever --player says). The token is kept in a
# Secret Service keyring of the demo's own (under the demo's folder); the
# demo never uses the user's session bus or keyring.
#
# DEMO_DIR (default <build dir>/demo) holds the demo's state. DEMO_FAULTS,
# when set, holds fault switches for the service, one JSON object a line,
# as its POST /_admin/fault takes them (see service/README.md); they are
# set before the app starts.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
USAGE="usage: scripts/run.sh [--player allow|deny|close] [--service-app] [--keep-token]"
BUILD=${1:?usage: scripts/demo.sh <build dir> [options]}; shift
PLAYER=allow
HOST_ARGS=()
while (($#)); do
  case "$1" in
    --player)
      case "${2:-}" in
        allow|deny|close) PLAYER=$2; shift 2 ;;
        *) echo "--player takes allow, deny or close" >&2; echo "$USAGE" >&2; exit 2 ;;
      esac ;;
    --service-app|--keep-token) HOST_ARGS+=("$1"); shift ;;
    *) echo "unknown option: $1" >&2; echo "$USAGE" >&2; exit 2 ;;
  esac
done
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
DEMO=${DEMO_DIR:-$BUILD/demo}
mkdir -p "$DEMO/certs"
mkdir -m 700 -p "$DEMO/home" "$DEMO/run"

# The service prints its ports once it listens (the file of an earlier run
# is removed first, so its line is never taken for this one's).
SERVICE_OUT=$DEMO/service.out
rm -f "$SERVICE_OUT"
"$BUILD/service/wagerin-service" --http-port 0 --https-port 0 --cert-dir "$DEMO/certs" \
  --tokens-file "$DEMO/tokens" --client "demo-client:demo-secret:wagerin-demo://oauth/callback" >"$SERVICE_OUT" 2>"$DEMO/service.err" &
SERVICE_PID=$!
trap 'kill "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true' EXIT
LINE=
for _ in $(seq 600); do
  LINE=$(grep '^wagerin-service ' "$SERVICE_OUT" 2>/dev/null || true)
  [ -z "$LINE" ] && kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$LINE" ] || { echo "The local service did not start:" >&2; cat "$DEMO/service.err" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$LINE"; }
HTTP=$(field http); HTTPS=$(field https); CA=$(field ca)
echo "Local service: http://127.0.0.1:$HTTP and https://127.0.0.1:$HTTPS"

if [ -n "${DEMO_FAULTS:-}" ]; then
  while IFS= read -r fault; do
    [ -n "$fault" ] || continue
    curl -sS -f -o /dev/null -X POST -H 'Content-Type: application/json' --data "$fault" \
      "http://127.0.0.1:$HTTP/_admin/fault" || { echo "The service refused the fault $fault" >&2; exit 1; }
  done <<<"$DEMO_FAULTS"
fi

# The service settings of the app's descriptor, pointed at this service
# (a value already in the environment wins).
export WagerinAPIURL="${WagerinAPIURL:-https://127.0.0.1:$HTTPS/1.0}"
export WagerinAuthorizeURL="${WagerinAuthorizeURL:-https://127.0.0.1:$HTTPS/track?action=authorize}"
export WagerinBatchURL="${WagerinBatchURL:-https://127.0.0.1:$HTTPS}"
export WagerinVerifyURL="${WagerinVerifyURL:-127.0.0.1:$HTTP}"
export WagerinCookieDomain="${WagerinCookieDomain:-127.0.0.1}" WagerinWebDomain="${WagerinWebDomain:-127.0.0.1}"
export XDG_DATA_HOME="$DEMO/home/.local/share"  # pasteboards of the demo's own
export NO_AT_BRIDGE=1  # no accessibility bus for the offscreen web view
# The host writes its events and log lines to stderr; they go to standard
# output in the order written, without D-Bus's and WebKit's own chatter.
quiet() { grep --line-buffered -v -E '^(dbus-daemon|SpiRegistry)' || true; }

HOST=("$BUILD/host/WagerinAirHost" "$BUILD/host/WagerinDemo.app" --player "$PLAYER" --trust-ca "$CA" "${HOST_ARGS[@]}")
NO_SECRET_SERVICE="No Secret Service: the access token cannot be kept between runs."

# Keep the token in a keyring of the demo's own, on a session bus of the
# demo's own. Where none can run, the host runs with no session bus at all,
# so the token is never kept in the user's keyring.
set +e
if command -v gnome-keyring-daemon >/dev/null && command -v dbus-run-session >/dev/null; then
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL HOME="$DEMO/home" \
    XDG_DATA_HOME="$DEMO/home/.local/share" XDG_RUNTIME_DIR="$DEMO/run" NO_SECRET_SERVICE="$NO_SECRET_SERVICE" \
    dbus-run-session -- sh -c '
      printf %s demo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
      gdbus wait --session --timeout 10 org.freedesktop.secrets >/dev/null 2>&1 || echo "$NO_SECRET_SERVICE"
      exec "$@"' sh scripts/with-display.sh "${HOST[@]}" </dev/null 2>&1 | quiet
else
  echo "$NO_SECRET_SERVICE"
  env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL XDG_RUNTIME_DIR="$DEMO/run" \
    scripts/with-display.sh "${HOST[@]}" </dev/null 2>&1 | quiet
fi
STATUS=${PIPESTATUS[0]}
set -e
echo "WagerinAirHost exited with status $STATUS"
exit "$STATUS"
