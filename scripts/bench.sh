#!/usr/bin/env bash
# Builds the benchmark (the "bench" preset, Release) and measures the engine against SQLite and the
# plain file system at two durability levels (normal and full). Not part of the test run.
#
#   bash scripts/bench.sh [--quick] [--out DIR] [vbm_bench options...]
#   bash scripts/bench.sh --search [--quick] [--runs N] [--out DIR]
#
# --search measures only vbm grep against grep and ripgrep and writes DIR/search.md.
#
# Writes DIR/report.md (default DIR: bench/results), chart.png (gnuplot), chart.dat, samples.tsv
# (every sample) and run.log (progress). --quick takes a tenth of the sizes and 3 runs and
# finishes in under a minute; the full run takes five minutes on a quiet disk and up to a quarter
# of an hour where syncs and deletes are slow (every operation of the full level waits for the disk).
set -euo pipefail
cd "$(dirname "$0")/.."

out=bench/results
mode=full
search=0
args=()
while (($#)); do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --quick) mode=quick; args+=("$1"); shift ;;
    --search) search=1; args+=("$1"); shift ;;
    *) args+=("$1"); shift ;;
  esac
done

# The benchmark needs SQLite's headers and gnuplot besides the compiler; the project's script
# installs them (with everything else) only when one is missing.
if ! pkg-config --exists sqlite3 || ! command -v gnuplot >/dev/null || ! command -v cmake >/dev/null ||
  ! command -v rg >/dev/null; then
  bash scripts/install-deps.sh
fi
cmake --preset bench >/dev/null
cmake --build --preset bench -j 2

mkdir -p "$out"
if ((search)); then
  build/bench/bench/vbm_bench "${args[@]}" --out "$out" 2> >(tee "$out/search.log" >&2) >/dev/null
  echo "bench: wrote $out/search.md"
  exit 0
fi
# A safety net only: the benchmark bounds its own slow parts (see --fill-limit).
timeout 1800 build/bench/bench/vbm_bench "${args[@]}" --out "$out" 2> >(tee "$out/run.log" >&2) >/dev/null

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
normal=$(sed -n 's/^- normal level: \([0-9,]*\) snippets.*/\1/p' "$out/report.md")
full=$(sed -n 's/^- full level: \([0-9,]*\) snippets.*/\1/p' "$out/report.md")
gnuplot -e "datafile='$out/chart.dat'; outfile='$out/chart.png'; subtitle='$mode run; $cpu, $(nproc) cores, $(uname -r)'; normaltitle='normal durability, $normal snippets'; fulltitle='full durability (every operation synced), $full snippets'" bench/chart.gp

echo "bench: wrote $out/report.md and $out/chart.png"
tail -n 1 "$out/report.md"
