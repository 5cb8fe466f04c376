#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs them.
#
#   scripts/fuzz.sh [TARGET] [SECONDS]
#
# TARGET is a folder name under fuzz/ (e.g. http_headers) or "all" (the
# default); SECONDS is the run time of each target (default 60). A target
# starts from its committed seed corpus, fuzz/<target>/corpus, and keeps what
# it learns in build-fuzz/corpus/<target>. Any crash, sanitizer report, leak
# or timeout fails the script; the input that caused it is left in
# build-fuzz/findings/<target>/ (add it to the seed corpus once fixed).
# The targets run side by side, one per core. Longer runs are best started
# at low priority: nice -n 19 scripts/fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}
build=build-fuzz

if [ "$target" = all ]; then
  targets=()
  for dir in fuzz/*/; do
    [ -d "$dir/corpus" ] && targets+=("$(basename "$dir")")
  done
else
  [ -d "fuzz/$target/corpus" ] || { echo "no fuzz target $target under fuzz/" >&2; exit 2; }
  targets=("$target")
fi

cmake -S . -B "$build" -G Ninja -DTELVAR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# One target per core at a time; each leaves its exit status beside its log.
fuzz_one() {
  local t=$1 log="$build/findings/$1/run.log" rc=0
  # Inputs as long as the outside can send: curl takes header lines up to
  # 100 KB, and documents are larger still.
  "$build/fuzz/fuzz_$t" "$build/corpus/$t" "fuzz/$t/corpus" \
    -max_total_time="$seconds" -max_len=131072 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$t/" -print_final_stats=1 >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/findings/$t/run.status"
}
running=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  rm -f "$build/findings/$t/run.status"
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=()
for t in "${targets[@]}"; do
  log="$build/findings/$t/run.log"
  if [ "$(cat "$build/findings/$t/run.status" 2>/dev/null)" = 0 ]; then
    status=ok
  else
    status=FAILED
    failed+=("$t")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $t: $status, ${runs:-?} executions in ${seconds}s"
  if [ "$status" = FAILED ]; then
    tail -n 60 "$log"
    ls "$build/findings/$t"
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}" >&2
  exit 1
fi
