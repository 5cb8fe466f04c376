# Shared by the package tests: checks that count, and the packages made from
# the build tree by CPack into a folder of the test's own.
# shellcheck shell=bash

failures=0
checks=0

pass() { checks=$((checks + 1)); }
fail() {
  checks=$((checks + 1))
  failures=$((failures + 1))
  echo "FAIL: $*" >&2
}
# expect_same WHAT EXPECTED ACTUAL: a unified diff when they differ.
expect_same() {
  if [ "$2" = "$3" ]; then pass; else fail "$1"; diff -u <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true; fi
}
expect_contains() {
  if grep -qF -- "$2" <<<"$3"; then pass; else fail "$1: no '$2' in:"; printf '%s\n' "$3" | head -n 20 >&2; fi
}
finish() {
  echo "$((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ]
}

# make_packages BUILD_DIR OUT_DIR [cpack -D settings...]: the .deb and .rpm
# of the build tree in OUT_DIR.
make_packages() {
  local build=$1 out=$2
  shift 2
  local defs=() d
  for d in "$@"; do defs+=(-D "$d"); done
  mkdir -p "$out"
  if ! cpack --config "$build/CPackConfig.cmake" -G "DEB;RPM" -B "$out" "${defs[@]}" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log" >&2
    return 1
  fi
}
