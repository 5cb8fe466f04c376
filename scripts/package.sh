#!/usr/bin/env bash
# Builds the packages for amd64 and arm64: the plugin's .deb and .rpm
# (telvar_<version>-<build>_amd64.deb, telvar-<version>-<build>.x86_64.rpm;
# _arm64.deb and .aarch64.rpm) and telvar-rollout's .deb, .rpm and .tar.gz
# (telvar-rollout_<version>-<build>_amd64.deb,
# telvar-rollout-<version>-<build>.x86_64.rpm,
# telvar-rollout-<version>-<build>-linux-x86_64.tar.gz), in OUT_DIR; arm64's
# are built in BUILD_DIR-arm64 and go to OUT_DIR-arm64.
#
#   scripts/package.sh [BUILD_DIR [OUT_DIR]]
#
# TELVAR_ARCH=amd64 (or arm64) builds that architecture's alone.
#
# BUILD_DIR defaults to build-release, configured as a Release build when it
# is new; an existing build folder is packaged with the type it has, after
# building every executable the packages install (nothing, when they are
# built already: the test suite packages its own build folder this way).
# OUT_DIR defaults to BUILD_DIR/packages. The executables are the
# self-contained ones (README, "Packages"). Cache settings pass through as -D
# options in CMAKE_ARGS, and cpack settings in CPACK_ARGS, e.g.
#   CMAKE_ARGS="-DTELVAR_PACKAGE_USER=telvarbot -DTELVAR_HANDSHAKE_COOKIE=..." scripts/package.sh
#   CPACK_ARGS="-D CPACK_DEBIAN_PACKAGE_RELEASE=5258 -D CPACK_RPM_PACKAGE_RELEASE=5258" scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-release}
out=${2:-}
if [ -z "${TELVAR_ARCH:-}" ]; then
  for arch in amd64 arm64; do TELVAR_ARCH=$arch "$0" "$@"; done
  exit 0
fi
arch=$TELVAR_ARCH
if [ "$arch" != amd64 ]; then
  build=$build-$arch
  [ -z "$out" ] || out=$out-$arch
fi
out=${out:-$build/packages}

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
cmake --build "$build" --target packaged-executables -j "$(nproc)"
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/_CPack_Packages" "$out"/telvar[_-]*.deb "$out"/telvar[_-]*.rpm "$out"/telvar[_-]*.tar.gz
# shellcheck disable=SC2086
(cd "$build" && cpack -G "DEB;RPM" -B "$out" ${CPACK_ARGS:-} &&
  cpack --config CPackRolloutConfig.cmake -B "$out" ${CPACK_ARGS:-})
ls -1 "$out"/*.deb "$out"/*.rpm "$out"/*.tar.gz
