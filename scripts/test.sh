#!/usr/bin/env bash
# Installs dependencies, checks the formatting, builds everything and runs the whole test suite.
# Extra arguments go to ctest (for example -R NAME for the tests whose names match).
# ORVANE_SANITIZE=address|thread builds and tests a sanitizer build instead.
# ORVANE_WERROR=ON (the default) builds with warnings as errors (and
# -Wshadow=local); OFF builds without.
# ORVANE_TIDY=none (the default)|production|all runs scripts/tidy.sh over the
# build before the tests: not at all, production code only, or everything.
# CI sets ORVANE_TIDY=production.
# Each phase's wall time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
# A clone in any folder hits what ccache keeps from the others.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

tidy="${ORVANE_TIDY:-none}"
case "$tidy" in
  none | production | all) ;;
  *) echo "ORVANE_TIDY must be 'none', 'production' or 'all'" >&2; exit 2 ;;
esac

timings=()
phase_start=0
begin() { phase_start=$SECONDS; echo "== $1" >&2; }
end() { timings+=("$(printf '%-14s %4d s' "$1" $((SECONDS - phase_start)))"); }
report() {
  [ ${#timings[@]} -gt 0 ] || return 0
  echo "== wall time by phase" >&2
  printf '   %s\n' "${timings[@]}" >&2
}
trap report EXIT

begin install; bash scripts/install-deps.sh; end install
begin "format check"; bash scripts/format.sh --check; end "format check"
san="${ORVANE_SANITIZE:-}"
build="build${san:+-$san}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
begin configure
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE="$san" -DORVANE_BUILD_GUI=ON \
  -DORVANE_WERROR="${ORVANE_WERROR:-ON}" "${launcher[@]}" >/dev/null
end configure
begin build; cmake --build "$build" -j "$(nproc)"; end build
case "$tidy" in
  none) ;;
  production) begin clang-tidy; bash scripts/tidy.sh "$build" -j "$(nproc)" --production; end clang-tidy ;;
  all) begin clang-tidy; bash scripts/tidy.sh "$build" -j "$(nproc)"; end clang-tidy ;;
esac
# shellcheck source=scripts/lsan-tracer.sh
source scripts/lsan-tracer.sh

begin ctest
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 120 "$@" || status=$?
if [ "$status" -ne 0 ] && only_tracer_crashes "$build/Testing/Temporary/LastTest.log"; then
  echo "[ lsan-tracer ] LeakSanitizer's tracer crashed at a test program's exit; the failed tests are run once more" >&2
  status=0
  ctest --test-dir "$build" --output-on-failure --rerun-failed -j "$(nproc)" --timeout 120 "$@" || status=$?
fi
end ctest
exit "$status"
