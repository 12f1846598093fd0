#!/usr/bin/env bash
# Builds the Debian packages (kivo-common, kivo-reminders, kivo-calendar,
# kivo-dictate) with Debian's own tools, from a copy of the tree in
# build/package/, and prints the paths of those four .deb files (their
# -dbgsym companions are built beside them).
# Usage: scripts/package.sh [--with-tests]
#   --with-tests: builds the tests and benchmarks too, in the packages' own
#                 build tree (the build profile pkg.kivo.tests), and prints
#                 that tree's path first.
set -euo pipefail
cd "$(dirname "$0")/.."
profiles=()
if [ "${1:-}" = --with-tests ]; then profiles=(--build-profiles=pkg.kivo.tests); fi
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
  DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc "${profiles[@]}" >../build.log 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  echo "package build failed; the log is $out/build.log" >&2
  exit 1
}
echo "packages built in $(( $(date +%s) - start )) s; the log is $out/build.log" >&2
# debhelper's build tree for CMake.
[ ${#profiles[@]} -eq 0 ] || echo "$PWD/$out/kivo-$version/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)"
ls "$PWD/$out"/*.deb | grep -v -- -dbgsym_
