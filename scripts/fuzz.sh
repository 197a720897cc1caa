#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang with ASan+UBSan) and
# runs every one for a given time, first on its seeds (made at build time by
# the project's ffmpeg) and then mutating them. The corpus each run grows is
# kept in build/fuzz/fuzz/corpus/<target> and reused by the next run; inputs
# that crash, hang or fail a check are written to
# build/fuzz/fuzz/artifacts/<target>/ and make the script fail.
#
#   scripts/fuzz.sh [seconds per target] [targets at once] [workers per target] [target...]
#
# Defaults: 60 s, 2 targets at once, 1 worker each, every target.
# CI runs the short smoke: scripts/fuzz.sh 20 2 1
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
parallel="${2:-2}"
workers="${3:-1}"
shift $(($# < 3 ? $# : 3))

"$here/scripts/setup.sh" fuzz >/dev/null
dir="$here/build/fuzz/fuzz"
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets <"$dir/targets.txt"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_one() {
  local target="$1"
  local corpus="$dir/corpus/$target" artifacts="$dir/artifacts/$target" log="$dir/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$dir/logs"
  local mode=()
  if [ "$workers" -gt 1 ]; then mode=(-fork="$workers"); fi
  # Leaks are checked once, when the run ends (a failing status), not after
  # every input: the components' detached workers may still be leaving, with
  # their thread-local state, when an input returns.
  local status=0 cpu
  # CPU time of the run (user + system, every worker and thread), in seconds.
  cpu="$( { TIMEFORMAT='%U %S'; time (cd "$dir/logs" && "$dir/fuzz_$target" "${mode[@]}" -max_total_time="$seconds" \
    -detect_leaks=0 -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" \
    "$dir/seeds/$target" >"$log" 2>&1) ; } 2>&1 )" || status=$?
  cpu="$(awk '{ printf "%.0f", $1 + $2 }' <<<"${cpu##*$'\n'}")"
  # The last status line: "#<executions> ... cov: <edges> ft: <features> corp: <units>/<bytes> ..."
  local last
  last="$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)"
  local execs cov ft corp
  execs="$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")"
  cov="$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")"
  ft="$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")"
  corp="$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$last")"
  # Inputs that crashed, leaked, hung or ran out of memory; libFuzzer's
  # slow-unit-* notes are not failures.
  local found
  found="$(find "$artifacts" -type f ! -name 'slow-unit-*' | wc -l)"
  printf '%-20s status %-3s cpu-s %-6s executions %-10s cov %-6s ft %-7s corpus %-6s findings %s\n' \
    "$target" "$status" "${cpu:-?}" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found"
  [ "$status" -eq 0 ] && [ "$found" -eq 0 ]
}

export -f run_one
export dir seconds workers
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}
