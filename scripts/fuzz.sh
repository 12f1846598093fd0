#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer and runs each for a
# bounded time from its seed corpus (copied, so the sources stay as they
# are). Fails when a target finds a crash or a broken round trip.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
#        scripts/fuzz.sh --build   (builds the targets, runs none)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=no
if [ "${1:-}" = --build ]; then build_only=yes; shift; fi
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
[ "$build_only" = no ] || exit 0

# Runs one target; its report goes to standard output, its log to a file.
run_target() {
  local name="${1%%=*}" seeds="${1#*=}"
  local work="$dir/corpus/$name" target
  rm -rf "$work" && mkdir -p "$work"
  # -L: a seed directory may link to test data kept elsewhere.
  [ -d "$seeds" ] && cp -rL "$seeds/." "$work/"
  target=$(find "$dir" -type f -name "$name" -perm -u+x | head -n1)
  echo "== fuzz: $name for ${seconds}s"
  if ! (cd "$dir" && "$OLDPWD/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$OLDPWD/$dir/$name-" "$OLDPWD/$work" 2>"$OLDPWD/$dir/$name.log"); then
    tail -n 60 "$dir/$name.log"
    echo "fuzz target $name failed; the input is in $dir/$name-*"
    return 1
  fi
  grep -a -E 'stat::number_of_executed_units|Done' "$dir/$name.log" | tail -n 2 || true
}

# Each target is one process on one core: as many run side by side as there
# are cores (KIVO_FUZZ_JOBS), each still for the full time. Reports are
# printed whole, in the list's order.
jobs="${KIVO_FUZZ_JOBS:-$(nproc)}"
status=0
pids=() reports=()
finish_oldest() {
  wait "${pids[0]}" || status=1
  cat "${reports[0]}" && rm -f "${reports[0]}"
  pids=("${pids[@]:1}") reports=("${reports[@]:1}")
}
for entry in "${fuzzers[@]}"; do
  [ ${#pids[@]} -lt "$jobs" ] || finish_oldest
  report="$dir/${entry%%=*}.report"
  run_target "$entry" > "$report" 2>&1 &
  pids+=($!) reports+=("$report")
done
while [ ${#pids[@]} -gt 0 ]; do finish_oldest; done
exit $status
