#!/usr/bin/env bash
# Builds the plugin's .deb and .rpm for amd64 and arm64:
# telvar_<version>-<build>_amd64.deb and telvar-<version>-<build>.x86_64.rpm
# in BUILD_DIR/packages, telvar_<version>-<build>_arm64.deb and
# telvar-<version>-<build>.aarch64.rpm in BUILD_DIR-arm64/packages.
#
#   scripts/package.sh [BUILD_DIR]
#
# TELVAR_ARCH=amd64 (or arm64) builds that architecture's alone.
#
# BUILD_DIR defaults to build-release, configured as a Release build when it
# is new; an existing build folder is packaged with the type it has. The
# executable is the self-contained one (README, "Packages"). Cache
# settings pass through as -D options in CMAKE_ARGS, e.g.
#   CMAKE_ARGS="-DTELVAR_PACKAGE_USER=telvarbot -DTELVAR_HANDSHAKE_COOKIE=..." scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-release}
if [ -z "${TELVAR_ARCH:-}" ]; then
  for arch in amd64 arm64; do TELVAR_ARCH=$arch "$0" "$@"; done
  exit 0
fi
arch=$TELVAR_ARCH
[ "$arch" = amd64 ] || build=$build-$arch

# The self-contained build needs the older C library, its link stubs and the libraries built
# from Debian's sources (scripts/install-deps.sh makes them).
portable=$(sed -n 's/^TELVAR_PORTABLE:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null || echo ON)
if [ "$portable" != OFF ]; then
  for part in sysroot linkview curl fmt; do
    if ! where=$(tools/toolchain/telvar-toolchain --arch "$arch" where "$part"); then
      echo "package.sh: the self-contained build needs $part, missing at $where:" >&2
      echo "  run scripts/install-deps.sh (or tools/toolchain/telvar-toolchain --arch $arch $part)" >&2
      exit 1
    fi
  done
fi
# shellcheck disable=SC2086
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELVAR_ARCH="$arch" ${CMAKE_ARGS:-}
elif [ -n "${CMAKE_ARGS:-}" ]; then
  cmake -S . -B "$build" ${CMAKE_ARGS}
fi
cmake --build "$build" --target telvar -j "$(nproc)"
rm -rf "$build/packages"
(cd "$build" && cpack -G "DEB;RPM")
ls -1 "$build"/packages/*.deb "$build"/packages/*.rpm
