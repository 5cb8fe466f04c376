#!/usr/bin/env bash
# The floor holds at link time: with the build's own compiler and flags, a
# program that calls something the C library has only since after the floor
# (getrandom, 2.25) does not link, and the linker names the symbol; the same
# program calling something older links; and environ shows what setenv set.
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

# Data the C library keeps under several names at one address stays one: a
# program that copies environ also gives the C library its __environ, so what
# setenv changes is what the program reads (with a stub of its own for each
# name, it read the old array and crashed). Run where it runs, read where not.
cat >"$work/env.c" <<'EOF'
#include <stdlib.h>
#include <string.h>
extern char** environ;
int main(void) {
  setenv("LINK_FLOOR_SET", "1", 1);
  for (char** e = environ; *e; e++)
    if (strcmp(*e, "LINK_FLOOR_SET=1") == 0) return 0;
  return 1;
}
EOF
machine() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }
if ! "$compiler" "${flags[@]}" "$work/env.c" -o "$work/env" >"$work/out" 2>&1; then
  fail "a program reading environ did not link:"
  sed 's/^/    /' "$work/out" >&2
elif [ "$(machine "$work/env")" = "$(machine /bin/sh)" ]; then
  if "$work/env"; then pass; else fail "environ does not show what setenv set (status $?)"; fi
else
  exported=$(objdump -T "$work/env" | awk '$0 !~ /[*]UND[*]/ { print $NF }')
  if grep -qx environ <<<"$exported" && ! grep -qx __environ <<<"$exported"; then
    fail "the program copies environ but not the C library's __environ"
  else
    pass
  fi
fi
finish
