#!/usr/bin/env bash
# Builds Verbarium (installing what it needs from Debian's packages) and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec ./build/default/app/verbarium
