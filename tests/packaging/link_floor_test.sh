#!/usr/bin/env bash
# The floor holds at link time: with the build's own compiler and flags, a
# program that calls something the C library has only since after the floor
# (getrandom, 2.25) does not link, and the linker names the symbol; the same
# program calling something older links.
#
#   link_floor_test.sh COMPILER FLAGS...
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
compiler=$1
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=("$@")

# try FUNCTION: links a call of FUNCTION; its output in $work/out.
try() {
  printf 'int %s(void*, unsigned long, unsigned);\nint main(void) { char b[4]; return %s(b, 4, 0) < 0; }\n' "$1" "$1" \
    >"$work/probe.c"
  "$compiler" "${flags[@]}" "$work/probe.c" -o "$work/probe" >"$work/out" 2>&1
}

if try getrandom; then
  fail "a call of getrandom (2.25) linked"
elif grep -q "undefined reference to \`getrandom'" "$work/out"; then
  pass
  echo "refused as it should be: $(grep -m1 "undefined reference" "$work/out")"
else
  fail "the link failed, but without naming getrandom:"
  sed 's/^/    /' "$work/out" >&2
fi

# getrlimit: 2.2.5, with the same shape of arguments as far as the linker cares.
if try getrlimit; then pass; else
  fail "a call of getrlimit (2.2.5) did not link:"
  sed 's/^/    /' "$work/out" >&2
fi
finish
