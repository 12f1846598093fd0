#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer and runs each for a
# bounded time from its seed corpus (copied, so the sources stay as they
# are). Fails when a target finds a crash or a broken round trip.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
dir=build/fuzz
mkdir -p "$dir"
# Configure first: the list of targets is written then.
scripts/build.sh Fuzz kivo_common >/dev/null
mapfile -t fuzzers < <(grep -v '^$' "$dir/fuzzers.txt" || true)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
names=()
for entry in "${fuzzers[@]}"; do names+=("${entry%%=*}"); done
scripts/build.sh Fuzz "${names[@]}" >/dev/null

status=0
for entry in "${fuzzers[@]}"; do
  name="${entry%%=*}"
  seeds="${entry#*=}"
  work="$dir/corpus/$name"
  rm -rf "$work" && mkdir -p "$work"
  # -L: a seed directory may link to test data kept elsewhere.
  [ -d "$seeds" ] && cp -rL "$seeds/." "$work/"
  target=$(find "$dir" -type f -name "$name" -perm -u+x | head -n1)
  echo "== fuzz: $name for ${seconds}s"
  if ! (cd "$dir" && "$OLDPWD/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$OLDPWD/$dir/$name-" "$OLDPWD/$work" 2>"$OLDPWD/$dir/$name.log"); then
    tail -n 60 "$dir/$name.log"
    echo "fuzz target $name failed; the input is in $dir/$name-*"
    status=1
  else
    grep -a -E 'stat::number_of_executed_units|Done' "$dir/$name.log" | tail -n 2 || true
  fi
done
exit $status
