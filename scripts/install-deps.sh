#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Does nothing when all of them are present already.
# Usage: scripts/install-deps.sh [--build]
#   --build: only what configuring and building the tools needs (the demo);
#            not the peers, servers, fuzzing and packaging tools the tests use.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  scdoc man-db
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libical-dev libicu-dev libglib2.0-dev uuid-dev
  libpocketsphinx-dev libsphinxbase-dev libpulse-dev
  libecal2.0-dev libedataserver1.2-dev
)
if [ "${1:-}" != --build ]; then
  packages+=(
    debhelper dpkg-dev lintian
    pocketsphinx-en-us pocketsphinx-testdata pocketsphinx
    pulseaudio pulseaudio-utils flite sox
    pipewire pipewire-pulse wireplumber
    todoman khal python3
    clang libclang-rt-14-dev
    evolution-data-server dbus-daemon dconf-service gir1.2-ecal-2.0 gir1.2-ical-3.0 python3-gi
    radicale curl
  )
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
