#!/usr/bin/env bash
# Times scripts/test.sh the way a newcomer and CI meet it: on a new clone of
# the current commit, every phase included, with caches of its own.
#
#   scripts/measure.sh cold [DIR]   empty compiler cache, no instance roots, no
#                                   older C library's root and no static curl
#   scripts/measure.sh warm [DIR]   the caches a cold run left in DIR, and one
#                                   source file touched in the new clone
#
# DIR (default /tmp/telvar-measure) keeps the compiler cache, the instance
# roots, the toolchain cache and one clone per run; nothing else on the machine is used or
# changed, so the numbers do not depend on what other work cached. Each run
# ends with the phase table (wall and CPU minutes), the slowest compile units
# and the slowest tests (scripts/timings.sh). Run it on a quiet machine: the
# load average at the start is printed with the results. Installed
# dependencies are not removed, so "dependencies" is only their check here.
set -euo pipefail

mode=${1:-}
dir=${2:-/tmp/telvar-measure}
case "$mode" in
  cold | warm) ;;
  *)
    echo "usage: $0 cold|warm [DIR]" >&2
    exit 2
    ;;
esac
repo=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$repo" rev-parse HEAD)

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [ "$mode" = cold ]; then
  rm -rf "$dir/ccache" "$dir/instances" "$dir/toolchain"
elif [ ! -d "$dir/ccache" ]; then
  echo "measure: no caches in $dir yet; run '$0 cold $dir' first" >&2
  exit 1
fi

run=$dir/$mode-$(date +%Y%m%d-%H%M%S)
git clone -q --no-hardlinks "$repo" "$run"
git -C "$run" checkout -q "$commit"
if [ "$mode" = warm ]; then
  # One source file of the plugin changes, as in a day's work.
  echo "// touched by scripts/measure.sh" >>"$run/plugins/telvar/installer.cpp"
fi

export CCACHE_DIR=$dir/ccache CCACHE_BASEDIR=$dir CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
export TELVAR_INSTANCE_CACHE=$dir/instances TELVAR_TOOLCHAIN_CACHE=$dir/toolchain
load=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
status=0
"$run/scripts/test.sh" >"$run/test.log" 2>&1 || status=$?

{
  echo "== $mode run of $commit in $run"
  echo "load average at the start: $load; $(nproc) cores; test.sh exit status $status"
  echo "whole run: $(( ($(date +%s) - started) / 60 )) min wall"
  "$run/scripts/timings.sh" -p "$run/build"
  "$run/scripts/timings.sh" -n 10 -q "$run/build" "$run/build-asan" "$run/build-tsan" "$run/build-fuzz" 2>/dev/null
} | tee "$run/measure.txt"
echo "(log: $run/test.log; table: $run/measure.txt)"
exit "$status"
