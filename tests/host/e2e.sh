#!/usr/bin/env bash
# End-to-end runs of the sample app in WagerinAirHost against the local
# service, through the same path as the README's run command. Each case
# checks the events the app printed and its exit status.
#
#   tests/host/e2e.sh <build dir> allow|deny|close|service-app|stored-token|failures|unreachable
set -uo pipefail
BUILD=$(cd "$1" && pwd); CASE=$2
cd "$(dirname "$0")/../.."
WORK=$(mktemp -d); trap 'rm -rf "$WORK"' EXIT
export DEMO_DIR=$WORK/demo

fail() { echo "FAIL: $*"; exit 1; }
# Runs the demo; leaves its standard output in $OUT, its standard error in
# $ERR and its status in $STATUS. Both are read from files once the script
# has returned, so a line written after that is missed, as a user would
# miss it.
demo() {
  scripts/demo.sh "$BUILD" "$@" >"$WORK/out" 2>"$WORK/err"; STATUS=$?
  OUT=$(<"$WORK/out"); ERR=$(<"$WORK/err")
  printf '%s\n' "$OUT"; [ -z "$ERR" ] || printf 'stderr: %s\n' "$ERR"
}
has() { grep -q -E -- "$1" <<<"$OUT" || fail "no line matching: $1"; }
hasnt() { ! grep -q -E -- "$1" <<<"$OUT" || fail "a line matches: $1"; }
status_is() { [ "$STATUS" = "$1" ] || fail "exited with $STATUS, not $1"; }
# The demo's output: every event on standard output, the host's status
# line last, and nothing of the app's on standard error.
demo_status_is() {
  status_is "$1"
  [ "$(tail -n 1 <<<"$OUT")" = "WagerinAirHost exited with status $1" ] || fail "the status line is not the last line"
  ! grep -q -E '^(EVENT|Done:|FAILED:)' <<<"$ERR" || fail "app output on standard error"
}
# The lines matching each pattern come in the order given.
in_order() {
  local at=0 line
  for pattern in "$@"; do
    line=$(grep -n -E -- "$pattern" <<<"$OUT" | head -n 1 | cut -d: -f1)
    [ -n "$line" ] || fail "no line matching: $pattern"
    ((line > at)) || fail "out of order: $pattern"
    at=$line
  done
}

expect_full_session() {
  demo_status_is 0
  has '^EVENT com.wagerin.authorize.finished \{"access_token":"'
  has '^EVENT com.wagerin.bet.created .*"nonce":"nonce-bet"'
  has '^EVENT com.wagerin.credit_bet.created .*"nonce":"nonce-credit"'
  has '^EVENT com.wagerin.unbacked_bet.created .*"nonce":"nonce-unbacked"'
  has '^EVENT com.wagerin.unbacked_credit_bet.created .*"nonce":"nonce-unbacked-credit"'
  has '^EVENT com.wagerin.user.wallet '
  has '^EVENT com.wagerin.user.account '
  has '^EVENT com.wagerin.batch.complete .*"batch_id":"0"'
  in_order '^Local service: ' '^EVENT com.wagerin.authorize.finished ' '^EVENT com.wagerin.bet.created ' \
    '^EVENT com.wagerin.batch.complete ' '^Done: every expected event arrived' '^WagerinAirHost exited with status 0'
  hasnt 'errored'
  hasnt 'invalid_token'  # the service knows the token (also a stored one)
}

case "$CASE" in
  allow) demo --player allow; expect_full_session; has '^Removing access token' ;;
  service-app) demo --player allow --service-app; expect_full_session; has '^Service app: authorizing' ;;
  deny)
    demo --player deny
    demo_status_is 0
    has '^EVENT com.wagerin.authorize.errored .*"code":-1'
    has '"domain":"WagerinAuthorization"' ;;
  close)
    demo --player close
    demo_status_is 0
    has '^EVENT com.wagerin.authorize.canceled ""' ;;
  stored-token)
    demo --player allow --keep-token; expect_full_session
    demo --player deny   # a player who would deny is never asked: the token is used
    expect_full_session; has '^Signing in with the stored access token' ;;
  failures)
    # Usage errors: told, with status 2, before anything runs.
    for args in "--player" "--player maybe" "--bogus"; do
      # shellcheck disable=SC2086
      demo $args; status_is 2
      grep -q '^usage: scripts/run.sh ' <<<"$ERR" || fail "no usage message for: $args"
    done
    # The README's run command checks its options before it installs or builds.
    OUT=$(scripts/run.sh --player 2>&1); STATUS=$?
    status_is 2; has '^usage: scripts/run.sh '
    # No bundle, an initializer missing from the name table, a script error.
    OUT=$("$BUILD/host/WagerinAirHost" "$WORK/nothing-here" 2>&1); STATUS=$?
    status_is 2; has 'no app bundle'
    OUT=$("$BUILD/host/WagerinAirHost" 2>&1); STATUS=$?
    status_is 2; has '^usage: WagerinAirHost '
    cp -r "$BUILD/host/WagerinDemo.app" "$WORK/bad.app"
    sed -i 's/WagerinExtensionInitializer/NoSuchInitializer/' "$WORK/bad.app/extensions/com.wagerin.sdk/extension.xml"
    OUT=$("$BUILD/host/WagerinAirHost" "$WORK/bad.app" 2>&1); STATUS=$?
    status_is 2; has 'NoSuchInitializer'
    cp -r "$BUILD/host/WagerinDemo.app" "$WORK/throws.app"
    printf 'trace("starting");\nnull.boom();\n' >"$WORK/throws.app/main.js"
    OUT=$(scripts/with-display.sh "$BUILD/host/WagerinAirHost" "$WORK/throws.app" 2>&1); STATUS=$?
    status_is 1; has 'main.js:2' ;;
  unreachable)
    # An unreachable API host after a stored sign-in: the app's own errored
    # events show, and it exits 1 at the first one, other calls in flight.
    demo --player allow --keep-token; expect_full_session
    closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    WagerinAPIURL="https://127.0.0.1:$closed/1.0" demo --player allow
    demo_status_is 1
    # Whichever call fails first (the calls go out together).
    errored='com\.wagerin\.(bet|credit_bet|user\.wallet|user\.account)\.errored'
    has "^EVENT $errored .*\"domain\":\"NSURLErrorDomain\""
    in_order "^EVENT $errored " "^FAILED: unexpected $errored " ;;
  *) echo "unknown case $CASE"; exit 2 ;;
esac
echo "PASS: $CASE"
