#!/usr/bin/env bash
# Sets up a fresh machine, checks the formatting of changed lines and the
# locking (clang's thread-safety analysis), builds everything and runs every
# test: the whole suite on a normal build, then the unit tests once more under
# AddressSanitizer + UndefinedBehaviorSanitizer and once more under
# ThreadSanitizer (the concurrency tests are among them), then every fuzz
# target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# Seconds; fails before the long build when changed lines are not formatted.
./scripts/check-format.sh
# A minute or two of compiling, syntax only: members a mutex guards are used
# only with it held.
./scripts/check-thread-safety.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

if [ "${TELVAR_SKIP_SANITIZERS:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELVAR_SANITIZE=ON
  cmake --build build-asan -j "$jobs" --target unit_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 300

  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVAR_TSAN=ON
  cmake --build build-tsan -j "$jobs" --target unit_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L unit --timeout 300
fi

# Every fuzz target briefly from its seed corpus (the regression inputs are
# part of it); any finding fails the run.
if [ "${TELVAR_SKIP_FUZZ:-0}" != "1" ]; then
  ./scripts/fuzz.sh all "${TELVAR_FUZZ_SECONDS:-10}"
fi
