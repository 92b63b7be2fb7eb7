#!/usr/bin/env bash
# End-to-end runs of the sample app in WagerinAirHost against the local
# service, through the same path as the README's run command. Each case
# checks the events the app printed and its exit status.
#
#   tests/host/e2e.sh <build dir> allow|deny|close|service-app|stored-token|failures
set -uo pipefail
BUILD=$(cd "$1" && pwd); CASE=$2
cd "$(dirname "$0")/../.."
WORK=$(mktemp -d); trap 'rm -rf "$WORK"' EXIT
export DEMO_DIR=$WORK/demo

fail() { echo "FAIL: $*"; exit 1; }
# Runs the demo; leaves its output in $OUT and its status in $STATUS.
demo() { OUT=$(scripts/demo.sh "$BUILD" "$@" 2>&1); STATUS=$?; printf '%s\n' "$OUT"; }
has() { grep -q -E -- "$1" <<<"$OUT" || fail "no line matching: $1"; }
hasnt() { ! grep -q -E -- "$1" <<<"$OUT" || fail "a line matches: $1"; }

expect_full_session() {
  [ "$STATUS" = 0 ] || fail "the app exited with $STATUS"
  has '^EVENT com.wagerin.authorize.finished \{"access_token":"'
  has '^EVENT com.wagerin.bet.created .*"nonce":"nonce-bet"'
  has '^EVENT com.wagerin.credit_bet.created .*"nonce":"nonce-credit"'
  has '^EVENT com.wagerin.unbacked_bet.created .*"nonce":"nonce-unbacked"'
  has '^EVENT com.wagerin.user.wallet '
  has '^EVENT com.wagerin.user.account '
  has '^EVENT com.wagerin.batch.complete .*"batch_id":"0"'
  hasnt 'errored'
  hasnt 'invalid_token'  # the service knows the token (also a stored one)
}

case "$CASE" in
  allow) demo --player allow; expect_full_session; has '^Removing access token' ;;
  service-app) demo --player allow --service-app; expect_full_session; has '^Service app: authorizing' ;;
  deny)
    demo --player deny
    [ "$STATUS" = 0 ] || fail "the app exited with $STATUS"
    has '^EVENT com.wagerin.authorize.errored .*"code":-1'
    has '"domain":"WagerinAuthorization"' ;;
  close)
    demo --player close
    [ "$STATUS" = 0 ] || fail "the app exited with $STATUS"
    has '^EVENT com.wagerin.authorize.canceled ""' ;;
  stored-token)
    demo --player allow --keep-token; expect_full_session
    demo --player deny   # a player who would deny is never asked: the token is used
    expect_full_session; has '^Signing in with the stored access token' ;;
  failures)
    # No bundle, an initializer missing from the name table, a script error.
    OUT=$("$BUILD/host/WagerinAirHost" "$WORK/nothing-here" 2>&1); STATUS=$?
    [ "$STATUS" != 0 ] || fail "a missing bundle exited 0"; has 'no app bundle'
    cp -r "$BUILD/host/WagerinDemo.app" "$WORK/bad.app"
    sed -i 's/WagerinExtensionInitializer/NoSuchInitializer/' "$WORK/bad.app/extensions/com.wagerin.sdk/extension.xml"
    OUT=$("$BUILD/host/WagerinAirHost" "$WORK/bad.app" 2>&1); STATUS=$?
    [ "$STATUS" != 0 ] || fail "a missing initializer exited 0"; has 'NoSuchInitializer'
    cp -r "$BUILD/host/WagerinDemo.app" "$WORK/throws.app"
    printf 'trace("starting");\nnull.boom();\n' >"$WORK/throws.app/main.js"
    OUT=$(scripts/with-display.sh "$BUILD/host/WagerinAirHost" "$WORK/throws.app" 2>&1); STATUS=$?
    [ "$STATUS" != 0 ] || fail "a script error exited 0"; has 'main.js:2'
    # An unreachable service: the app's own errored events show.
    demo --player allow --keep-token; expect_full_session
    closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    OUT=$(WagerinAPIURL="https://127.0.0.1:$closed/1.0" scripts/demo.sh "$BUILD" --player allow 2>&1); STATUS=$?
    printf '%s\n' "$OUT"
    [ "$STATUS" != 0 ] || fail "an unreachable service exited 0"
    has '^EVENT com.wagerin.(bet|credit_bet).errored .*"domain":"NSURLErrorDomain"' ;;
  *) echo "unknown case $CASE"; exit 2 ;;
esac
echo "PASS: $CASE"
