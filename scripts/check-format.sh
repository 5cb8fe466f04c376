#!/usr/bin/env bash
# Checks that the C++ lines changed since the baseline commit follow
# .clang-format; prints the changes clang-format would make and fails if
# there are any. Lines older than the baseline are left alone, so the check
# never asks for a wholesale reformat. Works on a fresh clone as long as the
# baseline commit is in its history (a shallow clone that lacks it checks
# nothing and says so).
#
#   scripts/check-format.sh            lines changed since the baseline, working tree included
#   scripts/check-format.sh <commit>   lines changed since <commit> (e.g. origin/main on a branch)
set -euo pipefail
cd "$(dirname "$0")/.."

# main when the formatting rules arrived; move it forward only with a commit
# that reformats on purpose.
baseline=bef590e1a4104c16b658bd4d202543b4b04fb2c2
base="${1:-$baseline}"

formatter=""
for f in clang-format-diff clang-format-diff-14; do
  if command -v "$f" >/dev/null; then formatter="$f"; break; fi
done
if [ -z "$formatter" ]; then
  echo "check-format: clang-format-diff not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "check-format: $base is not in this clone's history; nothing checked" >&2
  exit 0
fi

out=$(git diff -U0 --no-color "$base" -- '*.cpp' '*.h' | "$formatter" -p1 -style=file)
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "check-format: the lines above are not formatted; run clang-format -i on the files named" >&2
  exit 1
fi
echo "check-format: changed lines since ${base:0:12} are formatted"
