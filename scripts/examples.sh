#!/usr/bin/env bash
# Installs the SDK into an empty temporary prefix and uses it the way an app
# outside this tree does:
#   1. copies the sources, builds the installed targets from the copy with
#      the prefix as the install prefix, and installs them;
#   2. removes the copy and its build tree, and checks that nothing installed
#      names either (debug information aside);
#   3. builds examples/ (a copy) with only -DCMAKE_PREFIX_PATH=<prefix>, and
#      the C++ example again with `pkg-config --cflags --libs wagerin`;
#   4. starts the installed wagerin-service on loopback and runs the C++
#      example (client-credentials grant, then a stored token), the binding
#      example, and the script example in the installed WagerinAirHost,
#      checking that each printed its results;
#   5. moves the prefix and runs the C++ example from its bin/ again.
# Nothing of this checkout is written. The work folder is removed at the end
# unless KEEP_EXAMPLES_DIR is set; CMAKE_ARGS adds configure options.
#
#   scripts/examples.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=$(mktemp -d "${TMPDIR:-/tmp}/wagerin-examples.XXXXXX")
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ]; then kill "$SERVICE_PID" 2>/dev/null || true; wait "$SERVICE_PID" 2>/dev/null || true; fi
  if [ -z "${KEEP_EXAMPLES_DIR:-}" ]; then rm -rf "$WORK"; else echo "Kept $WORK"; fi
}
trap cleanup EXIT
fail() { echo "examples: $*" >&2; exit 1; }

PREFIX=$WORK/prefix
SRC=$WORK/sdk-source
BUILD=$WORK/sdk-build
APP=$WORK/app
APP_BUILD=$WORK/app-build
JOBS=${JOBS:-$(nproc)}
# With ccache (CMAKE_ARGS), builds in a new work folder still hit the cache.
export CCACHE_BASEDIR=$WORK CCACHE_NOHASHDIR=1

echo "== Installing the SDK into $PREFIX"
mkdir -p "$SRC" "$APP"
tar -C "$ROOT" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$SRC" -xf -
cp -a "$ROOT/examples/." "$APP/"
# shellcheck disable=SC2086
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$PREFIX" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target Wagerin com.wagerin.sdk wagerin_runtime wagerin-runtime-package \
  WagerinAirHost wagerin-service >/dev/null
cmake --install "$BUILD" >/dev/null
rm -rf "$SRC" "$BUILD"

echo "== Checking that nothing installed names the source or build tree"
STRIPPED=$WORK/stripped
mkdir -p "$STRIPPED"
found=""
while IFS= read -r -d '' file; do
  check=$file
  magic=$(head -c 8 "$file" | od -An -c | tr -d ' \n')
  case "$magic" in
    177ELF*|'!<arch>\n'*)
      check=$STRIPPED/$(basename "$file")
      strip --strip-debug -o "$check" "$file" ;;
  esac
  if grep -qaF -e "$SRC" -e "$BUILD" -e "$ROOT/" "$check"; then found+=" ${file#"$PREFIX"/}"; fi
done < <(find "$PREFIX" -type f -print0)
rm -rf "$STRIPPED"
[ -z "$found" ] || fail "installed files name the source or build tree:$found"
echo "none does"

echo "== Building the examples against $PREFIX alone"
# shellcheck disable=SC2086
cmake -S "$APP" -B "$APP_BUILD" -DCMAKE_PREFIX_PATH="$PREFIX" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$APP_BUILD" -j"$JOBS" >/dev/null
# shellcheck disable=SC2046
c++ -std=c++20 -o "$APP_BUILD/wagerin-example-pc" "$APP/client/main.cpp" \
  $(PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" pkg-config --cflags --libs wagerin)
echo "built wagerin-example (CMake and pkg-config), wagerin-example-binding and ExampleScript.app"

echo "== Running the examples against the installed wagerin-service"
mkdir -p "$WORK/certs" "$WORK/home"
SERVICE_OUT=$WORK/service.out
"$PREFIX/bin/wagerin-service" --http-port 0 --https-port 0 --cert-dir "$WORK/certs" \
  --client "example-client:example-secret:wagerin-example://oauth/callback" \
  --token "example-token:example-player" >"$SERVICE_OUT" 2>"$WORK/service.err" &
SERVICE_PID=$!
for _ in $(seq 300); do
  grep -q '^wagerin-service ' "$SERVICE_OUT" 2>/dev/null && break
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
LINE=$(grep '^wagerin-service ' "$SERVICE_OUT" || true)
[ -n "$LINE" ] || { cat "$WORK/service.err" >&2; fail "the installed wagerin-service did not start"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$LINE"; }
HTTP=$(field http); HTTPS=$(field https); CA=$(field ca)
export WagerinAPIURL="https://127.0.0.1:$HTTPS/1.0"
export WagerinAuthorizeURL="https://127.0.0.1:$HTTPS/track?action=authorize"
export WagerinBatchURL="https://127.0.0.1:$HTTPS"
export WagerinVerifyURL="127.0.0.1:$HTTP"
export WagerinCookieDomain=127.0.0.1 WagerinWebDomain=127.0.0.1
export XDG_DATA_HOME="$WORK/home"  # pasteboards of this run's own
export NO_AT_BRIDGE=1

# run <name> <expected line>... -- <command>: runs it, prints its output and
# checks that it exited 0 and printed every expected line.
run() {
  local name=$1; shift
  local expected=()
  while [ "$1" != -- ]; do expected+=("$1"); shift; done
  shift
  echo "-- $name"
  local out=$WORK/$name.out status=0
  "$ROOT/scripts/with-display.sh" "$@" >"$out" 2>&1 </dev/null || status=$?
  # WebKit's and GTK's own chatter is left out.
  grep -v -E '^(\(WebKit|$)|Gtk-WARNING|dbus-daemon|SpiRegistry)' "$out" || true
  [ "$status" = 0 ] || fail "$name exited with status $status"
  local line
  for line in "${expected[@]}"; do
    grep -qF -- "$line" "$out" || fail "$name did not print \"$line\""
  done
}

CLIENT=(--client "example-client:example-secret:wagerin-example://oauth/callback" --trust-ca "$CA")
RESULTS=("Bet placed: {" '"kind":"bet"' "Wallet: {" '"currency":"USD"')
run client-credentials "Resource bundle: $PREFIX/share/wagerin/Wagerin.bundle" \
  "Signed in with the client-credentials grant" '"user_id":"example-user"' "${RESULTS[@]}" -- \
  "$APP_BUILD/wagerin-example" "${CLIENT[@]}" --user example-user
run stored-token "Signed in with a stored access token" '"user_id":"example-player"' "${RESULTS[@]}" -- \
  "$APP_BUILD/wagerin-example" "${CLIENT[@]}" --token example-token
run pkg-config-build "Signed in with the client-credentials grant" "${RESULTS[@]}" -- \
  "$APP_BUILD/wagerin-example-pc" "${CLIENT[@]}" --user example-user
run binding "Extension com.wagerin.sdk bound by WagerinExtensionInitializer" -- \
  "$APP_BUILD/wagerin-example-binding" "$PREFIX/share/wagerin/extensions/com.wagerin.sdk/extension.xml"
exampleAccessToken=example-token run script-app "Signed in" "EVENT com.wagerin.bet.created {" \
  "EVENT com.wagerin.user.wallet {" "Done: the bet and the wallet arrived" -- \
  "$PREFIX/bin/WagerinAirHost" "$APP_BUILD/ExampleScript.app" --trust-ca "$CA"

# The installed tree may move: a program in its bin/ finds the bundle from
# its own place, and wagerin.pc names the moved prefix.
MOVED=$WORK/moved-prefix
mv "$PREFIX" "$MOVED"
cp "$APP_BUILD/wagerin-example" "$MOVED/bin/"
run moved-prefix "Resource bundle: $MOVED/share/wagerin/Wagerin.bundle" "${RESULTS[@]}" -- \
  "$MOVED/bin/wagerin-example" "${CLIENT[@]}" --user example-user
BUNDLE_DIR=$(PKG_CONFIG_PATH="$MOVED/lib/pkgconfig" pkg-config --variable=bundledir wagerin)
[ "$(realpath "$BUNDLE_DIR")" = "$MOVED/share/wagerin/Wagerin.bundle" ] ||
  fail "wagerin.pc in the moved prefix names $BUNDLE_DIR"
echo "== The examples ran against the installed SDK"
