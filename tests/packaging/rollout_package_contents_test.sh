#!/usr/bin/env bash
# telvar-rollout's .deb, .rpm and .tar.gz as scripts/package.sh makes them
# (in PACKAGES_DIR, the suite's "packages" test): file names and versions,
# every entry with its mode and owner, what they ask of the system, nothing
# that runs at install time, one stripped executable in all three, the
# README section beside it, and the packaged executable at work on DOC.
#
#   rollout_package_contents_test.sh BUILD_DIR PACKAGES_DIR VERSION DOC
set -euo pipefail
build=$1 packages=$2 version=$3 doc=$4
here=$(dirname "$0")
. "$here/lib.sh"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
arch=$(uname -m)
deb="$packages/telvar-rollout_${version}_amd64.deb"
rpm="$packages/telvar-rollout-${version}.${arch}.rpm"
archive_dir="telvar-rollout-${version}-linux-${arch}"
tgz="$packages/${archive_dir}.tar.gz"
[ -f "$deb" ] && [ -f "$rpm" ] && [ -f "$tgz" ] || { ls "$packages" >&2; fail "package file names"; finish; }
floor=$(sed -n 's/^TELVAR_GLIBC_FLOOR:[A-Z]*=//p' "$build/CMakeCache.txt")

# --- .deb: the executable on the path, its README, and no install scripts ---
expect_same "deb control fields" \
  "telvar-rollout
${version}
amd64
devel
libc6 (>= $floor), libgcc-s1 | libgcc1" \
  "$(dpkg-deb -f "$deb" Package Version Architecture Section Depends | sed 's/^[^:]*: //')"
expect_same "deb entries" \
  "drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/telvar-rollout
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/telvar-rollout/
-rw-r--r-- root/root ./usr/share/doc/telvar-rollout/README.md" \
  "$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3)"
dpkg-deb -e "$deb" "$out/control"
expect_same "deb control files (no maintainer scripts)" "control
md5sums" "$(ls "$out/control")"

# --- .rpm: the same, by the rpm family's names ---
expect_same "rpm name and version" "telvar-rollout ${version} ${arch}" \
  "$(rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}' "$rpm" 2>/dev/null)"
expect_same "rpm entries" \
  "-rwxr-xr-x root root /usr/bin/telvar-rollout
drwxr-xr-x root root /usr/share/doc/telvar-rollout
-rw-r--r-- root root /usr/share/doc/telvar-rollout/README.md" \
  "$(rpm -qlpv "$rpm" 2>/dev/null | awk '{print $1, $3, $4, $NF}' | sort -k4)"
expect_same "rpm requires" "libc.so.6(GLIBC_$floor)(64bit)
libgcc_s.so.1()(64bit)" "$(rpm -qp --requires "$rpm" 2>/dev/null | grep -v '^rpmlib(' | sort -u)"
expect_same "rpm scriptlets" "" "$(rpm -qp --scripts "$rpm" 2>/dev/null)"

# --- .tar.gz: one folder with the executable and the README ---
expect_same "archive entries" \
  "-rw-r--r-- root/root ${archive_dir}/README.md
-rwxr-xr-x root/root ${archive_dir}/telvar-rollout" \
  "$(tar -tvzf "$tgz" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)"

# --- one executable, stripped, and one README, in all three ---
dpkg-deb -x "$deb" "$out/deb-root"
mkdir -p "$out/archive" && tar -xzf "$tgz" -C "$out/archive"
exe="$out/archive/$archive_dir/telvar-rollout"
sum=$(sha256sum <"$exe" | cut -d' ' -f1)
expect_same "the deb's executable is the archive's" "$sum" \
  "$(sha256sum <"$out/deb-root/usr/bin/telvar-rollout" | cut -d' ' -f1)"
expect_same "the rpm's executable is the archive's" "$sum" \
  "$(rpm -qp --dump "$rpm" 2>/dev/null | awk '$1 == "/usr/bin/telvar-rollout" {print $4}')"
expect_same "sections named .symtab in the packaged executable" "0" \
  "$(readelf -S -W "$exe" | grep -c ' \.symtab ' || true)"
readme="$out/archive/$archive_dir/README.md"
if cmp -s "$readme" "$out/deb-root/usr/share/doc/telvar-rollout/README.md"; then pass; else fail "the deb's README differs"; fi
expect_same "the README is the tool's section" "## Before publishing a rollout document: \`telvar-rollout\`" \
  "$(head -n1 "$readme")"
expect_contains "the README shows the pipeline" "--format sarif" "$(cat "$readme")"
expect_same "the README stops before the next section" "0" "$(tail -n +2 "$readme" | grep -c '^## ' || true)"

# --- the packaged executable at work ---
expect_same "version" "telvar-rollout $version" "$("$exe" --version)"
rc=0
"$exe" check --format json "$doc" >"$out/check.json" 2>"$out/check.err" || rc=$?
expect_same "check's exit status on a document with findings" "1" "$rc"
expect_same "check's findings as JSON (rule@line:column)" \
  "$("$build/tools/rollout/telvar-rollout" check --format json "$doc" | jq -r '.findings[] | "\(.rule)@\(.line):\(.column)"')" \
  "$(jq -r '.findings[] | "\(.rule)@\(.line):\(.column)"' "$out/check.json")"
expect_same "check's standard error" "" "$(cat "$out/check.err")"

finish
