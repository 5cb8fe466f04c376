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

# One clang-format over copies of the files (a process per file costs a
# minute on two cores), then a diff of each copy that changed.
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
printf '%s\0' "${files[@]}" .clang-format | tar --null -T - -cf - | tar -xf - -C "$copy"
(cd "$copy" && printf '%s\0' "${files[@]}" | xargs -0 "$formatter" -i -style=file)
bad=()
for f in "${files[@]}"; do
  if ! cmp -s "$f" "$copy/$f"; then
    diff -u --label "$f" --label "$f (formatted)" "$f" "$copy/$f" || true
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: ${#bad[@]} file(s) not formatted; run: $formatter -i ${bad[*]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
