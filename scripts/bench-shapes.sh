#!/usr/bin/env bash
# Builds vbm and vbm_shapes with the "bench" preset (Release) and measures the time and peak memory
# of vbm's commands on deep, wide, shared, oversized and cross-linked libraries at full size (a valid
# library nested 10,000 and 200,000 deep, one folder of 200,000 entries, ...). Not part of the test run.
#
#   bash scripts/bench-shapes.sh [--quick]     (--quick: a tenth of the sizes)
#
# Writes the table to bench/results/shapes.md; the libraries are made in build/bench/shapes-work.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target vbm vbm_shapes
mkdir -p bench/results
build/bench/bench/vbm_shapes "$PWD/build/bench/cli/vbm" "$PWD/build/bench/shapes-work" "$@" | tee bench/results/shapes.md
rm -rf build/bench/shapes-work
