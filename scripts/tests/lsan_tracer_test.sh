#!/usr/bin/env bash
# scripts/test.sh runs a sanitized suite's failed tests once more only when
# every failure is LeakSanitizer's tracer crashing at exit; a leak report or
# any other failure fails the run. A suite's log runs to tens of megabytes:
# one failed test with a large output is read in one pass too.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lsan-tracer.sh
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

# One test's section of a ctest log: name, verdict (Passed or Failed), output.
section() {
  printf '%s\n' "1/3 Testing: $1" "1/3 Test: $1" "\"$1\" start time: Dec 18 05:32 UTC" "Output:" \
    "----------------------------------------------------------"
  printf '%b' "$3"
  printf '%s\n' "<end of output>" "Test time =   1.00 sec" "----------------------------------------------------------" \
    "Test $2." "\"$1\" end time: Dec 18 05:32 UTC" "\"$1\" time elapsed: 00:00:01" \
    "----------------------------------------------------------" ""
}
tracer='Tracer caught signal 11\n==1==LeakSanitizer has encountered a fatal error.\n'
leak='==1==ERROR: LeakSanitizer: detected memory leaks\n'

failures=0
expect() {  # expect true|false NAME: the log in $dir/log
  local got=false
  if only_tracer_crashes "$dir/log"; then got=true; fi
  if [ "$got" != "$1" ]; then
    echo "lsan_tracer_test: $2: expected $1, got $got" >&2
    failures=$((failures + 1))
  fi
}

{ section a Passed 'ok\n'; section b Failed "$tracer"; } >"$dir/log"
expect true "only a tracer crash failed"
{ section a Failed "$tracer"; section b Failed "$tracer"; } >"$dir/log"
expect true "two tracer crashes"
{ section a Failed "$tracer$leak"; } >"$dir/log"
expect false "a tracer crash beside a leak report"
{ section a Failed "$tracer"; section b Failed 'Expected equality\n'; } >"$dir/log"
expect false "a tracer crash beside another failure"
{ section a Failed 'Tracer caught signal 11\n'; } >"$dir/log"
expect false "a tracer crash without LeakSanitizer's fatal error"
{ section a Failed "${tracer}the run is repeated\n"; } >"$dir/log"
expect false "a tracer crash the test already repeated"
{ section a Passed "$tracer"; } >"$dir/log"
expect false "nothing failed"
: >"$dir/log"
expect false "an empty log"
rm -f "$dir/log"
expect false "no log"

# 400,000 lines of output in the failed test, then the tracer crash.
{
  section a Passed 'ok\n'
  section b Failed "$(awk 'BEGIN { for (i = 0; i < 400000; i++) printf "output line %d of a long test\\n", i }')$tracer"
} >"$dir/log"
expect true "a failed test with 400,000 lines of output"

[ "$failures" -eq 0 ] || exit 1
echo "lsan_tracer_test: ok"
