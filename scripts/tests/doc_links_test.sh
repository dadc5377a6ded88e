#!/usr/bin/env bash
# Every relative link and image of the tree's Markdown pages names a file or
# folder that exists, so the README's pointers lead somewhere.
set -euo pipefail
cd "$(dirname "$0")/../.."
broken=0
checked=0
while IFS= read -r -d '' page; do
  dir="$(dirname "$page")"
  while IFS= read -r target; do
    target="${target%%#*}"
    [ -n "$target" ] || continue
    checked=$((checked + 1))
    [ -e "$dir/$target" ] || { echo "$page: no such file: $target" >&2; broken=$((broken + 1)); }
  done < <(grep -o '\](\([^)]*\))' "$page" | sed 's/^](\(.*\))$/\1/' | grep -v -E '^(https?:|mailto:)' || true)
done < <(find . \( -path './build*' -o -path './.git' \) -prune -o -name '*.md' -print0)
echo "doc_links_test: $checked links, $broken broken"
[ "$broken" -eq 0 ]
