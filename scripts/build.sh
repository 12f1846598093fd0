#!/usr/bin/env bash
# Configures and builds one build type into build/<type> and prints its path.
# Usage: scripts/build.sh [RelWithDebInfo|Sanitize|Thread|Fuzz] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-RelWithDebInfo}"
shift || true
dir="build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
# The sanitizer builds use clang: libFuzzer is clang's, and clang compiles
# the instrumented test code in about two thirds of GCC's time. The
# optimised build stays with GCC, the compiler Debian builds the package
# with, so that both compilers' warnings are seen.
options=()
case "$type" in
  Sanitize | Fuzz) options=(-DCMAKE_CXX_COMPILER=clang++) ;;
  # No test of EDS code runs under ThreadSanitizer: GLib's and the EDS
  # client's threads are not built for it, and it reports races inside
  # them. So the Thread build leaves the backend out, and its compile.
  Thread) options=(-DCMAKE_CXX_COMPILER=clang++ -DKIVO_WITH_EDS=OFF) ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${options[@]}" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$dir" "${targets[@]}" -- -j"$(nproc)" >&2
echo "$dir"
