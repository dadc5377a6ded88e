#!/usr/bin/env bash
# Installs dependencies, builds the console program and runs it with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orvane-link-cli
exec ./build/apps/console/orvane-link-cli "$@"
