#!/usr/bin/env bash
# Installs what is missing, builds, and runs one reminders sync on a fresh
# store in a temporary directory: a small request, answered with "go".
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=$(scripts/build.sh RelWithDebInfo)

store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
now_ms=$(( $(date +%s) * 1000 ))
request='{"known":{},"retire":[],"items":[{"key":"note-1","title":"Call the plumber","when":'$((now_ms + 3600000))'},{"key":"note-2","title":"Send the invoice","when":'$((now_ms + 86400000))'}]}'

echo "store: $store"
printf '%s\ngo\n' "$request" | KIVO_STORE="$store" "$dir/reminders/kivo-reminders"
echo "files:"
find "$store" -type f | sort
