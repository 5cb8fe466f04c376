# Shared by the sandbox's stub tools. The sandbox writes the state folder's
# path into /etc/telvar-sandbox/env; every stub keeps its state there and
# appends its argument vector to calls.log, one line per call.
# shellcheck shell=bash

# shellcheck source=/dev/null
. /etc/telvar-sandbox/env
: "${SANDBOX_STATE:?the sandbox state folder is not set}"

RPM_DB="$SANDBOX_STATE/rpm/db"
RPM_KEYS="$SANDBOX_STATE/rpm/keys"
# The keyring the signature checks use: the system's, unless a stub was
# pointed at a keyring of its own (rpm --dbpath, gpg's GNUPGHOME).
KEYRING=$RPM_KEYS
TARGET_ROOT="$SANDBOX_STATE/root"
UNIT_DIRS=("$TARGET_ROOT/etc/systemd/system" "$TARGET_ROOT/usr/lib/systemd/system")
ACTIVE_DIR="$SANDBOX_STATE/systemd/active"
[ -d "$ACTIVE_DIR" ] && [ -d "$RPM_DB" ] || mkdir -p "$RPM_DB" "$RPM_KEYS" "$TARGET_ROOT" "$ACTIVE_DIR"

# record TOOL ARGS...: one line in calls.log, words separated by blanks and
# shell-quoted only where they need it.
record() {
  local line="" a
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=@%{}*+,-]+$ ]]; then line+=" $a"; else line+=" $(printf '%q' "$a")"; fi
  done
  (
    flock 9
    printf '%s\n' "${line# }" >>"$SANDBOX_STATE/calls.log"
  ) 9>>"$SANDBOX_STATE/calls.lock"
}

# with_lock CMD...: runs CMD holding the state lock, so concurrent package and
# service commands see each other's changes whole.
with_lock() {
  (
    flock 8
    "$@"
  ) 8>>"$SANDBOX_STATE/state.lock"
}

# take_fault FILE: prints 1 and counts down when FILE holds a number above
# zero (a fault that lasts that many calls); run it under with_lock.
take_fault() {
  local n
  n=$(cat "$1" 2>/dev/null) || return 0
  if [[ $n =~ ^[0-9]+$ ]] && [ "$n" -gt 0 ]; then
    echo $((n - 1)) >"$1"
    echo 1
  fi
}

# --- packages ---------------------------------------------------------------

# pkg_unpack FILE DIR: the members of a sample package into DIR; fails when
# FILE is not one.
pkg_unpack() {
  [ -f "$1" ] || return 1
  tar -xf "$1" -C "$2" HEADER payload.tar SIGNATURE 2>/dev/null
}

# hdr FILE KEY: the value of "KEY: value" in a HEADER file.
hdr() {
  sed -n "s/^$2: //p" "$1" | head -n1
}

# key_id PEM: the id a package's KeyID names (SHA-256 of the DER public key).
key_id() {
  openssl pkey -pubin -in "$1" -outform DER 2>/dev/null | sha256sum | cut -c1-16
}

# pkg_verify FILE: checks a sample package's signature against KEYRING.
# Sets PKG_KEYID; returns 0 good, 1 bad signature, 2 no such key in the
# keyring, 3 not a package.
pkg_verify() {
  local file=$1 dir key="" k
  PKG_KEYID=""
  dir=$(mktemp -d)
  if ! pkg_unpack "$file" "$dir"; then
    rm -rf "$dir"
    return 3
  fi
  PKG_KEYID=$(hdr "$dir/HEADER" KeyID)
  for k in "$KEYRING"/*.pem; do
    [ -f "$k" ] || continue
    if [ "$(key_id "$k")" = "$PKG_KEYID" ]; then key=$k; break; fi
  done
  local rc=2
  if [ -n "$key" ]; then
    base64 -d "$dir/SIGNATURE" >"$dir/sig" 2>/dev/null
    cat "$dir/HEADER" "$dir/payload.tar" >"$dir/signed"
    rc=1
    openssl dgst -sha256 -verify "$key" -signature "$dir/sig" "$dir/signed" >/dev/null 2>&1 && rc=0
  fi
  rm -rf "$dir"
  return $rc
}

# key_import PEM: adds a public key to KEYRING; fails when PEM is not one.
key_import() {
  openssl pkey -pubin -in "$1" -noout 2>/dev/null || return 1
  mkdir -p "$KEYRING"
  cp "$1" "$KEYRING/$(key_id "$1").pem"
}

# key_ids: the ids of the keys in KEYRING, one per line.
key_ids() {
  local k
  for k in "$KEYRING"/*.pem; do
    [ -f "$k" ] && key_id "$k"
  done
  return 0
}

# nvra HEADER: name-version-release.arch
nvra() {
  printf '%s-%s-%s.%s' "$(hdr "$1" Name)" "$(hdr "$1" Version)" "$(hdr "$1" Release)" "$(hdr "$1" Arch)"
}

# qformat FORMAT HEADER: expands %{NAME} %{VERSION} %{RELEASE} %{ARCH} and
# backslash escapes the way rpm's --queryformat does.
qformat() {
  local out
  out=$(printf '%s' "$1" | sed -e "s|%{NAME}|$(hdr "$2" Name)|g" -e "s|%{VERSION}|$(hdr "$2" Version)|g" \
    -e "s|%{RELEASE}|$(hdr "$2" Release)|g" -e "s|%{ARCH}|$(hdr "$2" Arch)|g" -e "s|%{SUMMARY}|$(hdr "$2" Summary)|g")
  printf '%b' "$out"
}

# vr_cmp A B: -1, 0 or 1 as version-release A sorts below, equal or above B.
vr_cmp() {
  if [ "$1" = "$2" ]; then echo 0; return; fi
  if [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n1)" = "$1" ]; then echo -1; else echo 1; fi
}

# installed_header NAME: the db's HEADER of an installed package, or nothing.
installed_header() {
  [ -f "$RPM_DB/$1/HEADER" ] && printf '%s' "$RPM_DB/$1/HEADER"
}

# db_install UNPACKED_DIR: puts the package's files under the target root and
# records it, replacing any installed version of the same name.
db_install() {
  local dir=$1 name
  name=$(hdr "$dir/HEADER" Name)
  db_remove "$name" || true
  mkdir -p "$RPM_DB/$name"
  tar -xf "$dir/payload.tar" -C "$TARGET_ROOT"
  tar -tf "$dir/payload.tar" >"$RPM_DB/$name/files"
  cp "$dir/HEADER" "$RPM_DB/$name/HEADER"
}

# db_remove NAME: deletes the package's files and its record.
db_remove() {
  local name=$1 f
  [ -d "$RPM_DB/$name" ] || return 1
  while IFS= read -r f; do
    [ -n "$f" ] && rm -f -- "$TARGET_ROOT/$f"
  done <"$RPM_DB/$name/files"
  rm -rf -- "${RPM_DB:?}/$name"
}

# resolve_name ARG: the installed package that ARG names, by name or by its
# name-version-release.arch; nothing when none.
resolve_name() {
  local d
  if [ -d "$RPM_DB/$1" ]; then printf '%s' "$1"; return; fi
  for d in "$RPM_DB"/*/; do
    [ -f "$d/HEADER" ] || continue
    if [ "$(nvra "$d/HEADER")" = "$1" ]; then basename "$d"; return; fi
  done
}

# The query format rpm uses when none is given.
DEFAULT_QF='%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n'

# --- units ------------------------------------------------------------------

# unit_name NAME: NAME with ".service" when it has no unit suffix.
unit_name() {
  case "$1" in
    *.service | *.timer | *.socket | *.target | *.path | *.mount) printf '%s' "$1" ;;
    *) printf '%s.service' "$1" ;;
  esac
}

# unit_file UNIT: the unit's file under the target root, or nothing.
unit_file() {
  local d
  for d in "${UNIT_DIRS[@]}"; do
    if [ -f "$d/$1" ]; then printf '%s' "$d/$1"; return; fi
  done
}

unit_active() { [ -f "$ACTIVE_DIR/$1" ]; }
