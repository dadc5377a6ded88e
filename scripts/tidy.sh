#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the project's sources; fails on any finding.
#   scripts/tidy.sh [build dir] [-j N] [--production]
# The build dir must hold compile_commands.json (any configured build has it)
# and the generated sources (a built tree). --production leaves out tests,
# test support, benchmarks and fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build=build
jobs="$(nproc)"
production=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --production) production=1; shift ;;
    -*) echo "usage: $0 [build dir] [-j N] [--production]" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure the build first" >&2
  exit 2
fi
RUN_CLANG_TIDY="${RUN_CLANG_TIDY:-run-clang-tidy}"
command -v "$RUN_CLANG_TIDY" >/dev/null || RUN_CLANG_TIDY=run-clang-tidy-14

dirs='apps|bench|core|drivers|link|platform|plugin|test_support|virtual_controller'
# Files of the tree only (not generated fonts nor third-party code).
files="^${root}/(${dirs})/"
if [ "$production" = 1 ]; then
  files="^${root}/(apps|core|drivers|link|platform|plugin|virtual_controller)/(?!(.*/)?(tests|e2e_tests|port_tests|umockdev_tests|fuzz)/)"
fi
headers="^${root}/(${dirs})/"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
# The compile commands may hold GCC-only warning flags (-Wshadow=local), which clang does not know.
"$RUN_CLANG_TIDY" -quiet -p "$build" -j "$jobs" -header-filter="$headers" -extra-arg=-Wno-unknown-warning-option \
  "$files" >"$log" 2>&1 || status=$?
# Keep the findings, drop the per-file command lines and "N warnings generated" noise.
sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error): ' | sort -u || true
if [ "$status" -ne 0 ]; then
  echo "clang-tidy found problems (or failed: see above)" >&2
  tail -n 5 "$log" >&2
fi
exit "$status"
