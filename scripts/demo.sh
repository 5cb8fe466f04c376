#!/usr/bin/env bash
# Sets up a fresh machine, builds the plugin and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target telvar
./build/plugins/telvar/cmd/telvar -h
