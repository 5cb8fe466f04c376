#!/usr/bin/env bash
# A compiler launcher that notes the CPU seconds (user + system) of every
# compile step: "SECONDS<TAB>OUTPUT" lines appended to $TELVAR_CPU_LOG.
# On a busy machine the wall time of a step says little; its CPU time holds.
#
#   cmake -B build -DCCACHE_PROGRAM=$PWD/scripts/cpu-launcher.sh ...
#   TELVAR_CPU_LOG=$PWD/build/compile-cpu.txt cmake --build build
#
# (The build takes its compiler launcher from CCACHE_PROGRAM.) With
# TELVAR_CPU_NEXT=ccache the compiler cache still runs in between.
# scripts/timings.sh reads DIR/compile-cpu.txt.
set -uo pipefail
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
${TELVAR_CPU_NEXT:-} "$@"
rc=$?
if [ -n "${TELVAR_CPU_LOG:-}" ]; then
  # times in this shell, not in a pipeline's subshell, which has no children.
  stamp=$(mktemp)
  times >"$stamp"
  awk -v out="$out" 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] }
    printf "%.2f\t%s\n", t, out
  }' "$stamp" >>"$TELVAR_CPU_LOG"
  rm -f "$stamp"
fi
exit $rc
