#!/usr/bin/env bash
# Shows the console program working on a machine without laser hardware: an
# emulated Ether Dream, orvane-link-cli and a test-pattern sender meet inside
# a private network namespace (only loopback), so nothing reaches the real
# network. Prints what the emulated unit received.
#
# Usage: bash scripts/demo-console.sh [orvane|idn]   (the sender's protocol)
# ORVANE_DEMO_BUILD picks the build folder (default: build).
set -euo pipefail

if [[ "${1:-}" == "--inside" ]]; then
  # Runs inside the namespace: $2 protocol, $3 build folder, $4 work folder.
  protocol="$2" build="$3" work="$4"
  emulator="$build/test_support/e2e/orvane-test-emulator"
  cli="$build/apps/console/orvane-link-cli"
  "$emulator" --private-network

  export APPDATA="$work/roaming" XDG_CONFIG_HOME="$work/roaming"
  export LOCALAPPDATA="$work/local" XDG_DATA_HOME="$work/local"
  export TEMP="$work/temp" TMP="$work/temp" TMPDIR="$work/temp"
  mkdir -p "$work/temp"

  unit_pid="" cli_pid=""
  cleanup() {
    [[ -n "$cli_pid" ]] && kill "$cli_pid" 2>/dev/null || true
    [[ -n "$unit_pid" ]] && kill "$unit_pid" 2>/dev/null || true
    wait 2>/dev/null || true
  }
  trap cleanup EXIT

  "$emulator" --serve >"$work/unit.txt" 2>&1 &
  unit_pid=$!

  options=(--discovery-timeout-ms 1500)
  if [[ "$protocol" == "orvane" ]]; then
    options+=(--virtual-controller orvane --virtual-controller-opt broadcast_addresses=127.255.255.255)
  fi
  echo "== orvane-link-cli ${options[*]}"
  "$cli" "${options[@]}" >"$work/cli.txt" 2>&1 &
  cli_pid=$!

  for _ in $(seq 200); do
    grep -q "^Link running\.$" "$work/cli.txt" && break
    kill -0 "$cli_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "^Link running\.$" "$work/cli.txt"; then
    echo "The link did not start:" >&2
    cat "$work/cli.txt" >&2
    exit 1
  fi

  echo "== sending the test pattern over $protocol"
  "$emulator" --send "$protocol" --seconds 2

  kill -INT "$cli_pid"
  cli_status=0
  wait "$cli_pid" || cli_status=$?
  cli_pid=""
  kill -INT "$unit_pid"
  wait "$unit_pid" || true
  unit_pid=""

  echo "== console output (exit code $cli_status)"
  cat "$work/cli.txt"
  echo "== emulated Ether Dream"
  cat "$work/unit.txt"
  exit "$cli_status"
fi

cd "$(dirname "$0")/.."
protocol="${1:-orvane}"
case "$protocol" in
  orvane | idn) ;;
  *) echo "Usage: $0 [orvane|idn]" >&2; exit 2 ;;
esac
build="${ORVANE_DEMO_BUILD:-build}"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvane-link-cli orvane-test-emulator

if unshare -n true 2>/dev/null; then
  namespace=(unshare -n)
elif unshare -r -n true 2>/dev/null; then
  namespace=(unshare -r -n)
else
  echo "This demo needs a private network namespace (unshare -n), which this machine does not allow." >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"${namespace[@]}" bash "$(pwd)/scripts/demo-console.sh" --inside "$protocol" "$(cd "$build" && pwd)" "$work"
