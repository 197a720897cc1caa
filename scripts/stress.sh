#!/usr/bin/env bash
# Builds a preset (default asan) and runs the lifecycle stress program on every
# component: create, configure, subscribe, put from 1 to 3 threads, drain,
# unsubscribe (sometimes from inside a callback), destroy (sometimes from
# inside a callback), with a watchdog per cycle. It prints, per component, the
# cycles, the output totals, mismatches against a single-threaded reference
# and the destroy latency (p50, p99, max); any mismatch, watchdog expiry or
# sanitizer report fails the run.
#
#   scripts/stress.sh [preset] [cycles per component] [stress_components options...]
#
# ctest runs a short pass (label "stress") in every preset; this is the long one.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-asan}"
cycles="${2:-2000}"
shift $(($# < 2 ? $# : 2))

"$here/scripts/setup.sh" "$preset" >/dev/null
case "$preset" in
asan) export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" ;;
tsan) export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/sanitizers/tsan.supp}" ;;
esac
exec "$here/build/$preset/stress/stress_components" --cycles "$cycles" "$@"
