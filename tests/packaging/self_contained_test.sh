#!/usr/bin/env bash
# The line the self-contained build holds: every executable the packages
# install, and every other executable built to run on other systems, needs at
# run time only the C library family (and libgcc_s), asks the C library for
# no version above the floor and libgcc_s for none above GCC_4.2.0 (GCC_4.8.0
# on aarch64; both well within what version-7 systems have), asks nothing of
# the C++ runtime (it carries its own), and exports no function. Every executable is built
# for the architecture its package says, so a file of another one never
# ships. Reads the files themselves; prints what each needs, and fails naming
# every entry over the line.
#
#   self_contained_test.sh BUILD_DIR FLOOR [EXECUTABLE...] [--refused FILE]...
#
# A --refused FILE must fail the same checks, and the .deb relabelled for
# the other architecture must fail the architecture's: the gate's own proof
# that it sees what it is there to see.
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

allowed_needed='^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1|libgcc_s\.so\.1)$'

# The ELF machine (as readelf names it) of each architecture, by the
# packages' names for it.
declare -A machine_of=([amd64]="Advanced Micro Devices X86-64" [x86_64]="Advanced Micro Devices X86-64"
  [arm64]=AArch64 [aarch64]=AArch64)
elf_machine() { readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'; }

# libgcc_s: GCC_4.2.0 on x86-64; aarch64 came with GCC 4.8 (version-7
# systems have 4.8.5), whose libgcc_s holds every version up to GCC_4.8.0,
# among them the 128-bit long double routines (GCC_4.5.0) that aarch64 takes
# from it.
declare -A gcc_floor_of=(["Advanced Micro Devices X86-64"]=4.2.0 [AArch64]=4.8.0)

# wrong_machine ARCH FILE...: one line for each file not built for ARCH.
wrong_machine() {
  local arch=$1 f m
  shift
  for f in "$@"; do
    m=$(elf_machine "$f")
    if [ -z "${machine_of[$arch]:-}" ] || [ "$m" != "${machine_of[$arch]}" ]; then
      echo "$f: ${m:-no ELF machine}, in a package for $arch"
    fi
  done
}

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
  local file=$1 versions=$2 lib gcc_floor
  gcc_floor=$(elf_machine "$file")
  gcc_floor=${gcc_floor_of[${gcc_floor:-none}]:-0}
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
    # All but a few on aarch64, whose oldest version is the floor.
    symbols=$(awk -v v="$highest" '$1 == v { n++; if (n <= 12) s = s (n > 1 ? " " : "") $2 }
      END { print s (n > 12 ? " ... (" n " symbols)" : "") }' <<<"$versions")
    echo "  highest $highest: $symbols"
  done
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
make_packages "$build" "$out"
mkdir -p "$out/deb-root"
dpkg-deb -x "$out"/*.deb "$out/deb-root"
deb_arch=$(dpkg-deb -f "$out"/*.deb Architecture)
rpm_arch=$(rpm -qp --qf '%{ARCH}' "$out"/*.rpm 2>/dev/null)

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

# The .rpm's executables are the .deb's: both packages' architectures hold
# every one of them, and the build's other executables.
echo "architecture: .deb $deb_arch, .rpm $rpm_arch"
for arch in "$deb_arch" "$rpm_arch"; do
  found=$(wrong_machine "$arch" "${files[@]}" ${extra[@]+"${extra[@]}"})
  if [ -z "$found" ]; then pass; else
    fail "files of another architecture than the packages' ($arch):"
    sed 's/^/    /' <<<"$found" >&2
  fi
done
# The proof: the same .deb saying the other architecture is refused.
other=$([ "$deb_arch" = arm64 ] && echo amd64 || echo arm64)
dpkg-deb -R "$out"/*.deb "$out/relabelled"
sed -i "s/^Architecture: .*/Architecture: $other/" "$out/relabelled/DEBIAN/control"
dpkg-deb -Znone -b "$out/relabelled" "$out/relabelled.deb" >/dev/null
mkdir -p "$out/relabelled-root"
dpkg-deb -x "$out/relabelled.deb" "$out/relabelled-root"
relabelled=()
for f in "${files[@]}"; do relabelled+=("$out/relabelled-root${f#"$out/deb-root"}"); done
found=$(wrong_machine "$(dpkg-deb -f "$out/relabelled.deb" Architecture)" "${relabelled[@]}")
if [ -n "$found" ]; then
  pass
  echo "refused as it should be: the .deb relabelled $other ($(wc -l <<<"$found") files, first: $(head -n1 <<<"$found"))"
else
  fail "the gate lets a .deb for $other holding $deb_arch executables through"
fi

files+=(${extra[@]+"${extra[@]}"})

for f in "${files[@]}"; do
  versions=$(symbol_versions "$f")
  summary "$f" "$versions"
  found=$(offences "$f" "$versions")
  if [ -z "$found" ]; then
    pass
  else
    fail "$f needs more than the C library family at GLIBC_$floor and GCC_$(m=$(elf_machine "$f"); echo "${gcc_floor_of[${m:-none}]:-?}"):"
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
