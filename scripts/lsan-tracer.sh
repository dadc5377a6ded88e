# Sourced by scripts/test.sh (and its test): only_tracer_crashes LOG.
# LeakSanitizer's tracer now and then crashes at a sanitized program's exit,
# a fault of the runtime and not of the code under test. True when that crash,
# and no leak report, is in the output of every failed test of the run whose
# ctest log is LOG. Whole-program tests repeat such a run themselves
# (test_support/e2e/child_process.hpp); one that already did is not counted.
# One pass of flags per test, never the test's text kept: a suite's log runs
# to tens of megabytes, and building it up line by line ran mawk for over
# five minutes on one 13 MB log.
only_tracer_crashes() {
  [ -f "$1" ] || return 1
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { inside = 1; passed = 0; tracer_crash = 0; fatal = 0; other = 0; next }
    !inside { next }
    /^"[^"]*" end time: / {
      inside = 0
      if (passed) next
      failed++
      if (tracer_crash && fatal && !other) tracer++
      next
    }
    /Test Passed\./ { passed = 1 }
    /Tracer caught signal/ { tracer_crash = 1 }
    /LeakSanitizer has encountered a fatal error/ { fatal = 1 }
    /detected memory leaks/ || /lsan-leaks/ || /the run is repeated/ { other = 1 }
    END { exit !(failed > 0 && tracer == failed) }' "$1"
}
