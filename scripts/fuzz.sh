#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour sanitizers) and runs them.
#   bash scripts/fuzz.sh ci            each target for a fixed number of runs with a fixed seed (at most 240 s each)
#   bash scripts/fuzz.sh long [SECS]   each target for SECS seconds (default 600), new inputs kept
# A crashing input is written to build/fuzz/findings/; copy it into fuzz/regression/TARGET/ once fixed,
# so that the normal test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-ci}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/fuzz
work=build/fuzz/work
rm -rf "$work"
mkdir -p "$work"/{open_walk,check,operations,damaged_operations,salvage,log_recovery} build/fuzz/findings
"$bin"/make_fuzz_corpus "$work/open_walk" "$work/operations" "$work/damaged_operations" "$work/log_recovery"
cp "$work"/open_walk/* "$work/check/"
cp "$work"/open_walk/* "$work/salvage/"
for t in open_walk check operations damaged_operations salvage log_recovery; do
  if [[ -d fuzz/regression/$t ]]; then cp fuzz/regression/$t/* "$work/$t/" 2>/dev/null || true; fi
done
export TMPDIR=$PWD/$work
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in open_walk check operations damaged_operations salvage log_recovery; do
  if [[ $mode == ci ]]; then
    runs=${VBM_FUZZ_RUNS_CI:-}
    case $t in open_walk) runs=${runs:-60000};; check) runs=${runs:-150000};; operations) runs=${runs:-6000};; damaged_operations) runs=${runs:-6000};; salvage) runs=${runs:-20000};; log_recovery) runs=${runs:-15000};; esac
    # A fixed seed and run count, each target bounded in time so that CI stays within its budget.
    args=(-runs="$runs" -seed=1 -max_total_time="${VBM_FUZZ_SECONDS_CI:-240}")
  else
    args=(-max_total_time="${2:-600}")
  fi
  echo "fuzz: $t ${args[*]}"
  "$bin/${t}_fuzzer" "${args[@]}" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/findings/"$t"- -print_final_stats=1 "$work/$t" 2>&1 | tail -n 25
done
