#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in an
# optimised build, once under AddressSanitizer and UndefinedBehaviorSanitizer,
# the tests of code shared between threads once more under ThreadSanitizer,
# every fuzz target for a bounded time, and the Debian packages installed,
# used and removed.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase's wall time and the CPU time (user+sys) of the processes it
# waited for, printed as it ends and again as a table at the end, so that a
# CI log shows where the time goes. `times` runs in this shell (a subshell
# would count only its own children).
phase_table=""
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
cpu_now() {  # sets cpu: seconds of user+sys of the children waited for so far
  times > "$times_file"
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%.0f", s }' "$times_file")
}
phase_begin() { phase_name=$1 phase_wall=$SECONDS; cpu_now; phase_cpu=$cpu; }
phase_end() {
  local line
  cpu_now
  line=$(printf '%-24s %5d s wall %6d s CPU' "$phase_name" $((SECONDS - phase_wall)) $((cpu - phase_cpu)))
  echo "== time: $line"
  phase_table+="$line"$'\n'
}

phase_begin "install dependencies"
scripts/install-deps.sh
phase_end

# The crash test's children end mid-commit on purpose, store threads and
# all, which ThreadSanitizer reports as leaked threads. The EDS store's
# contract cases run GLib's and the Evolution Data Server client's threads,
# which are not built for ThreadSanitizer, so it reports races inside GLib;
# like every other EDS test they run in the optimised and ASan builds.
thread_excluded='^VdirCrashTest\.|ReminderStoreContract/Eds\.'

status=0
for type in RelWithDebInfo Sanitize; do
  phase_begin "build $type"
  dir=$(scripts/build.sh "$type")
  phase_end
  echo "== tests: $type"
  phase_begin "tests $type"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" || status=1
  phase_end
done

# The tests of code that hands data between threads carry the label
# "threads" (kivo_test's LABELS); the target threads_tests builds them.
phase_begin "build Thread"
dir=$(scripts/build.sh Thread threads_tests)
phase_end
echo "== tests: Thread"
phase_begin "tests Thread"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -L threads -E "$thread_excluded" || status=1
phase_end

# Each fuzz target for a bounded time; a crash or a broken round trip fails.
echo "== fuzz"
phase_begin "fuzz (build and runs)"
scripts/fuzz.sh "${KIVO_FUZZ_SECONDS:-90}" || status=1
phase_end

# The Debian packages as a user meets them: built, linted, installed, each
# tool run once from /usr/bin, a manual page looked up, purged.
echo "== package"
phase_begin "package check"
scripts/package-check.sh || status=1
phase_end

echo "== time per phase"
printf '%s' "$phase_table"
echo "total: $SECONDS s wall"
exit $status
