#!/usr/bin/env bash
# Prints the Debian mirror this machine's own apt sources name for its release
# (not its -security or -updates suites), read from
# /etc/apt/sources.list.d/*.sources, then /etc/apt/sources.list(.d/*.list).
# Fails when they name none.
set -euo pipefail

mirror="$(
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # One stanza per paragraph: a "deb" stanza whose suites include a plain release name.
      awk 'BEGIN { RS = ""; FS = "\n" }
        {
          types = ""; uris = ""; suites = ""; enabled = "yes"
          for (i = 1; i <= NF; i++) {
            split($i, kv, ":[ \t]*")
            if ($i ~ /^Types:/) types = " " substr($i, 7) " "
            else if ($i ~ /^URIs:/) uris = substr($i, 6)
            else if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
            else if ($i ~ /^Enabled:/) enabled = kv[2]
          }
          if (enabled != "no" && types ~ /[ \t]deb[ \t]/ && suites ~ /[ \t][a-z]+[ \t]/) {
            split(uris, u, /[ \t]+/)
            for (k in u) if (u[k] != "") { print u[k]; break }
          }
        }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      # deb [options] URI suite components...
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && $3 ~ /^[a-z]+$/ { print $2 }'
    done
  } | head -n 1
)"
if [ -z "$mirror" ]; then
  echo "debian-mirror: this machine's apt sources name no Debian release mirror" >&2
  exit 1
fi
echo "${mirror%/}"
