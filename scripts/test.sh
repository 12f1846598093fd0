#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in an
# optimised build, once under AddressSanitizer and UndefinedBehaviorSanitizer,
# the tests of code shared between threads once more under ThreadSanitizer,
# every fuzz target for a bounded time, and the Debian packages installed,
# used and removed.
#
# The optimised build is the Debian package build, with the tests
# (scripts/package.sh --with-tests): the tests run on the objects the
# packages are made of, and the libraries are compiled with GCC once, not
# once for the tests and again for the packages.
#
# The tests spend much of their time waiting (on audio played in real time,
# on servers, on timeouts they check), leaving the cores idle. So the later
# builds (Sanitize, Thread, the fuzz targets) run one after another in the
# background at the lowest CPU and I/O priority, from the start: they take
# only what the optimised build and the tests leave (the package build's
# configuring, linking and packing use one core). Each test phase starts
# when its build is done. The fuzz runs start only when every
# build is done, so that they have the cores to themselves. The PipeWire
# cases of the dictation tests run alone, the builder paused (see below).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase's wall time and the CPU time (user+sys) of the processes it
# waited for, printed as it ends and again as a table at the end, so that a
# CI log shows where the time goes. `times` runs in the shell that waited (a
# subshell would count only its own children).
phase_table=""
work=$(mktemp -d)
builder_pid=""
stop_builder() {
  # The builder runs in its own process group: its compilers go with it,
  # woken first should it be paused.
  if [ -n "$builder_pid" ]; then
    kill -TERM -- "-$builder_pid" 2>/dev/null || true
    kill -CONT -- "-$builder_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_builder EXIT
cpu_now() {  # sets cpu: seconds of user+sys of the children waited for so far
  local file="$work/times.$BASHPID"  # each shell its own
  times > "$file"
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%.0f", s }' "$file")
}
phase_begin() { phase_name=$1 phase_wall=$SECONDS; cpu_now; phase_cpu=$cpu; }
phase_line() {  # prints a phase's line of the table: to file $1, CPU time unless $2 is "wall"
  local line
  cpu_now
  line=$(printf '%-42s %5d s wall' "$phase_name" $((SECONDS - phase_wall)))
  [ "${2:-}" = wall ] || line+=$(printf ' %6d s CPU' $((cpu - phase_cpu)))
  echo "== time: $line"
  echo "$line" >> "$1"
}
phase_end() { phase_line "$work/foreground"; }

phase_begin "install dependencies"
scripts/install-deps.sh
phase_end

# The builds after the first, one after another: each writes its log and,
# when done, its exit status to $work/<name>.status.
background_builds() {
  build_step() {
    local name=$1
    shift
    phase_begin "build $name (background, from +$SECONDS s)"
    local status=0
    "$@" > "$work/$name.out" 2> "$work/$name.log" || status=$?
    phase_line "$work/background"
    echo "$status" > "$work/$name.status"
    [ "$status" -eq 0 ]
  }
  build_step Sanitize scripts/build.sh Sanitize &&
    build_step Thread scripts/build.sh Thread threads_tests &&
    build_step Fuzz scripts/fuzz.sh --build
}

# Waits for the background build `name`; prints its log and stops the run
# if it failed. Sets built to what the build printed.
await_build() {
  local name=$1
  phase_begin "waiting for build $name"
  while [ ! -e "$work/$name.status" ]; do
    if ! kill -0 "$builder_pid" 2>/dev/null; then
      sleep 1  # it may have written the status as it ended
      [ -e "$work/$name.status" ] || { echo "the background builds ended before building $name"; exit 1; }
    fi
    sleep 1
  done
  # Its CPU time is the builder's (a child that ends is counted by the shell
  # whatever it is doing then); the background lines give each build's.
  phase_line "$work/foreground" wall
  if [ "$(cat "$work/$name.status")" -ne 0 ]; then
    tail -n 80 "$work/$name.log"
    echo "build $name failed"
    exit 1
  fi
  built=$(cat "$work/$name.out")
}

run_tests() {  # type, build directory, ctest arguments (a later -j wins)
  local type=$1 dir=$2
  shift 2
  echo "== tests: $type"
  phase_begin "tests $type"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" "$@" || status=1
  phase_end
}

# The tests that play speech through a PipeWire server of their own. On
# these machines its audio is altered (words dropped or changed, as any
# other client records them too) whenever anything else competes for the
# cores, even a build at the lowest priority: they run one at a time, with
# the background builder paused. The PulseAudio cases of the same tests run
# with the others.
pipewire_tests='/PipeWire'
run_pipewire_tests() {  # type, build directory
  kill -STOP -- "-$builder_pid" 2>/dev/null || true
  run_tests "$1, PipeWire, alone" "$2" -R "$pipewire_tests" -j1
  kill -CONT -- "-$builder_pid" 2>/dev/null || true
}

# The builder runs in a process group of its own (set -m), at the lowest
# CPU priority and the lowest best-effort I/O priority, which its compilers
# inherit. It ends only when released, after the last build is awaited: the
# shell counts a child's CPU time when it reaps it, and a builder ending in
# the middle of a test phase would put its builds' time on that phase.
set -m
(
  renice -n 19 -p "$BASHPID" >/dev/null
  ionice -c 2 -n 7 -p "$BASHPID"
  background_builds || true
  while [ ! -e "$work/release" ]; do sleep 1; done
) &
builder_pid=$!
set +m

status=0
phase_begin "build packages with the tests"
packaged=$(scripts/package.sh --with-tests)
phase_end
mapfile -t built <<<"$packaged"  # the build tree, then the .deb files
dir=${built[0]}
debs=("${built[@]:1}")

run_tests optimised "$dir" -E "$pipewire_tests"

await_build Sanitize
run_tests Sanitize "$built" -E "$pipewire_tests"
# By now the builder is usually on the fuzz targets, which are awaited only
# after the ThreadSanitizer tests: pausing it costs the run little.
run_pipewire_tests optimised "$dir"
run_pipewire_tests Sanitize "$built"

# The tests of code that hands data between threads carry the label
# "threads" (kivo_test's LABELS); the target threads_tests builds them.
# The crash test's children end mid-commit on purpose, store threads and
# all, which ThreadSanitizer reports as leaked threads. The Thread build has
# no EDS backend (scripts/build.sh): its tests run in the optimised and ASan
# builds. So do the PipeWire cases (above): the tool's code is the same
# client as in the PulseAudio cases, which run here.
thread_excluded="^VdirCrashTest\\.|$pipewire_tests"
await_build Thread
run_tests Thread "$built" -L threads -E "$thread_excluded"

# Each fuzz target for a bounded time; a crash or a broken round trip fails.
await_build Fuzz
touch "$work/release"
wait "$builder_pid" || true  # between phases: its CPU time is on none of them
builder_pid=""
echo "== fuzz"
phase_begin "fuzz runs"
scripts/fuzz.sh "${KIVO_FUZZ_SECONDS:-90}" || status=1
phase_end

# The Debian packages as a user meets them: linted, installed, each tool run
# once from /usr/bin, a manual page looked up, purged.
echo "== package"
phase_begin "package check"
scripts/package-check.sh "${debs[@]}" || status=1
phase_end

echo "== time per phase"
cat "$work/foreground"
echo "-- beside them, in the background:"
cat "$work/background"
echo "total: $SECONDS s wall"
exit $status
