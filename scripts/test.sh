#!/usr/bin/env bash
# Sets up a fresh machine, checks the formatting of every C++ file and the
# locking (clang's thread-safety analysis), builds everything and runs every
# test: the whole suite on a normal build, the unit tests that matter most
# for the architecture on the arm64 build under qemu, then the unit tests
# once more under AddressSanitizer + UndefinedBehaviorSanitizer and once more
# under ThreadSanitizer (the concurrency tests are among them), then every
# fuzz target for a short while.
#
# Each phase's wall time and the CPU time of its processes go to
# build/phases.txt and are summed up at the end (scripts/timings.sh reads
# that file, the build logs and the test logs).
set -euo pipefail
cd "$(dirname "$0")/.."

# The compiler cache hashes paths relative to the clone, so every clone of
# the repository on this machine (CI's among them) shares what any of them
# compiled.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

mkdir -p build
phases=$PWD/build/phases.txt
: >"$phases"

# The CPU seconds (user + system) of every child process ended so far, in
# cpu_now. `times` must run in this shell: in a command substitution it would
# report the subshell's children, none.
child_cpu() {
  times >"$phases.times"
  cpu_now=$(awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%.1f", t
  }' "$phases.times")
}

# phase NAME COMMAND...: runs COMMAND and records its times under NAME.
phase() {
  local name=$1 start cpu
  shift
  start=$(date +%s)
  child_cpu
  cpu=$cpu_now
  local status=0
  "$@" || status=$?
  child_cpu
  printf '%s\t%s\t%s\n' "$name" "$(($(date +%s) - start))" \
    "$(awk -v a="$cpu" -v b="$cpu_now" 'BEGIN { printf "%.0f", b - a }')" >>"$phases"
  return "$status"
}

phase dependencies ./scripts/install-deps.sh

# Seconds; fails before the long build when a file is not formatted.
phase format ./scripts/check-format.sh
# A minute or two of compiling, syntax only: members a mutex guards are used
# only with it held.
phase thread-safety ./scripts/check-thread-safety.sh

jobs=$(nproc)
phase configure cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The suite's booted instances need root file systems built from Debian's
# archive (minutes each the first time, cached afterwards), keyed by the
# libraries of the plugin and the host: those two come first, and the roots
# are built while everything else compiles.
if [ "$(id -u)" -eq 0 ] && command -v mmdebstrap >/dev/null; then
  phase build-plugin cmake --build build -j "$jobs" --target telvar telvar-host
  for family in rpm deb deb11; do
    tools/instance/telvar-instance build "$family" --libs-of build/plugins/telvar/cmd/telvar \
      --libs-of build/tools/host/telvar-host >"build/instance-root-$family.log" 2>&1 &
  done
fi
phase build cmake --build build -j "$jobs"
# Most of the suite waits (booted instances, real time limits, polls): it
# runs two tests more than there are cores, the longest first. The oldkernel.*
# tests run the real plugin once more as on a version-7 system (Linux 3.10):
# the newer system calls they made, each answered with ENOSYS, are listed
# after the suite.
rm -f build/old-kernel-calls.log
suite=0
phase suite ctest --test-dir build --output-on-failure -j "$((jobs + 2))" --timeout 300 || suite=$?
if [ -s build/old-kernel-calls.log ]; then
  echo "System calls newer than Linux 3.10 answered with ENOSYS in the oldkernel.* tests:"
  # "old kernel: PROGRAM called CALL (NR): ENOSYS", one line a call with its programs.
  sort -u build/old-kernel-calls.log | awk '{ sub(/:$/, "", $6); call = $5 " " $6; progs[call] = progs[call] " " $3 }
    END { for (c in progs) print "  " c ":" progs[c] }' | sort
fi
[ "$suite" -eq 0 ] || exit "$suite"

# The arm64 build's unit tests that matter most for the architecture (the C
# library compatibility, base, the plugin and the install helper),
# cross-built and run here under qemu-user; tests/support/emulator.h says
# where its process start differs from the processor's.
if [ "${TELVAR_SKIP_ARM64:-0}" != "1" ]; then
  phase arm64-configure cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVAR_ARCH=arm64
  phase arm64-build cmake --build build-arm64 -j "$jobs" --target libc_compat_test base_test telvar_plugin_test \
    installagent_test
  phase arm64-run ctest --test-dir build-arm64 --output-on-failure -j "$jobs" -L unit -E '_NOT_BUILT$' --timeout 300
fi

# The sanitizer builds keep line tables only (all a report's stack trace
# needs; full debug information costs a fifth of their compile time), and
# ThreadSanitizer's at -O1, which halves its compile time and hides no race.
if [ "${TELVAR_SKIP_SANITIZERS:-0}" != "1" ]; then
  phase asan-configure cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELVAR_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
  phase asan-build cmake --build build-asan -j "$jobs" --target unit_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    phase asan-run ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 300

  phase tsan-configure cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVAR_TSAN=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  phase tsan-build cmake --build build-tsan -j "$jobs" --target unit_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    phase tsan-run ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L unit --timeout 300
fi

# Every fuzz target briefly from its seed corpus (the regression inputs are
# part of it); any finding fails the run.
if [ "${TELVAR_SKIP_FUZZ:-0}" != "1" ]; then
  phase fuzz ./scripts/fuzz.sh all "${TELVAR_FUZZ_SECONDS:-10}"
fi

./scripts/timings.sh -p build
