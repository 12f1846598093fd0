#!/usr/bin/env bash
# Checks the Debian packages as a user meets them: builds them
# (scripts/package.sh), runs lintian (an error or a warning fails), installs
# them with apt-get, runs each installed tool from /usr/bin once on a
# temporary store and a private sound server, looks up a manual page with
# man, then purges them and checks that nothing they installed is left.
# Runs apt-get as root (through sudo otherwise).
# Usage: scripts/package-check.sh [the .deb files scripts/package.sh built]
# (without arguments it builds them first)
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(kivo-common kivo-reminders kivo-calendar kivo-dictate)

# Installed already, they would hide what the purge must remove.
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed$'; then
    echo "package check: $package is installed already; purge it first" >&2
    exit 1
  fi
done

if [ $# -gt 0 ]; then
  debs=("$@")
else
  mapfile -t debs < <(scripts/package.sh)
fi
[ ${#debs[@]} -eq ${#packages[@]} ] || { echo "expected ${#packages[@]} packages, got: ${debs[*]}"; exit 1; }

work=$(mktemp -d)
pulse_pid="" dictate_pid="" installed=no
cleanup() {
  set +e
  [ -n "$dictate_pid" ] && kill "$dictate_pid" 2>/dev/null && wait "$dictate_pid" 2>/dev/null
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
  # A failed check leaves the machine without the packages, as it found it.
  [ "$installed" = yes ] && $sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package check: $*" >&2; exit 1; }

echo "== lintian"
lintian_status=0
lintian_out=$(lintian --fail-on error,warning --info --display-info "${debs[@]}" 2>&1) || lintian_status=$?
tags=$(grep -v 'running with root privileges' <<<"$lintian_out" || true)
printf '%s\n' "${tags:-no tags: no error, warning or information}"
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings (or could not run)"

# Every path the packages ship that is not on the machine yet must be gone
# after the purge.
for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done | sed 's|^\./|/|; s|/$||' | sort -u |
  while read -r path; do [ -z "$path" ] || [ -e "$path" ] || echo "$path"; done > "$work/new-paths"
[ -s "$work/new-paths" ] || fail "the packages install nothing new"

echo "== install"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
installed=yes

# The tools see only the temporary store, settings, cache and state.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" KIVO_STORE="$work/store"
mkdir -p "$HOME"

echo "== kivo-reminders"
request='{"known":{},"retire":[],"items":[{"key":"note-1","title":"Call the plumber","when":1714550400000}]}'
replies=$(printf '%s\ngo\n' "$request" | /usr/bin/kivo-reminders)
printf '%s\n' "$replies"
grep -q '^{"stage":"map"' <<<"$replies" || fail "kivo-reminders gave no map reply"
tail -n 1 <<<"$replies" | grep -q '"ok":true.*"added":1' || fail "kivo-reminders did not commit the reminder"
grep -rlq '^SUMMARY:Call the plumber' "$KIVO_STORE" || fail "the reminder is not in the store"

echo "== kivo-calendar"
calendar="$KIVO_STORE/local/calendar"
mkdir -p "$calendar"
printf 'Work\n' > "$calendar/displayname"
printf '%s\r\n' BEGIN:VCALENDAR VERSION:2.0 PRODID:-//kivo//package-check//EN BEGIN:VEVENT UID:check-1 \
  DTSTAMP:20240101T000000Z SUMMARY:Standup DTSTART:20240501T080000Z DTEND:20240501T081500Z END:VEVENT \
  END:VCALENDAR > "$calendar/standup.ics"
events=$(/usr/bin/kivo-calendar 2024-05-01T00:00:00Z 2024-05-02T00:00:00Z)
printf '%s\n' "$events"
grep -qF '{"title":"Standup","start":"2024-05-01T08:00:00Z","end":"2024-05-01T08:15:00Z","allDay":false,"calendar":"Work"' \
  <<<"$events" || fail "kivo-calendar did not list the event"

echo "== the EDS builds"
# The tools in /usr/bin load none of EDS's libraries; a run whose settings
# choose EDS goes on as the build in /usr/libexec/kivo/ that does, which,
# without a session bus here, says it cannot reach EDS's source registry
# (XDG_RUNTIME_DIR unset too: the bus of the user's own session is there).
for tool in kivo-reminders kivo-calendar; do
  libraries=$(ldd "/usr/bin/$tool") || fail "ldd /usr/bin/$tool failed"
  ! grep -E 'lib(ecal|edataserver|camel)-' <<<"$libraries" || fail "/usr/bin/$tool loads EDS's libraries"
done
mkdir -p "$XDG_CONFIG_HOME/kivo"
printf '[store]\nbackend=eds\n' > "$XDG_CONFIG_HOME/kivo/settings.ini"
eds_reply=$(env -u KIVO_STORE -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR -u DISPLAY \
  /usr/bin/kivo-calendar 2024-05-01T00:00:00Z 2024-05-02T00:00:00Z 2> "$work/eds-errors")
cat "$work/eds-errors"
[ "$eds_reply" = '{"ok":false,"error":"denied"}' ] || fail "kivo-calendar on EDS without a session bus: $eds_reply"
grep -q '^kivo-calendar: cannot reach the Evolution Data Server' "$work/eds-errors" ||
  fail "kivo-calendar did not go on as /usr/libexec/kivo/kivo-calendar-eds"
rm "$XDG_CONFIG_HOME/kivo/settings.ini"

echo "== kivo-dictate"
# A sound server of its own: a null sink whose monitor is the default source.
pulse="$work/pulse"
mkdir -p "$pulse/runtime"
HOME="$pulse" XDG_RUNTIME_DIR="$pulse/runtime" PULSE_RUNTIME_PATH="$pulse/runtime" XDG_CONFIG_HOME="$pulse" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes --realtime=no \
  --high-priority=no --log-target=file:"$pulse/log" --load="module-null-sink sink_name=check" \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" </dev/null &
pulse_pid=$!
export PULSE_SERVER="unix:$pulse/native" XDG_RUNTIME_DIR="$pulse/runtime" PULSE_RUNTIME_PATH="$pulse/runtime"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { cat "$pulse/log" >&2; fail "the sound server did not start"; }

mkfifo "$work/dictate-in"
/usr/bin/kivo-dictate < "$work/dictate-in" > "$work/dictate-out" 2> "$work/dictate-err" &
dictate_pid=$!
exec {to_dictate}> "$work/dictate-in"
for _ in $(seq 300); do [ -s "$work/dictate-out" ] && break; sleep 0.1; done
exec {to_dictate}>&-  # end of input: the stop, to be done within 2 seconds
for _ in $(seq 50); do kill -0 "$dictate_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$dictate_pid" 2>/dev/null && fail "kivo-dictate did not stop within 5 seconds of the end of its input"
status=0
wait "$dictate_pid" || status=$?
dictate_pid=""
cat "$work/dictate-out"
[ "$(head -n 1 "$work/dictate-out")" = '{"status":"listening"}' ] || { cat "$work/dictate-err" >&2; fail "kivo-dictate did not listen"; }
tail -n 1 "$work/dictate-out" | grep -q '"final":true' || fail "kivo-dictate wrote no final line"
[ "$status" -eq 0 ] || fail "kivo-dictate ended with status $status"

echo "== man"
if ! man -w kivo-calendar 2>/dev/null | grep -qx /usr/share/man/man1/kivo-calendar.1.gz; then
  # Slim container images tell dpkg to skip manual pages.
  excluded=$(grep -rs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/ || true)
  fail "man does not find kivo-calendar(1)${excluded:+; dpkg skips manual pages here: $excluded}"
fi
MANWIDTH=80 man kivo-calendar 2>/dev/null | grep -q 'kivo-calendar - print the calendar events' ||
  fail "man kivo-calendar does not show the page"
man -w 5 kivo-settings >/dev/null || fail "man does not find kivo-settings(5)"

echo "== purge"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null
installed=no
left=$(while read -r path; do [ ! -e "$path" ] || echo "$path"; done < "$work/new-paths")
[ -z "$left" ] || fail "left behind after the purge: $left"
for package in "${packages[@]}"; do
  ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q installed || fail "$package is still installed"
done
echo "package check passed: $(wc -l < "$work/new-paths") installed paths, none left"
