#!/usr/bin/env bash
# .ci/run with stub phases on a fast clock (one wall second is 20 minutes):
# on 8 cores the README's commands run on Debian 13 and on Debian 12 however
# long Debian 13 takes, and only the address phase gives way, said in the
# run's last lines.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/phase" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$CI_TEST_COMMANDS"
case "$*" in
  *debian-root-test.sh*) sleep "$CI_TEST_DEBIAN_13_SECONDS" ;;
  "env ORVANE_TIDY=production bash scripts/test.sh") sleep "$CI_TEST_DEBIAN_12_SECONDS" ;;
  "bash scripts/run-console.sh --help") echo "  --discovery-timeout-ms N" ;;
esac
STUB
chmod +x "$work/phase"

failures=0
fail() {
  echo "FAIL ($case): $1" >&2
  echo "--- output" >&2
  cat "$work/out" >&2
  echo "--- commands" >&2
  cat "$work/commands" >&2
  failures=$((failures + 1))
}

# case, Debian 13's seconds, Debian 12's seconds: runs .ci/run, output in out, commands in commands.
ci() {
  case="$1"
  : >"$work/commands"
  status=0
  ORVANE_CI_FAKE_PHASES="$work/phase" ORVANE_CI_TIME_SCALE=1200 ORVANE_CI_CORES=8 \
    CI_TEST_COMMANDS="$work/commands" CI_TEST_DEBIAN_13_SECONDS="$2" CI_TEST_DEBIAN_12_SECONDS="$3" \
    bash "$repo/.ci/run" >"$work/out" 2>&1 || status=$?
}
ran() { grep -qxF -- "$1" "$work/commands"; }

debian_13="bash scripts/debian-root-test.sh --imgui unstable --tidy trixie"
test_command="env ORVANE_TIDY=production bash scripts/test.sh"
console_command="bash scripts/run-console.sh --help"
address="env ORVANE_SANITIZE=address bash scripts/test.sh"

# Debian 13 takes 60 minutes (its slowest seen: 52), Debian 12 15: 10 are left.
ci "slow Debian 13" 3 0.75
[ "$status" -eq 0 ] || fail "exit $status"
ran "$debian_13" || fail "Debian 13 did not run"
ran "$test_command" || fail "the test command did not run on Debian 12"
ran "$console_command" || fail "the console command did not run on Debian 12"
! ran "$address" || fail "the address phase ran with 10 minutes left"
tail -n 4 "$work/out" | grep -q "^ci: left out: the address build and its suite: it may take 40 min" ||
  fail "the run's last lines do not say the address phase was left out"

# 30 and 20 minutes: 35 are left, fewer than the address phase's 40 (its
# suite alone takes 27 on 8 cores).
ci "Debian 13 30 minutes, Debian 12 20" 1.5 1
[ "$status" -eq 0 ] || fail "exit $status"
! ran "$address" || fail "the address phase ran with 35 minutes left"

# Both quick: the address phase runs too, and nothing is left out.
ci "quick Debian 13" 0 0
[ "$status" -eq 0 ] || fail "exit $status"
for command in "$debian_13" "$test_command" "$console_command" "$address"; do
  ran "$command" || fail "$command did not run"
done
! grep -q "left out" "$work/out" || fail "something was left out"

[ "$failures" -eq 0 ] || exit 1
echo "ci_run_test: ok"
