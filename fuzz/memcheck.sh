#!/usr/bin/env bash
# Runs the client and runtime suites under valgrind's memcheck: any memory
# error or definite leak fails the run. Suppressions (memcheck.supp) cover
# only one-time allocations inside system libraries, each with its reason.
#
#   fuzz/memcheck.sh [build directory] [suite...]
# The build directory (default build-h10) is configured and the suites are
# built there without sanitizers. Logs go to <build>/memcheck/<suite>.log.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build-h10}
shift || true
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(json_tests batch_tests runtime_tests client_tests)

cmake -S "$root" -B "$build" >/dev/null || exit 1
cmake --build "$build" --target "${suites[@]}" -j8 >/dev/null || exit 1
mkdir -p "$build/memcheck"
build=$(cd "$build" && pwd)

# JavaScriptCore's JIT writes code valgrind would have to re-translate; the
# interpreter runs the same scripts. GLib hands memory back on exit paths.
export JSC_useJIT=false
export G_SLICE=always-malloc
export G_DEBUG=gc-friendly
# GTK's accessibility bridge registers on the session bus at start (libdbus
# keeps that message); no test needs it.
export NO_AT_BRIDGE=1

status=0
printf '%-16s %8s %14s %s\n' suite errors "definitely lost" result
for suite in "${suites[@]}"; do
    binary=$(find "$build/tests" -type f -name "$suite" -perm -u+x | head -1)
    log="$build/memcheck/$suite.log"
    [ -n "$binary" ] || { echo "$suite: not built"; status=1; continue; }
    wrapper=()
    filter=()
    # Tests that wait a fixed time for hundreds of replies or TLS handshakes:
    # under memcheck's slowdown they time out, and a failed wait leaves
    # callbacks that still write to the test's locals. They run natively in
    # the normal suite.
    [ "$suite" = client_tests ] &&
        filter=("--gtest_filter=-ClientTest.AThousandConcurrentBetsAreEachDeliveredOnce:ClientTest.TheTokenWrittenOnTheQueueIsSafeToReadOnTheMainThread")
    [ -n "${MEMCHECK_GTEST_FILTER:-}" ] && filter=("--gtest_filter=$MEMCHECK_GTEST_FILTER")
    # The client's page and the script host's web views need a display.
    case "$suite" in client_tests | runtime_tests) wrapper=("$root/scripts/with-display.sh") ;; esac
    (cd "$(dirname "$binary")" &&
        timeout 3600 "${wrapper[@]}" valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
            --error-exitcode=1 --num-callers=40 --suppressions="$here/memcheck.supp" --log-file="$log" \
            "$binary" --gtest_brief=1 "${filter[@]}" >"$log.out" 2>&1)
    rc=$?
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
    lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -1)
    result=ok
    if [ $rc -ne 0 ]; then result="FAILED (exit $rc; $log)"; status=1; fi
    printf '%-16s %8s %14s %s\n' "$suite" "${errors:-?}" "${lost:-0}" "$result"
done
exit $status
