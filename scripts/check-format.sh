#!/usr/bin/env bash
# Checks that every C++ file in the tree follows .clang-format; prints the
# changes clang-format would make and fails if there are any.
#
#   scripts/check-format.sh           every tracked .cpp and .h file
#   scripts/check-format.sh FILE...   just these files
#
# The whole tree was formatted once (the commit listed in
# .git-blame-ignore-revs; `git config blame.ignoreRevsFile
# .git-blame-ignore-revs` makes blame skip it).
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=""
for f in clang-format clang-format-14; do
  if command -v "$f" >/dev/null; then formatter="$f"; break; fi
done
if [ -z "$formatter" ]; then
  echo "check-format: clang-format not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi

# One clang-format per file, as many at once as there are cores; each
# unformatted file prints its diff and its name on the last line.
check() {
  diff -u --label "$1" --label "$1 (formatted)" "$1" <("$formatter" -style=file --assume-filename="$1" <"$1") ||
    echo "unformatted: $1"
}
export -f check
export formatter
mapfile -t bad < <(printf '%s\n' "${files[@]}" | xargs -d '\n' -P "$(nproc)" -n 1 bash -c 'check "$0"' |
  tee /dev/stderr | sed -n 's/^unformatted: //p')
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} file(s) not formatted; run: $formatter -i ${bad[*]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
