#!/usr/bin/env bash
# Checks the locking of the program's libraries with clang's thread-safety
# analysis: every member a mutex guards (TELVAR_GUARDED_BY, see
# agent/common/base/thread_annotations.h) is used only with that mutex held.
# Syntax only, no objects and no tests: it compiles the sources that take an
# annotated lock or carry annotations, in a clang configuration of their own
# (build-tsa), and fails on the first finding. A build for this machine
# alone: clang links no program over the older C library's root, and a
# syntax check needs none.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tsa
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= -DTELVAR_WERROR=OFF -DTELVAR_PORTABLE=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
# The protocol's generated headers, which the server's sources include.
ninja -C "$build" $(ninja -C "$build" -t targets all | sed -n 's/^\(agent\/proto\/[a-z_0-9.]*\.pb\.h\): .*/\1/p') >/dev/null

# Headers whose inline code takes a lock, and the library sources that take
# one, carry annotations or include such a header: where a guarded member can
# be touched.
mapfile -t locking < <(git ls-files 'agent/*.h' 'cloudclient/*.h' 'plugins/*.h' | xargs grep -l 'MutexLock')
pattern='MutexLock|TELVAR_'
for h in "${locking[@]}"; do pattern+="|#include \"$h\""; done
mapfile -t sources < <(git ls-files 'agent/*.cpp' 'cloudclient/*.cpp' 'plugins/*.cpp' |
  grep -vE '_(test|bench)\.cpp$' | xargs grep -lE "$pattern")

check() {
  local file=$1 command
  command=$(jq -r --arg f "$PWD/$file" '.[] | select(.file == $f) | .command' "$build/compile_commands.json")
  if [ -z "$command" ]; then
    echo "check-thread-safety: $file is in no library" >&2
    return 1
  fi
  command=$(sed -E 's/ -o [^ ]+ -c / -fsyntax-only -Wthread-safety -Werror=thread-safety /' <<<"$command")
  sh -c "$command"
}
export -f check
export build
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'check {}'
echo "check-thread-safety: ${#sources[@]} sources follow their locks"
