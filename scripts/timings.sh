#!/usr/bin/env bash
# Where the time of a build and a test run goes.
#
#   scripts/timings.sh [-n N] [-a] [-p|-q] DIR...
#
# For each build folder DIR it prints what it finds there:
#   - the last build in DIR/.ninja_log: its wall span, the seconds of every
#     step summed (CPU-seconds while no more jobs run than there are cores),
#     the N slowest compile units and links, and the seconds per target;
#     -a takes every build the log holds instead (the newest entry of each
#     output), for a build that was stopped and resumed;
#   - the last test run in DIR/Testing/Temporary/LastTest.log: its wall span,
#     the seconds of every test summed, the N slowest tests and the seconds
#     per test executable;
#   - DIR/compile-cpu.txt, written by scripts/cpu-launcher.sh: the CPU
#     seconds of every compile step, summed and the N most costly;
#   - DIR/phases.txt, written by scripts/test.sh: the wall time of each phase
#     and the CPU time of its processes (-p prints only this, -q all but
#     this).
set -euo pipefail

top=10
all=0
phases_only=0
no_phases=0
usage() { echo "usage: $0 [-n N] [-a] [-p|-q] DIR..." >&2; exit 2; }
while getopts "n:apq" opt; do
  case $opt in
    n) top=$OPTARG ;;
    a) all=1 ;;
    p) phases_only=1 ;;
    q) no_phases=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || usage

# Seconds as "1234.5 s (20.6 min)".
fmt_secs='function secs(s) { return sprintf("%.1f s (%.1f min)", s, s / 60) }'

ninja_report() {
  local log=$1
  # ninja writes a step when it ends, with times from the start of its run:
  # an end time smaller than the one before starts a new run. A step with
  # several outputs has one line per output, all with its times and command
  # hash: only the first counts.
  awk -v all="$all" -v out="$tmp/steps" -F'\t' "$fmt_secs"'
    /^#/ { next }
    {
      if ($2 + 0 < lastEnd && !all) { delete step; delete stepStart; delete stepEnd; delete seen }
      lastEnd = $2 + 0
      edge = $1 " " $2 " " $5
      if (edge in seen) next
      seen[edge] = 1
      step[$4] = ($2 - $1) / 1000
      stepStart[$4] = $1 / 1000; stepEnd[$4] = $2 / 1000
    }
    END {
      first = -1; last = 0; total = 0; units = 0; unitTotal = 0
      for (o in step) {
        total += step[o]
        if (first < 0 || stepStart[o] < first) first = stepStart[o]
        if (stepEnd[o] > last) last = stepEnd[o]
        if (o ~ /\.o$/) { units++; unitTotal += step[o] }
        # The target of an output: its CMakeFiles/<target>.dir, else the output.
        t = o
        if (match(o, /CMakeFiles\/[^\/]+\.dir/)) t = substr(o, RSTART + 11, RLENGTH - 15)
        perTarget[t] += step[o]
      }
      printf "steps %d, compile units %d\n", length(step), units
      printf "wall span            %s\n", secs(last - first)
      printf "steps summed         %s\n", secs(total)
      printf "compile units summed %s\n", secs(unitTotal)
      printf "links and the rest   %s\n", secs(total - unitTotal)
      for (o in step) printf "%.1f\t%s\n", step[o], o > out
      for (t in perTarget) printf "%.1f\ttarget\t%s\n", perTarget[t], t > out
    }' "$log"
  sort -t$'\t' -k1,1 -rn -o "$tmp/steps" "$tmp/steps"
  echo "slowest compile units (s):"
  awk -F'\t' 'NF == 2 && $2 ~ /\.o$/' "$tmp/steps" | head -n "$top" | awk -F'\t' '{ printf "  %7.1f  %s\n", $1, $2 }'
  echo "slowest other steps (links, generators) (s):"
  awk -F'\t' 'NF == 2 && $2 !~ /\.o$/' "$tmp/steps" | head -n "$top" | awk -F'\t' '{ printf "  %7.1f  %s\n", $1, $2 }'
  echo "targets by seconds of their steps (s):"
  awk -F'\t' 'NF == 3' "$tmp/steps" | head -n "$top" | awk -F'\t' '{ printf "  %7.1f  %s\n", $1, $3 }'
}

tests_report() {
  local log=$1
  # A test's block: "N/M Test: NAME", then "Command: PROGRAM ...", its
  # output, and "Test time = S sec".
  awk -v out="$tmp/tests" "$fmt_secs"'
    /^Start testing: / { startLine = $0 }
    /^End testing: /   { endLine = $0 }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
    /^Command: / { prog = $2; gsub(/"/, "", prog); n = split(prog, parts, "/"); prog = parts[n] }
    /^Test time = / {
      t = $4 + 0; total += t; count++
      printf "%.2f\t%s\n", t, name > out
      perProgram[prog] += t; programTests[prog]++
    }
    END {
      printf "tests %d\n", count
      if (startLine != "") print startLine
      if (endLine != "") print endLine
      printf "tests summed         %s\n", secs(total)
      for (p in perProgram) printf "%.2f\tprogram\t%s\t%d\n", perProgram[p], p, programTests[p] > out
    }' "$log"
  sort -t$'\t' -k1,1 -rn -o "$tmp/tests" "$tmp/tests"
  # The wall span from the two stamps CTest writes around the run.
  local start end
  start=$(sed -n 's/^Start testing: //p' "$log" | head -1)
  end=$(sed -n 's/^End testing: //p' "$log" | tail -1)
  if [ -n "$start" ] && [ -n "$end" ]; then
    local s e
    s=$(date -d "$start" +%s 2>/dev/null || true)
    e=$(date -d "$end" +%s 2>/dev/null || true)
    if [ -n "$s" ] && [ -n "$e" ]; then
      awk -v d=$((e - s)) "$fmt_secs"'BEGIN { printf "wall span            %s\n", secs(d) }'
    fi
  fi
  echo "slowest tests (s):"
  awk -F'\t' 'NF == 2' "$tmp/tests" | head -n "$top" | awk -F'\t' '{ printf "  %7.2f  %s\n", $1, $2 }'
  echo "test executables by seconds of their tests (s, tests):"
  awk -F'\t' 'NF == 4' "$tmp/tests" | head -n "$top" | awk -F'\t' '{ printf "  %7.1f  %4d  %s\n", $1, $4, $3 }'
}

cpu_report() {
  # The newest line of each output counts.
  awk -F'\t' '{ t[$2] = $1 } END { for (o in t) printf "%s\t%s\n", t[o], o }' "$1" | sort -t$'\t' -k1,1 -rn >"$tmp/cpu"
  awk -F'\t' "$fmt_secs"'{ s += $1; n++ } END { printf "compile steps %d, CPU summed %s\n", n, secs(s) }' "$tmp/cpu"
  echo "most costly compile units (CPU s):"
  head -n "$top" "$tmp/cpu" | awk -F'\t' '{ printf "  %7.1f  %s\n", $1, $2 }'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# section TITLE FILE REPORT: REPORT on DIR/FILE when it is there.
section() {
  [ -f "$dir/$2" ] && [ "$phases_only" = 0 ] || return 0
  echo "== $1 $dir"
  "$3" "$dir/$2"
  found=1
}

for dir in "$@"; do
  found=0
  section build .ninja_log ninja_report
  section "compile CPU" compile-cpu.txt cpu_report
  section tests Testing/Temporary/LastTest.log tests_report
  if [ -f "$dir/phases.txt" ] && [ "$no_phases" = 0 ]; then
    echo "== phases $dir"
    awk -F'\t' '
      function m(s) { return sprintf("%6.1f", s / 60) }
      BEGIN { printf "  %-16s %8s %8s\n", "phase", "wall min", "CPU min" }
      { printf "  %-16s %8s %8s\n", $1, m($2), m($3); wall += $2; cpu += $3 }
      END { printf "  %-16s %8s %8s\n", "total", m(wall), m(cpu) }' "$dir/phases.txt"
    found=1
  fi
  [ "$found" = 1 ] || echo "== $dir: no .ninja_log, Testing/Temporary/LastTest.log or phases.txt" >&2
done
