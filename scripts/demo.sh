#!/usr/bin/env bash
# The README's first command: sets up a fresh machine, builds the plugin and
# the developer tools, and rehearses a rollout against a local cloud in a
# sandbox (tools/demo/telvar-demo). Needs root, or unprivileged user
# namespaces (see the README).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
mkdir -p build
echo "building telvar and the developer tools (log: build/demo-build.log)"
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build build -j "$(nproc)" --target telvar telvar-install-agent telvar-devcloud telvar-host; } >build/demo-build.log 2>&1; then
  tail -n 30 build/demo-build.log >&2
  echo "demo: the build failed; the whole log is build/demo-build.log" >&2
  exit 1
fi
exec tools/demo/telvar-demo --build-dir build "$@"
