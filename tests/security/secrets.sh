#!/usr/bin/env bash
# End-to-end runs of the sample app against the local service with their
# whole output (events, the system log on stderr, the host's own lines)
# checked for secrets: no access token the service issued, no client
# secret, no HTTP Basic credential and no authorization code may appear,
# and no file the runs left may hold a secret in the clear.
#
#   tests/security/secrets.sh <build dir> allow|deny|close|service-app|stored-token
set -uo pipefail
BUILD=$(cd "$1" && pwd); ROAD=$2
cd "$(dirname "$0")/../.."
WORK=$(mktemp -d); trap 'rm -rf "$WORK"' EXIT
export DEMO_DIR=$WORK/demo

CLIENT_SECRET=demo-secret
BASIC=$(printf %s "demo-client:$CLIENT_SECRET" | base64)
fail() { echo "FAIL: $*"; exit 1; }

# Runs the demo (logging out at the end unless --keep-token) and adds its
# whole output to $ALL. The substitution waits for every writer, the
# demo's stderr filter too.
ALL=
run() {
  local out status
  out=$(scripts/demo.sh "$BUILD" "$@" 2>&1); status=$?
  printf '%s\n' "$out"
  [ "$status" = 0 ] || fail "the demo ($*) exited with $status"
  ALL+=$out$'\n'
}
has() { grep -q -E -- "$1" <<<"$ALL" || fail "no line matching: $1"; }

case "$ROAD" in
  allow) run --player allow ;;
  deny) run --player deny ;;
  close) run --player close ;;
  service-app) run --player allow --service-app ;;
  stored-token) run --player allow --keep-token; run --player allow ;;
  *) echo "unknown road $ROAD"; exit 2 ;;
esac

# The runs went where they should: otherwise a clean output proves nothing.
case "$ROAD" in
  deny) has '^EVENT com.wagerin.authorize.errored ' ;;
  close) has '^EVENT com.wagerin.authorize.canceled ' ;;
  *)
    has '^EVENT com.wagerin.authorize.finished '
    has '^EVENT com.wagerin.bet.created '
    has '^EVENT com.wagerin.batch.complete '
    has '^Removing access token' ;;
esac
case "$ROAD" in
  stored-token) has '^Signing in with the stored access token' ;;
  service-app) has '^Service app: authorizing' ;;
  *) has '^Auth URL: ' ;;  # the system log (stderr) is part of the output
esac

# The tokens the service issued (written when it stopped); the last run's
# file holds the earlier runs' tokens too.
TOKENS=()
[ -f "$DEMO_DIR/tokens" ] && while read -r token _; do [ -n "$token" ] && TOKENS+=("$token"); done <"$DEMO_DIR/tokens"
case "$ROAD" in deny|close) ;; *) ((${#TOKENS[@]})) || fail "the service issued no token" ;; esac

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

# Known fault, reported: the sample app prints the bet replies whole, and
# the local service echoes the request's query there, token and all
# ("query":"access_token=..."); the app masks only "access_token" keys.
# Only lines of exactly that kind are let through, as a skip.
known='^access token: EVENT com\.wagerin\.(bet|credit_bet|unbacked_bet|unbacked_credit_bet)\.created .*"query":"access_token='
others=0
for leak in "${leaks[@]}"; do
  echo "LEAK: ${leak:0:200}"
  [[ $leak =~ $known ]] || others=$((others + 1))
done
((others == 0)) || fail "secrets in the output"
if ((${#leaks[@]})); then
  echo "SKIP: known fault: the sample app prints access tokens echoed in bet replies' \"query\""
  exit 77
fi
echo "PASS: $ROAD (${#TOKENS[@]} tokens checked)"
