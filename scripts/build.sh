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
compiler=()
case "$type" in
  Sanitize | Thread | Fuzz) compiler=(-DCMAKE_CXX_COMPILER=clang++) ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${compiler[@]}" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$dir" "${targets[@]}" -- -j"$(nproc)" >&2
echo "$dir"
