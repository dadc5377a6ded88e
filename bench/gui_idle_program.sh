#!/usr/bin/env bash
# The whole GUI program's CPU: orvane-link under Xvfb in a private network
# namespace (only loopback) with an emulated Ether Dream, first with nothing
# linked, then with the unit linked and no sender, then with the unit linked
# and a sender streaming to it over IDN (the wire's traffic moving). CPU is the
# program's user + system time (all threads) over the measured wall time,
# read from /proc.
#
# Usage: bash bench/gui_idle_program.sh [seconds]   (ORVANE_BENCH_BUILD: build folder)
set -euo pipefail

if [[ "${1:-}" == "--inside" ]]; then
  build="$2" work="$3" seconds="$4"
  emulator="$build/test_support/e2e/orvane-test-emulator"
  "$emulator" --private-network
  export APPDATA="$work/roaming" XDG_CONFIG_HOME="$work/roaming"
  export LOCALAPPDATA="$work/local" XDG_DATA_HOME="$work/local"
  export TEMP="$work/temp" TMP="$work/temp" TMPDIR="$work/temp"
  export LIBGL_ALWAYS_SOFTWARE=1
  mkdir -p "$work/temp" "$work/roaming/OrvaneLink"
  pids=()
  cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
  trap cleanup EXIT
  "$emulator" --serve >"$work/unit.txt" 2>&1 &
  pids+=($!)
  display=":$((300 + $$ % 500))"
  Xvfb "$display" -screen 0 1024x1000x24 -nolisten tcp 2>"$work/xvfb.txt" &
  pids+=($!)
  export DISPLAY="$display"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

  ticks=$(getconf CLK_TCK)
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  for mode in "nothing linked" "one unit linked, no sender" "one unit streaming"; do
    if [[ "$mode" == "nothing linked" ]]; then
      : >"$work/roaming/OrvaneLink/enabled-controllers.txt"
    else
      echo 001122AABBCC >"$work/roaming/OrvaneLink/enabled-controllers.txt"
    fi
    "$build/apps/gui/orvane-link" >"$work/gui.txt" 2>&1 &
    gui=$!
    # Scan, link and settle.
    sleep 8
    if [[ "$mode" != "nothing linked" ]] && ! grep -q "Link running." "$work/roaming/OrvaneLink/logs/orvane-link.log"; then
      echo "the unit did not link" >&2
    fi
    sender=
    if [[ "$mode" == "one unit streaming" ]]; then
      "$emulator" --send idn --seconds "$((seconds + 4))" >"$work/sender.txt" 2>&1 &
      sender=$!
      pids+=("$sender")
      # The sender's first points reach the unit and the wire starts to move.
      sleep 2
    fi
    t0=$(cpu_ticks "$gui") w0=$(date +%s.%N)
    sleep "$seconds"
    t1=$(cpu_ticks "$gui") w1=$(date +%s.%N)
    if [[ -n "$sender" ]]; then
      wait "$sender" || echo "the sender failed: $(cat "$work/sender.txt")" >&2
    fi
    awk -v m="$mode" -v t="$((t1 - t0))" -v hz="$ticks" -v w0="$w0" -v w1="$w1" \
      'BEGIN { printf "%-28s cpu_percent_of_core=%.2f over %.1f s\n", m, 100 * t / hz / (w1 - w0), w1 - w0 }'
    kill -TERM "$gui"
    wait "$gui" || true
  done
  # The link engine's own share: the console program with the same unit linked.
  "$build/apps/console/orvane-link-cli" --discovery-timeout-ms 1500 >"$work/cli.txt" 2>&1 &
  cli=$!
  sleep 8
  t0=$(cpu_ticks "$cli") w0=$(date +%s.%N)
  sleep "$seconds"
  t1=$(cpu_ticks "$cli") w1=$(date +%s.%N)
  awk -v t="$((t1 - t0))" -v hz="$ticks" -v w0="$w0" -v w1="$w1" \
    'BEGIN { printf "%-28s cpu_percent_of_core=%.2f over %.1f s (console program, for comparison)\n", "one unit linked, no sender", 100 * t / hz / (w1 - w0), w1 - w0 }'
  kill -INT "$cli"
  wait "$cli" || true
  exit 0
fi

cd "$(dirname "$0")/.."
build="${ORVANE_BENCH_BUILD:-build}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare -rn bash "$0" --inside "$(realpath "$build")" "$work" "${1:-20}"
