#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program (bench_*) built
# under build/release/bench, one after the other, each with its plug-in and
# bare FFmpeg sides interleaved over the same number of rounds; then prints
# one table of what they reported (the RESULT lines described in
# bench/BenchCompare.h). Each program's full output is kept in the log
# directory.
#
#   scripts/bench.sh [--rounds N] [--no-build] [--bench-dir DIR] [--logs DIR] [NAME_PATTERN...]
#
# --rounds N     rounds per comparison (at least 5, default 7)
# --no-build     run what is built
# --bench-dir    where the bench_* programs are (default build/release/bench)
# --logs DIR     where each program's output goes (default build/release/bench-logs)
# NAME_PATTERN   run only programs whose name contains one of the patterns
set -euo pipefail
shopt -s inherit_errexit

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds=7
build=1
bench_dir="$here/build/release/bench"
logs="$here/build/release/bench-logs"
patterns=()
while [ $# -gt 0 ]; do
  case "$1" in
  --rounds) rounds="$2"; shift 2 ;;
  --rounds=*) rounds="${1#*=}"; shift ;;
  --no-build) build=0; shift ;;
  --bench-dir) bench_dir="$2"; shift 2 ;;
  --logs) logs="$2"; shift 2 ;;
  -h | --help) sed -n '2,16p' "${BASH_SOURCE[0]}"; exit 0 ;;
  *) patterns+=("$1"); shift ;;
  esac
done
if [ "$rounds" -lt 5 ]; then
  echo "[bench] at least 5 rounds" >&2
  rounds=5
fi

if [ "$build" -eq 1 ]; then
  cd "$here"
  if [ ! -f build/release/build.ninja ]; then
    "$here/scripts/setup.sh" release
  fi
  cmake --build --preset release -j "${BENCH_BUILD_JOBS:-6}"
fi

mkdir -p "$logs"
results="$logs/results.txt"
: >"$results"
found=0
for program in "$bench_dir"/bench_*; do
  [ -x "$program" ] && [ -f "$program" ] || continue
  name="$(basename "$program")"
  if [ ${#patterns[@]} -gt 0 ]; then
    wanted=0
    for pattern in "${patterns[@]}"; do
      case "$name" in *"$pattern"*) wanted=1 ;; esac
    done
    [ "$wanted" -eq 1 ] || continue
  fi
  found=1
  echo "[bench] $name --rounds $rounds" >&2
  status=0
  "$program" --rounds "$rounds" >"$logs/$name.out" 2>"$logs/$name.err" || status=$?
  if grep -q '^RESULT ' "$logs/$name.out"; then
    grep '^RESULT ' "$logs/$name.out" | sed "s|^RESULT |RESULT $name |" >>"$results"
  else
    echo "RESULT $name - no_RESULT_line exit=$status" >>"$results"
  fi
  [ "$status" -eq 0 ] || echo "[bench] $name exited with $status (see $logs/$name.err)" >&2
done
[ "$found" -eq 1 ] || { echo "[bench] no bench_* program in $bench_dir" >&2; exit 1; }

# One row per RESULT line: the median with its range, then the memory of
# both sides, the context switches per unit, and any other figures.
awk '
function field(key) { return (key in f) ? f[key] : "-" }
BEGIN {
  printf "%-22s %-44s %-26s %-19s %-15s %s\n", "program", "benchmark", "median (min-max)", "peak kiB plug/bare",
    "csw/unit plug/bare", "other"
}
{
  delete f
  other = ""
  for (i = 4; i <= NF; i++) {
    split($i, kv, "=")
    f[kv[1]] = kv[2]
    if (kv[1] !~ /^(ratio|added_us|min|max|peak_kib_plugin|peak_kib_bare|csw_per_unit_plugin|csw_per_unit_bare)$/)
      other = other " " $i
  }
  if ("ratio" in f) median = f["ratio"] " (" field("min") "-" field("max") ")"
  else if ("added_us" in f) median = f["added_us"] " us (" field("min") "-" field("max") ")"
  else median = "-"
  printf "%-22s %-44s %-26s %-19s %-15s%s\n", $2, $3, median, field("peak_kib_plugin") "/" field("peak_kib_bare"),
    field("csw_per_unit_plugin") "/" field("csw_per_unit_bare"), other
}' "$results"
