#!/usr/bin/env bash
# Installs dependencies, checks the layout, builds everything and runs the whole test suite.
# ORVANE_SANITIZE=address|thread builds and tests a sanitizer build instead.
# ORVANE_WERROR=ON (the default) builds with warnings as errors (and
# -Wshadow=local); OFF builds without.
# ORVANE_TIDY=production (the default)|all|none runs scripts/tidy.sh over the
# build afterwards: production code only, everything, or not at all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/format.sh --check
san="${ORVANE_SANITIZE:-}"
build="build${san:+-$san}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE="$san" -DORVANE_BUILD_GUI=ON \
  -DORVANE_WERROR="${ORVANE_WERROR:-ON}" >/dev/null
cmake --build "$build" -j "$(nproc)"
case "${ORVANE_TIDY:-production}" in
  none) ;;
  production) bash scripts/tidy.sh "$build" -j "$(nproc)" --production ;;
  all) bash scripts/tidy.sh "$build" -j "$(nproc)" ;;
  *) echo "ORVANE_TIDY must be 'none', 'production' or 'all'" >&2; exit 2 ;;
esac
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 120 "$@"
