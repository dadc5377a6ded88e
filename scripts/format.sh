#!/usr/bin/env bash
# Formats every C and C++ source of the tree with clang-format (.clang-format).
#   scripts/format.sh          rewrites the files in place
#   scripts/format.sh --check  changes nothing; lists the files that differ and fails if any does
# Both run clang-format on batches of files in parallel (a few seconds for the tree).
# The tree is formatted by clang-format 14 (Debian 12's); others lay some lines
# out differently, so where only another one is installed (Debian 13 has 19)
# the check says so and passes, and a rewrite refuses.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT="${CLANG_FORMAT:-clang-format-14}"
command -v "$CLANG_FORMAT" >/dev/null || CLANG_FORMAT=clang-format

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

version="$({ "$CLANG_FORMAT" --version || true; } | sed -n 's/.*clang-format version \([0-9]*\)\..*/\1/p')"
if [ "$version" != 14 ]; then
  if [ "$mode" = check ]; then
    echo "format check skipped: the tree is formatted by clang-format 14; this machine has ${version:-none}"
    exit 0
  fi
  echo "format: the tree is formatted by clang-format 14; this machine has ${version:-none}" >&2
  exit 1
fi

jobs="$(nproc)"
list() { git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.c'; }
if [ "$mode" = fix ]; then
  list | xargs -0 -r -n 40 -P "$jobs" "$CLANG_FORMAT" -i
  exit 0
fi

# --dry-run -Werror reports every line that differs as "FILE:LINE:COL: error: ...
# [-Wclang-format-violations]" and fails; anything else it prints is a real error.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
list | xargs -0 -r -n 40 -P "$jobs" "$CLANG_FORMAT" --dry-run -Werror >"$out" 2>&1 || status=$?
files="$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*\[-Wclang-format-violations\]$/\1/p' "$out" | sort -u)"
if [ -n "$files" ]; then
  sed 's/^/needs formatting: /' <<<"$files"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$out" >&2
  echo "clang-format failed" >&2
  exit "$status"
fi
exit 0
