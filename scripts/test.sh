#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in an
# optimised build and once under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

status=0
for type in RelWithDebInfo Sanitize; do
  dir=$(scripts/build.sh "$type")
  echo "== tests: $type"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" || status=1
done
exit $status
