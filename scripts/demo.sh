#!/usr/bin/env bash
# Installs what building needs and is missing, builds the two tools it runs (nothing else), and
# runs one reminders sync on a fresh store in a temporary directory (a small
# request, answered with "go"), then lists the coming week's events of a
# calendar added to that store.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build
dir=$(scripts/build.sh RelWithDebInfo kivo-reminders kivo-calendar)

store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
now_ms=$(( $(date +%s) * 1000 ))
request='{"known":{},"retire":[],"items":[{"key":"note-1","title":"Call the plumber","when":'$((now_ms + 3600000))'},{"key":"note-2","title":"Send the invoice","when":'$((now_ms + 86400000))'}]}'

echo "store: $store"
printf '%s\ngo\n' "$request" | KIVO_STORE="$store" "$dir/reminders/kivo-reminders"
echo "files:"
find "$store" -type f | sort

# A calendar with a weekly meeting, as khal or vdirsyncer would keep it.
calendar="$store/local/calendar"
mkdir -p "$calendar"
printf 'Calendar\n' > "$calendar/displayname"
printf '#1badf8\n' > "$calendar/color"
printf '%s\r\n' BEGIN:VCALENDAR VERSION:2.0 PRODID:-//kivo//demo//EN BEGIN:VEVENT UID:demo-weekly \
  DTSTAMP:20240101T000000Z "SUMMARY:Weekly review" "DTSTART;TZID=Europe/Berlin:$(date +%Y%m%d)T100000" \
  DURATION:PT1H RRULE:FREQ=WEEKLY END:VEVENT END:VCALENDAR > "$calendar/demo-weekly.ics"
echo "events of the coming week:"
KIVO_STORE="$store" "$dir/calendar/kivo-calendar" "$(date -u +%Y-%m-%dT00:00:00Z)" "$(date -u -d '+7 days' +%Y-%m-%dT00:00:00Z)"
