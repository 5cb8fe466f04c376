#!/usr/bin/env bash
# The line the self-contained build holds: every executable the packages
# install, and every other executable built to run on other systems, needs at
# run time only the C library family (and libgcc_s), asks the C library for
# no version above the floor and libgcc_s for none above GCC_4.2.0 (both
# well within what version-7 systems have), asks nothing of the C++ runtime
# (it carries its own), and exports no function. Reads the files themselves;
# prints what each needs, and fails naming every entry over the line.
#
#   self_contained_test.sh BUILD_DIR FLOOR [EXECUTABLE...] [--refused FILE]...
#
# A --refused FILE must fail the same checks: the gate's own proof that it
# sees what it is there to see.
set -euo pipefail
build=$1 floor=$2
shift 2
here=$(dirname "$0")
. "$here/lib.sh"

extra=() refused=()
while [ $# -gt 0 ]; do
  case "$1" in
    --refused) refused+=("$2"); shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done

allowed_needed='^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux-x86-64\.so\.2|libgcc_s\.so\.1)$'

gcc_floor=4.2.0

# above PREFIX FLOOR VERSIONS...: those of the PREFIX_ versions given that are
# above FLOOR.
above() {
  local prefix=$1 limit=$2 v
  shift 2
  for v in "$@"; do
    if [ "${v#"${prefix}"_}" != "$limit" ] &&
      [ "$(printf '%s\n' "$limit" "${v#"${prefix}"_}" | sort -V | tail -n1)" = "${v#"${prefix}"_}" ]; then
      echo "$v"
    fi
  done
}

# offences FILE VERSIONS: one line per entry over the line; nothing when it
# holds. VERSIONS is what symbol_versions says of FILE.
offences() {
  local file=$1 versions=$2 lib
  while read -r lib; do
    [[ $lib =~ $allowed_needed ]] || echo "NEEDED $lib"
  done < <(readelf -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  local over
  # shellcheck disable=SC2046
  over=$({
    above GLIBC "$floor" $(awk '$1 ~ /^GLIBC_2\./ { print $1 }' <<<"$versions" | sort -u)
    above GCC "$gcc_floor" $(awk '$1 ~ /^GCC_[0-9]/ { print $1 }' <<<"$versions" | sort -u)
  } | paste -sd' ')
  awk -v over=" $over " '$1 ~ /^(GLIBCXX|CXXABI)_/ || index(over, " " $1 " ") > 0' <<<"$versions"
  # A function in the executable's dynamic symbol table would stand in for
  # the C library's own of that name everywhere, the library's own calls
  # included; an executable has none to offer.
  objdump -T "$file" | awk '$0 !~ /\*UND\*/ && $0 ~ / DF / { print "EXPORTS " $NF }'
}

# symbol_versions FILE: "VERSION SYMBOL" for every versioned symbol the file
# takes from a shared library.
symbol_versions() {
  objdump -T "$1" | awk '$0 ~ /\*UND\*/ && $(NF-1) ~ /^\(.*\)$/ { v = $(NF-1); gsub(/[()]/, "", v); print v, $NF }' |
    sort -u
}

# summary FILE VERSIONS: what the file needs, and the highest version it asks
# of each versioned library.
summary() {
  local file=$1 versions=$2
  echo "$file"
  echo "  NEEDED: $(readelf -d -W "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')"
  local prefix highest symbols
  for prefix in GLIBC GCC; do
    highest=$(awk -v p="$prefix" 'index($1, p "_") == 1 { print $1 }' <<<"$versions" | sort -V | tail -n1)
    [ -n "$highest" ] || continue
    symbols=$(awk -v v="$highest" '$1 == v { print $2 }' <<<"$versions" | paste -sd' ')
    echo "  highest $highest: $symbols"
  done
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
make_packages "$build" "$out"
mkdir -p "$out/deb-root"
dpkg-deb -x "$out"/*.deb "$out/deb-root"

# Every ELF file of the .deb, and the extra executables; the .rpm holds the
# same executable files, byte for byte.
files=()
while IFS= read -r f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then files+=("$f"); fi
done < <(find "$out/deb-root" -type f | sort)
[ "${#files[@]}" -gt 0 ] || fail "the .deb holds no executable"
expect_same "executable files of the .rpm (path, sha256) are the .deb's" \
  "$(cd "$out/deb-root" && find . -type f -perm -u+x -printf '/%P\n' | sort | while read -r f; do
    echo "$f $(sha256sum <".$f" | cut -d' ' -f1)"
  done)" \
  "$(rpm -qp --dump "$out"/*.rpm 2>/dev/null | awk '$5 ~ /^0?100/ && substr($5, length($5) - 2, 1) ~ /[1357]/ { print $1, $4 }' | sort)"
files+=("${extra[@]}")

for f in "${files[@]}"; do
  versions=$(symbol_versions "$f")
  summary "$f" "$versions"
  found=$(offences "$f" "$versions")
  if [ -z "$found" ]; then
    pass
  else
    fail "$f needs more than the C library family at GLIBC_$floor and GCC_$gcc_floor:"
    sed 's/^/    /' <<<"$found" >&2
  fi
done

for f in "${refused[@]}"; do
  found=$(offences "$f" "$(symbol_versions "$f")")
  if [ -n "$found" ]; then
    pass
    echo "refused as it should be: $f ($(wc -l <<<"$found") entries, first: $(head -n1 <<<"$found"))"
  else
    fail "the gate lets $f through"
  fi
done

finish
