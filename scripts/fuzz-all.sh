#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer and the address sanitizer in
# its own build folder, then runs each one for a bounded time from its seed
# corpus. A short budget suits CI, a long one a person:
#
#   bash scripts/fuzz-all.sh            # FUZZ_SECONDS per target (default 60)
#   bash scripts/fuzz-all.sh 10         # 10 s per target
#   FUZZ_ONLY=orvane_record_decoder bash scripts/fuzz-all.sh 600
#
# New inputs go to <build>/fuzz-corpus/<name>/ (the seed folders stay as they
# are); crashes, leaks and timeouts go to <build>/fuzz-artifacts/. Exits
# non-zero when any target failed or found something.
#
# Environment: FUZZ_SECONDS, FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS
# (build jobs, default 4), FUZZ_ONLY (space-separated names), CC/CXX (default
# clang/clang++), FUZZ_RSS_MB (default 2048).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

seconds="${1:-${FUZZ_SECONDS:-60}}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
jobs="${FUZZ_JOBS:-4}"
rss="${FUZZ_RSS_MB:-2048}"
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz-all: the budget must be whole seconds, got '$seconds'" >&2; exit 64 ;;
esac

export CC="${CC:-clang}" CXX="${CXX:-clang++}"
# Tests stay on: some fuzz targets build on the test-support libraries.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_FUZZ=ON -DORVANE_SANITIZE=address \
  -DORVANE_BUILD_TESTS=ON -DORVANE_BUILD_BENCH=OFF -DORVANE_BUILD_GUI=OFF >/dev/null

# Every orvane_fuzz_target call: its name and seed corpus (if any), read from
# the CMake files so that a new target needs no change here.
targets_file="$build/fuzz-targets.txt"
find . -path ./build\* -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print | while read -r f; do
  dir="$(cd "$(dirname "$f")" && pwd)"
  # Join each call onto one line, then pick out the name and CORPUS.
  { tr '\n' ' ' < "$f" | grep -o 'orvane_fuzz_target([^)]*)' | grep -v '<name>' || true; } | while read -r call; do
    name="$(sed -E 's/orvane_fuzz_target\( *([A-Za-z0-9_]+).*/\1/' <<<"$call")"
    corpus=""
    if grep -q 'CORPUS' <<<"$call"; then
      corpus="$(sed -E 's/.*CORPUS +([^ )]+).*/\1/' <<<"$call")"
      corpus="${corpus//\$\{CMAKE_CURRENT_SOURCE_DIR\}/$dir}"
      corpus="${corpus//\$\{CMAKE_CURRENT_LIST_DIR\}/$dir}"
      corpus="${corpus//\$\{PROJECT_SOURCE_DIR\}/$root}"
    fi
    echo "$name ${corpus}"
  done
done | sort -u > "$targets_file"

if [ -n "${FUZZ_ONLY:-}" ]; then
  keep=" $FUZZ_ONLY "
  grep -E "^($(tr ' ' '|' <<<"${FUZZ_ONLY}"))( |$)" "$targets_file" > "$targets_file.only" || true
  mv "$targets_file.only" "$targets_file"
  [ -s "$targets_file" ] || { echo "fuzz-all: none of '${keep}' is a fuzz target" >&2; exit 64; }
fi
if [ ! -s "$targets_file" ]; then
  echo "fuzz-all: no fuzz targets found" >&2
  exit 1
fi

mapfile -t names < <(cut -d' ' -f1 "$targets_file" | sed 's/$/_fuzzer/')
cmake --build "$build" -j "$jobs" --target "${names[@]}"

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
failed=()
while read -r name corpus; do
  exe="$(find "$build" -type f -name "${name}_fuzzer" -perm -u+x | head -n 1)"
  if [ -z "$exe" ]; then
    echo "fuzz-all: ${name}_fuzzer was not built" >&2
    failed+=("$name (not built)")
    continue
  fi
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  dirs=("$work")
  if [ -n "$corpus" ] && [ -d "$corpus" ]; then dirs+=("$corpus"); fi
  log="$build/fuzz-logs/$name.log"
  echo "== $name: ${seconds}s, corpus ${dirs[*]}"
  set +e
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$exe" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$name-" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  set -e
  grep -E '^stat::number_of_executed_units|^stat::new_units_added|^#[0-9]+ +DONE' "$log" | sed 's/^/   /' || true
  if [ "$rc" -ne 0 ]; then
    echo "   FAILED (exit $rc); see $log and $build/fuzz-artifacts/" >&2
    tail -n 30 "$log" >&2
    failed+=("$name")
  fi
done < "$targets_file"

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz-all: ${#failed[@]} target(s) failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-all: $(wc -l < "$targets_file") target(s) ran ${seconds}s each without findings"
