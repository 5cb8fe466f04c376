#!/usr/bin/env bash
# The .deb and .rpm as scripts/package.sh makes them from the build tree (in
# PACKAGES_DIR, the suite's "packages" test): file names and
# versions, every entry with its mode and owner, the configuration file kept
# across upgrades, the install scripts, the stripped executable, the sudo
# policy, and a clear refusal to package without visudo.
#
#   package_contents_test.sh BUILD_DIR PACKAGES_DIR VERSION USER
set -euo pipefail
build=$1 packages=$2 version=$3 user=$4
here=$(dirname "$0")
. "$here/lib.sh"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
deb="$packages/telvar_${version}_amd64.deb"
rpm="$packages/telvar-${version}.x86_64.rpm"
[ -f "$deb" ] && [ -f "$rpm" ] || { ls "$packages" >&2; fail "package file names"; finish; }

# --- .deb ---
expect_same "deb control fields" \
  "telvar
${version}
amd64" "$(dpkg-deb -f "$deb" Package Version Architecture | sed 's/^[^:]*: //')"
# What the plugin needs of the system, nothing of the build machine's
# libraries: the executable carries them (tests/packaging/self_contained_test.sh).
floor=$(sed -n 's/^TELVAR_GLIBC_FLOOR:[A-Z]*=//p' "$build/CMakeCache.txt")
expect_same "deb depends" "libc6 (>= $floor), libgcc-s1 | libgcc1, sudo, passwd, systemd" \
  "$(dpkg-deb -f "$deb" Depends)"
expect_same "deb conffiles" "/etc/corvane/plugins/telvar/config.yml" "$(dpkg-deb -I "$deb" conffiles)"
# Folders are root's in the archive; the install script hands the plugin's
# own three to its user.
expect_same "deb entries" \
  "drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/corvane/
drwxr-xr-x root/root ./etc/corvane/plugins/
drwxr-xr-x root/root ./etc/corvane/plugins/telvar/
-rw-r--r-- root/root ./etc/corvane/plugins/telvar/config.yml
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/libexec/
drwxr-xr-x root/root ./usr/libexec/telvar/
-rwxr-xr-x root/root ./usr/libexec/telvar/telvar
-rwxr-xr-x root/root ./usr/libexec/telvar/telvar-install-agent
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/telvar/
-r--r----- root/root ./usr/share/telvar/sudoers
drwxr-xr-x root/root ./var/
drwxr-xr-x root/root ./var/lib/
drwxr-xr-x root/root ./var/lib/corvane/
drwxr-xr-x root/root ./var/lib/corvane/plugins/
drwxr-x--- root/root ./var/lib/corvane/plugins/telvar/
drwxr-x--- root/root ./var/lib/corvane/tmp/
drwxr-xr-x root/root ./var/log/
drwxr-xr-x root/root ./var/log/corvane/
drwxr-xr-x root/root ./var/log/corvane/plugins/
drwxr-x--- root/root ./var/log/corvane/plugins/telvar/" \
  "$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3)"
dpkg-deb -e "$deb" "$out/control"
expect_same "deb maintainer scripts" "-rwxr-xr-x postinst
-rwxr-xr-x postrm" "$(cd "$out/control" && stat -c '%A %n' -- *inst *rm 2>/dev/null)"

# --- .rpm ---
expect_same "rpm name and version" "telvar ${version} x86_64" \
  "$(rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}' "$rpm" 2>/dev/null)"
expect_same "rpm entries" \
  "drwxr-xr-x root root /etc/corvane
drwxr-xr-x root root /etc/corvane/plugins
drwxr-xr-x root root /etc/corvane/plugins/telvar
-rw-r--r-- root root /etc/corvane/plugins/telvar/config.yml
drwxr-xr-x root root /usr/libexec/telvar
-rwxr-xr-x root root /usr/libexec/telvar/telvar
-rwxr-xr-x root root /usr/libexec/telvar/telvar-install-agent
drwxr-xr-x root root /usr/share/telvar
-r--r----- root root /usr/share/telvar/sudoers
drwxr-xr-x root root /var/lib/corvane
drwxr-xr-x root root /var/lib/corvane/plugins
drwxr-x--- $user $user /var/lib/corvane/plugins/telvar
drwxr-x--- $user $user /var/lib/corvane/tmp
drwxr-xr-x root root /var/log/corvane
drwxr-xr-x root root /var/log/corvane/plugins
drwxr-x--- $user $user /var/log/corvane/plugins/telvar" \
  "$(rpm -qlpv "$rpm" 2>/dev/null | awk '{print $1, $3, $4, $NF}' | sort -k4)"
# sudo carries the policy; the user is made before the files are laid down.
expect_same "rpm requires (the shell for the install scripts)" "/bin/sh
/usr/sbin/groupadd
/usr/sbin/useradd
libc.so.6(GLIBC_$floor)(64bit)
libgcc_s.so.1()(64bit)
shadow-utils
sudo
systemd" "$(rpm -qp --requires "$rpm" 2>/dev/null | grep -v '^rpmlib(' | sort -u)"
expect_contains "rpm requires shadow-utils before its install script" "shadow-utils pre" \
  "$(rpm -qp --qf '[%{REQUIRENAME} %{REQUIREFLAGS:deptype}\n]' "$rpm" 2>/dev/null)"
expect_same "rpm configuration files (c: config, n: noreplace)" "cn /etc/corvane/plugins/telvar/config.yml" \
  "$(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" 2>/dev/null | grep '^c')"
expect_same "rpm scriptlets" "preinstall
postinstall
preuninstall" "$(rpm -qp --scripts "$rpm" 2>/dev/null | sed -n -E 's/^(preinstall|postinstall|preuninstall|postuninstall) scriptlet.*/\1/p')"

# --- the same executable and policy in both, as built ---
dpkg-deb -x "$deb" "$out/deb-root"
exe="$out/deb-root/usr/libexec/telvar/telvar"
expect_same "the rpm's executable is the deb's" "$(sha256sum <"$exe" | cut -d' ' -f1)" \
  "$(rpm -qp --dump "$rpm" 2>/dev/null | awk '$1 == "/usr/libexec/telvar/telvar" {print $4}')"
# Stripped of its symbol table, as the start-up guard expects of a release
# build; the build tree's own executable still has one.
expect_same "sections named .symtab in the packaged executable" "0" \
  "$(readelf -S -W "$exe" | grep -c ' \.symtab ' || true)"
expect_same "sections named .symtab in the built executable" "1" \
  "$(readelf -S -W "$build/plugins/telvar/cmd/telvar" | grep -c ' \.symtab ' || true)"
policy="$out/deb-root/usr/share/telvar/sudoers"
if visudo -c -f "$policy" >/dev/null; then pass; else fail "visudo rejects the packaged policy"; fi
expect_contains "policy is for the build's user" "$user ALL = (root) NOPASSWD:" "$(cat "$policy")"

# --- no visudo, no package ---
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  visudo=$(command -v visudo)
  if unshare --mount --propagation private bash -c \
    'mount --bind /dev/null "$1" && cpack --config "$2/CPackConfig.cmake" -G DEB -B "$3"' \
    _ "$visudo" "$build" "$out/novisudo" >"$out/novisudo.log" 2>&1; then
    fail "cpack made a package without visudo"
  else
    expect_contains "the refusal without visudo" "visudo not found: install the sudo package" "$(cat "$out/novisudo.log")"
  fi
  if ls "$out"/novisudo/*.deb >/dev/null 2>&1; then fail "a .deb was left without visudo"; else pass; fi
else
  echo "skipped the build without visudo: needs root and mount namespaces"
fi

finish
