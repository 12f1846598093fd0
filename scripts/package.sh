#!/usr/bin/env bash
# Builds the Debian packages (kivo-common, kivo-reminders, kivo-calendar,
# kivo-dictate) with Debian's own tools, from a copy of the tree in
# build/package/, and prints the paths of those four .deb files (their
# -dbgsym companions are built beside them).
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2

# The package, the manual pages and the tools carry one version.
version=$(sed -n 's/^project(kivo VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
cmake -DVERSION="$version" -DCHANGELOG=debian/changelog -P cmake/check_changelog_version.cmake >&2

# dpkg-buildpackage writes into the parent of the tree it builds, so the
# tree is copied (the files git tracks or would, without build outputs).
out=build/package
rm -rf "$out"
mkdir -p "$out/kivo-$version"
git ls-files -z --cached --others --exclude-standard | tar -C . --null -T - -cf - | tar -C "$out/kivo-$version" -xf -

start=$(date +%s)
(cd "$out/kivo-$version" &&
  DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc >../build.log 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  echo "package build failed; the log is $out/build.log" >&2
  exit 1
}
echo "packages built in $(( $(date +%s) - start )) s; the log is $out/build.log" >&2
ls "$PWD/$out"/*.deb | grep -v -- -dbgsym_
