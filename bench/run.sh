#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench), runs them all against the
# in-process local service on loopback and prints one table of ratios; the
# table and every run go to <build>/bench-results.json.
#
#   bench/run.sh [--smoke] [--no-build] [--build-dir DIR]
#
# --smoke (or WAGERIN_BENCH_SMOKE=1): each benchmark once with tiny counts.
set -euo pipefail
cd "$(dirname "$0")/.."

SMOKE=${WAGERIN_BENCH_SMOKE:-0}
BUILD=build-bench
DO_BUILD=1
while (($#)); do
  case "$1" in
    --smoke) SMOKE=1 ;;
    --no-build) DO_BUILD=0 ;;
    --build-dir) BUILD=$2; shift ;;
    *) echo "usage: bench/run.sh [--smoke] [--no-build] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done
BUILD=$(realpath -m "$BUILD")

if ((DO_BUILD)); then
  scripts/deps.sh
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target wagerin_benchmarks -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))"
fi

# The client's sign-in page is a real web view: run with a display.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAGERIN_NO_XVFB:-}" ]; then
  args=(--no-build --build-dir "$BUILD")
  ((SMOKE)) && args+=(--smoke)
  exec scripts/with-display.sh "$0" "${args[@]}"
fi

export WAGERIN_BENCH_SMOKE=$SMOKE
OUT="$BUILD/bench-out"
mkdir -p "$OUT"
rm -f "$OUT"/*.json

# name:repetitions. Repetitions of a binary's benchmarks are interleaved in
# random order, so that each figure and its baseline alternate.
BENCHMARKS=(roundtrip:5 delivery:5 connections:7 events:5 batch:7 memory:3 tls:3 hops:3 threads:3)
for entry in "${BENCHMARKS[@]}"; do
  name=${entry%%:*}
  reps=${entry##*:}
  ((SMOKE)) && reps=1
  echo "== $name ($reps repetitions)"
  "$BUILD/bench/wagerin_bench_$name" \
    --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$OUT/$name.json" --benchmark_out_format=json
done

report_args=(--out "$BUILD/bench-results.json")
((SMOKE)) && report_args+=(--smoke)
"$BUILD/bench/wagerin_bench_report" "${report_args[@]}" "$OUT"/*.json
