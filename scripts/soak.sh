#!/usr/bin/env bash
# The long run, long: many install-and-run passes of the real plugin in
# plugin mode, upgrading and downgrading every few passes, with its resident
# memory, descriptors and threads sampled after each pass (they must stay
# flat). The whole suite runs a short version of the same test.
#
#   scripts/soak.sh [PASSES]     default 720 passes, about an hour
set -euo pipefail
cd "$(dirname "$0")/.."

passes=${1:-720}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target long_run_test telvar telvar-host
# About five seconds a pass; a margin for upgrades and a loaded machine.
TELVAR_SOAK_PASSES=$passes exec ctest --test-dir build -L longrun --verbose --timeout $((passes * 20 + 300))
