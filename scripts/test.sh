#!/usr/bin/env bash
# Installs dependencies, builds everything and runs the whole test suite.
# ORVANE_SANITIZE=address|thread builds and tests a sanitizer build instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
san="${ORVANE_SANITIZE:-}"
build="build${san:+-$san}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE="$san" -DORVANE_BUILD_GUI=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 120 "$@"
