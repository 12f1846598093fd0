#!/usr/bin/env bash
# Configures and builds one build type into build/<type> and prints its path.
# Usage: scripts/build.sh [RelWithDebInfo|Sanitize|Thread] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-RelWithDebInfo}"
shift || true
dir="build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$dir" "${targets[@]}" -- -j"$(nproc)" >&2
echo "$dir"
