#!/usr/bin/env bash
# End-to-end runs of the sample app against the local service with their
# whole output (events, the system log on stderr, the host's own lines)
# checked for secrets: no access token the service issued, no client
# secret, no HTTP Basic credential and no authorization code may appear,
# and no file the runs left may hold a secret in the clear. The drop-*
# roads have the service drop the connection of one call, so that the
# failure's event and the app's "FAILED" line are checked too.
#
#   tests/security/secrets.sh <build dir> allow|deny|close|service-app|stored-token|drop-<call>
#   (<call>: token, account, bet, credit-bet, unbacked-bet, unbacked-credit-bet, wallet, batch)
set -uo pipefail
BUILD=$(cd "$1" && pwd); ROAD=$2
cd "$(dirname "$0")/../.."
WORK=$(mktemp -d); trap 'rm -rf "$WORK"' EXIT
export DEMO_DIR=$WORK/demo

CLIENT_SECRET=demo-secret
BASIC=$(printf %s "demo-client:$CLIENT_SECRET" | base64)
fail() { echo "FAIL: $*"; exit 1; }

# Runs the demo (logging out at the end unless --keep-token) and adds its
# whole output to $ALL. The demo returns once every line is written. The
# status expected is 0, or $EXPECT_STATUS.
ALL=
run() {
  local out status
  out=$(scripts/demo.sh "$BUILD" "$@" 2>&1); status=$?
  printf '%s\n' "$out"
  # A wrong status fails the run once its output is checked for secrets.
  [ "$status" = "${EXPECT_STATUS:-0}" ] || WRONG_STATUS+="the demo ($*) exited with $status, not ${EXPECT_STATUS:-0}; "
  ALL+=$out$'\n'
}
WRONG_STATUS=
has() { grep -q -E -- "$1" <<<"$ALL" || fail "no line matching: $1"; }

# The call whose connection the service drops, as a path prefix, and the
# event its failure raises; the first fault that matches a request applies,
# so a "none" fault listed before keeps a longer path whole.
drop() {
  DEMO_FAULTS="{\"path_prefix\":\"$1\",\"kind\":\"drop\"}"
  [ -z "${KEEP:-}" ] || DEMO_FAULTS="{\"path_prefix\":\"$KEEP\",\"kind\":\"none\"}"$'\n'"$DEMO_FAULTS"
  export DEMO_FAULTS
  EXPECT_STATUS=1 run --player allow
  has "^EVENT $2 .*\"domain\":\"NSURLErrorDomain\""
  has "^FAILED: unexpected $2 "
  [ -z "${NONCE:-}" ] || has "^EVENT $2 .*\"nonce\":\"$NONCE\""  # the bet that failed
}

case "$ROAD" in
  allow) run --player allow ;;
  deny) run --player deny ;;
  close) run --player close ;;
  service-app) run --player allow --service-app ;;
  stored-token) run --player allow --keep-token; run --player allow ;;
  drop-token) drop /token com.wagerin.authorize.errored ;;
  # The sign-in's own account fetch is dropped too, which it only logs.
  drop-account) KEEP=/account/wallet drop /account com.wagerin.user.account.errored ;;
  drop-bet) NONCE=nonce-bet drop /games/game-1/bet com.wagerin.bet.errored ;;
  drop-credit-bet) NONCE=nonce-credit drop /games/game-1/game-2/bet com.wagerin.credit_bet.errored ;;
  drop-unbacked-bet) NONCE=nonce-unbacked drop /games/game-3/unbacked-bet com.wagerin.bet.errored ;;
  drop-unbacked-credit-bet) NONCE=nonce-unbacked-credit drop /games/game-3/game-4/unbacked-bet com.wagerin.bet.errored ;;
  drop-wallet) drop /account/wallet com.wagerin.user.wallet.errored ;;
  drop-batch) drop /batch com.wagerin.user.batch.errored ;;
  *) echo "unknown road $ROAD"; exit 2 ;;
esac

# The runs went where they should: otherwise a clean output proves nothing.
case "$ROAD" in
  deny) has '^EVENT com.wagerin.authorize.errored ' ;;
  close) has '^EVENT com.wagerin.authorize.canceled ' ;;
  drop-token) ;;
  drop-*) has '^EVENT com.wagerin.authorize.finished ' ;;
  *)
    has '^EVENT com.wagerin.authorize.finished '
    has '^EVENT com.wagerin.bet.created '
    has '^EVENT com.wagerin.batch.complete '
    has '^Removing access token' ;;
esac
case "$ROAD" in
  stored-token) has '^Signing in with the stored access token' ;;
  service-app) has '^Service app: authorizing' ;;
  *) has '^Auth URL: ' ;;  # the system log is part of the output
esac

# The tokens the service issued (written when it stopped); the last run's
# file holds the earlier runs' tokens too.
TOKENS=()
[ -f "$DEMO_DIR/tokens" ] && while read -r token _; do [ -n "$token" ] && TOKENS+=("$token"); done <"$DEMO_DIR/tokens"
case "$ROAD" in deny|close|drop-token) ;; *) ((${#TOKENS[@]})) || fail "the service issued no token" ;; esac

# Lines that hold a secret, each with what it holds.
leaks=()
while IFS= read -r line; do
  what=
  for token in "${TOKENS[@]}"; do [[ $line == *"$token"* ]] && what+="access token, "; done
  [[ $line == *"$CLIENT_SECRET"* ]] && what+="client secret, "
  [[ $line == *"${BASIC%%=*}"* ]] && what+="Basic credential, "  # padded or not
  [[ $line =~ code=[0-9a-fA-F]{32} ]] && what+="authorization code, "
  [ -n "$what" ] && leaks+=("${what%, }: $line")
done <<<"$ALL"

# Nor is any secret kept in the clear in the files the runs left (the
# keyring's are encrypted); the service's own list of tokens aside.
while IFS= read -r -d '' file; do
  for secret in "${TOKENS[@]}" "$CLIENT_SECRET" "${BASIC%%=*}"; do
    grep -q -F -- "$secret" "$file" && fail "a secret in the clear in ${file#"$DEMO_DIR"/}"
  done
done < <(find "$DEMO_DIR" -type f ! -path "$DEMO_DIR/tokens" -print0)

for leak in "${leaks[@]}"; do echo "LEAK: ${leak:0:200}"; done
((${#leaks[@]} == 0)) || fail "secrets in the output"
[ -z "$WRONG_STATUS" ] || fail "${WRONG_STATUS%; }"
echo "PASS: $ROAD (${#TOKENS[@]} tokens checked)"
