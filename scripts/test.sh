#!/usr/bin/env bash
# Installs dependencies, builds everything and runs the whole test suite.
# ORVANE_SANITIZE=address|thread builds and tests a sanitizer build instead.
# ORVANE_WERROR=ON builds with warnings as errors (and -Wshadow=local).
# ORVANE_TIDY=production|all runs scripts/tidy.sh over the build afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
san="${ORVANE_SANITIZE:-}"
build="build${san:+-$san}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE="$san" -DORVANE_BUILD_GUI=ON \
  -DORVANE_WERROR="${ORVANE_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$(nproc)"
case "${ORVANE_TIDY:-}" in
  "") ;;
  production) bash scripts/tidy.sh "$build" -j "$(nproc)" --production ;;
  all) bash scripts/tidy.sh "$build" -j "$(nproc)" ;;
  *) echo "ORVANE_TIDY must be empty, 'production' or 'all'" >&2; exit 2 ;;
esac
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 120 "$@"
