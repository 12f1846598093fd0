#!/usr/bin/env bash
# Configures and builds one build type into build/<type> and prints its path.
# Usage: scripts/build.sh [RelWithDebInfo|Sanitize|Thread]
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-RelWithDebInfo}"
dir="build/$(echo "$type" | tr '[:upper:]' '[:lower:]')"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "$dir" -- -j"$(nproc)" >&2
echo "$dir"
