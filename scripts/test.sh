#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in an
# optimised build, once under AddressSanitizer and UndefinedBehaviorSanitizer,
# the tests of code shared between threads once more under ThreadSanitizer,
# every fuzz target for a bounded time, and the Debian packages installed,
# used and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The crash test's children end mid-commit on purpose, store threads and
# all, which ThreadSanitizer reports as leaked threads.
thread_excluded='^VdirCrashTest\.'

status=0
for type in RelWithDebInfo Sanitize; do
  dir=$(scripts/build.sh "$type")
  echo "== tests: $type"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" || status=1
done

# The tests of code that hands data between threads carry the label
# "threads" (kivo_test's LABELS); the target threads_tests builds them.
dir=$(scripts/build.sh Thread threads_tests)
echo "== tests: Thread"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" -L threads -E "$thread_excluded" || status=1

# Each fuzz target for a bounded time; a crash or a broken round trip fails.
echo "== fuzz"
scripts/fuzz.sh "${KIVO_FUZZ_SECONDS:-90}" || status=1

# The Debian packages as a user meets them: built, linted, installed, each
# tool run once from /usr/bin, a manual page looked up, purged.
echo "== package"
scripts/package-check.sh || status=1
exit $status
