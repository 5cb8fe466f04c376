#!/usr/bin/env bash
# Installs every Debian package that building, running and testing telvar needs.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache
  # formatting check (clang-format)
  clang-format
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libssl-dev libcurl4-openssl-dev curl
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
  zlib1g-dev libelf-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # The fuzz targets: clang with libFuzzer and the sanitizer runtimes; clang
  # also checks the locking (jq reads its compile commands).
  clang-16 libclang-rt-16-dev jq
  util-linux procps iproute2 ca-certificates openssl
  # packages of the plugin: rpmbuild, dpkg-shlibdeps (and file), visudo, useradd, readelf
  # (dpkg-dev's dpkg-source also unpacks the sources the self-contained build compiles)
  rpm dpkg-dev file sudo passwd binutils
  # Booted instances for the end-to-end scenarios and the real agent
  # packages served to them (rpmbuild/rpmsign, gpg, dpkg-sig's perl module).
  systemd-container mmdebstrap gnupg libconfig-file-perl
  # The arm64 build: the cross compiler (the same GCC release as g++), and
  # qemu, which runs its tests here.
  g++-12-aarch64-linux-gnu qemu-user-static
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The self-contained build's older C library, and the libraries built from
# Debian's source packages (cached; a minute or two the first time), for
# each architecture.
for arch in amd64 arm64; do
  $sudo "$(dirname "$0")/../tools/toolchain/telvar-toolchain" --arch "$arch" prepare
done
