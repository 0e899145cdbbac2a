#!/usr/bin/env bash
# Installs every Debian package Verbarium needs to build, test, fuzz and benchmark.
# Idempotent: when everything is present it only runs dpkg-query and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libqt6svg6 qt6-svg-dev libgl-dev libxkbcommon-dev
  libqscintilla2-qt6-dev
  xvfb xauth
  clang libclang-rt-14-dev llvm
  zlib1g-dev libre2-dev
  libsqlite3-dev gnuplot-nox ripgrep
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
