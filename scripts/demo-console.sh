#!/usr/bin/env bash
# Shows the console program working on a machine without laser hardware: an
# emulated Ether Dream, orvane-link-cli and a test-pattern sender meet inside
# a private network namespace (only loopback), so nothing reaches the real
# network. Ends with one verdict line: points sent, received, lit on the
# test pattern, in pattern order, and whether that is ok.
#
# Usage: bash scripts/demo-console.sh [orvane|idn]   (the sender's protocol)
# ORVANE_DEMO_BUILD picks the build folder (default: build). The console
# program's and the unit's whole output stay in <build>/demo/.
set -euo pipefail

if [[ "${1:-}" == "--inside" ]]; then
  # Runs inside the namespace: $2 protocol, $3 build folder, $4 work folder, $5 log folder.
  protocol="$2" build="$3" work="$4" logs="$5"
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

  "$emulator" --serve >"$logs/unit.txt" 2>&1 &
  unit_pid=$!

  options=(--discovery-timeout-ms 1500)
  if [[ "$protocol" == "orvane" ]]; then
    options+=(--virtual-controller orvane --virtual-controller-opt broadcast_addresses=127.255.255.255)
  fi
  echo "1. emulated Ether Dream on 127.0.0.1, announcing itself"
  echo "2. orvane-link-cli ${options[*]}"
  "$cli" "${options[@]}" >"$logs/console.txt" 2>&1 &
  cli_pid=$!

  for _ in $(seq 200); do
    grep -q "^Link running\.$" "$logs/console.txt" && break
    kill -0 "$cli_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "^Link running\.$" "$logs/console.txt"; then
    echo "The link did not start:" >&2
    cat "$logs/console.txt" >&2
    exit 1
  fi

  echo "3. sending the test pattern (a square, red and blue) over $protocol for 2 s"
  "$emulator" --send "$protocol" --seconds 2 >"$logs/sender.txt" 2>&1 || {
    cat "$logs/sender.txt" >&2
    exit 1
  }
  # What the link still holds (its latency, 50 ms) plays out before the stop.
  sleep 0.5

  kill -INT "$cli_pid"
  cli_status=0
  wait "$cli_pid" || cli_status=$?
  cli_pid=""
  kill -INT "$unit_pid"
  wait "$unit_pid" || true
  unit_pid=""

  echo "4. the console program stopped (exit code $cli_status); the emulated unit"
  sed -n '/^Emulated Ether Dream received:/,/^summary /p' "$logs/unit.txt" | { grep -v "^summary \|^Emulated" || true; } | sed 's/^/   /'

  sent="$(sed -n 's/^points sent: \([0-9]*\)$/\1/p' "$logs/sender.txt")"
  summary="$(grep "^summary " "$logs/unit.txt" || true)"
  field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$summary"; }
  received="$(field received)" lit="$(field lit)" on="$(field on_pattern)" runs="$(field runs)"
  longest="$(field longest)" square="$(field pattern)"
  if [[ -z "$sent" || -z "$received" ]]; then
    echo "Verdict: not ok (no report from the sender or the unit; see $logs)"
    exit 1
  fi
  # Ok: at least 90 % of what was sent lit on the pattern (a start beyond the
  # latency, and backlogs after a stall, are cut on purpose), at least 99 % of
  # the lit points on it, and the square drawn whole and in order at least ten
  # times in a row (a run: points that follow the pattern point after point;
  # a cut or a loss starts a new one).
  verdict="not ok"
  if ((cli_status == 0 && on * 10 >= sent * 9 && on * 100 >= lit * 99 && longest >= 10 * square)); then
    verdict="ok"
  fi
  echo "Verdict: $verdict: $sent points sent over $protocol, $received received (blank fill included)," \
    "$lit lit, $on on the pattern ($((on * 100 / sent)) % of those sent), in order in $runs runs," \
    "the longest $longest points ($((longest / square)) times round the square)."
  [[ "$verdict" == ok ]] && exit 0
  echo "(On a busy machine the link cuts what arrives late and the unit may run dry: see the" \
    "\"backlog trimmed\" and \"underrun\" lines of the console output.)"
  exit 1
fi

cd "$(dirname "$0")/.."
protocol="${1:-orvane}"
case "$protocol" in
  orvane | idn) ;;
  *) echo "Usage: $0 [orvane|idn]" >&2; exit 2 ;;
esac
build="${ORVANE_DEMO_BUILD:-build}"

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "Building orvane-link-cli and orvane-test-emulator in $build ..."
if ! output="$(cmake --build "$build" -j "$(nproc)" --target orvane-link-cli orvane-test-emulator 2>&1)"; then
  echo "$output" >&2
  exit 1
fi

if unshare -n true 2>/dev/null; then
  namespace=(unshare -n)
elif unshare -r -n true 2>/dev/null; then
  namespace=(unshare -r -n)
else
  echo "This demo needs a private network namespace (unshare -n), which this machine does not allow." >&2
  exit 1
fi

logs="$(cd "$build" && pwd)/demo"
mkdir -p "$logs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
"${namespace[@]}" bash "$(pwd)/scripts/demo-console.sh" --inside "$protocol" "$(cd "$build" && pwd)" "$work" "$logs" ||
  status=$?
echo "(whole output of the console program and the unit: $logs/console.txt, $logs/unit.txt)"
exit "$status"
