#!/usr/bin/env bash
# Installs, upgrades, removes and purges the .deb (and installs, upgrades and
# erases the .rpm) on a throwaway copy of this machine: a private mount
# namespace whose /etc, /usr, /var, /root and /run/sudo are copy-on-write
# layers over the real ones, so real dpkg, rpm, useradd, visudo and sudo
# work on it and nothing outside changes. Then asks sudo (sudo -l -U, which
# runs nothing) about every command line the plugin really runs through sudo
# (recorded on the sandbox) and about near misses of each.
#
#   package_install_test.sh BUILD_DIR VERSION USER
# Exits 77 (skipped) without root or mount namespaces.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

if [ "${1:-}" != --inside ]; then
  build=$(cd "$1" && pwd) version=$2 user=$3
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "skipped: needs root and mount namespaces"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  next="${version%-*}-$((${version##*-} + 1))"
  make_packages "$build" "$work/v1"
  make_packages "$build" "$work/v2" "CPACK_DEBIAN_PACKAGE_RELEASE=${next##*-}" "CPACK_RPM_PACKAGE_RELEASE=${next##*-}"
  "$here/record_privileged_calls.sh" "$build" "$work/calls"
  unshare --mount --propagation private "$BASH" "$0" --inside "$work" "$version" "$next" "$user"
  exit
fi

work=$2 version=$3 next=$4 user=$5
for d in etc usr var root; do
  mkdir -p "$work/layers/$d/upper" "$work/layers/$d/work"
  mount -t overlay "telvar-test-$d" -o "lowerdir=/$d,upperdir=$work/layers/$d/upper,workdir=$work/layers/$d/work" "/$d"
done
mkdir -p /run/sudo && mount -t tmpfs telvar-test-sudo /run/sudo

deb1="$work/v1/telvar_${version}_amd64.deb" deb2="$work/v2/telvar_${next}_amd64.deb"
rpm1="$work/v1/telvar-${version}.x86_64.rpm" rpm2="$work/v2/telvar-${next}.x86_64.rpm"
config=/etc/corvane/plugins/telvar/config.yml
exe=/usr/libexec/telvar/telvar
dirs=(/var/lib/corvane/plugins/telvar /var/lib/corvane/tmp /var/log/corvane/plugins/telvar)
transcript="$work/transcript"

# step TITLE COMMAND...: runs COMMAND, keeping its output for the transcript.
step() {
  local title=$1 rc=0
  shift
  printf '$ %s\n' "$*" >>"$transcript"
  "$@" >"$work/step.out" 2>&1 || rc=$?
  sed 's/^/  /' "$work/step.out" >>"$transcript"
  if [ $rc -eq 0 ]; then pass; else fail "$title: exit status $rc"; cat "$work/step.out" >&2; fi
}
owners() { for d in "${dirs[@]}"; do stat -c '%U:%G %a %n' "$d"; done; }
has_user() { getent passwd "$user" >/dev/null; }

user_existed=0
has_user && user_existed=1

# A drop-in that does not parse stops sudo for everyone: the install moves it
# aside, says so, and leaves a working sudo.
printf 'this is not sudoers syntax ((\n' >/etc/sudoers.d/telvar
chmod 0440 /etc/sudoers.d/telvar
step "install over a broken drop-in" dpkg -i "$deb1"
expect_contains "install names the broken drop-in" "/etc/sudoers.d/telvar does not parse" "$(cat "$work/step.out")"
expect_same "the broken drop-in, moved aside" "this is not sudoers syntax ((" "$(cat /etc/sudoers.d/telvar.broken)"
if sudo -n true; then pass; else fail "sudo no longer works after the install"; fi
expect_same "drop-in in place" "root:root 440" "$(stat -c '%U:%G %a' /etc/sudoers.d/telvar)"
if visudo -c -q; then pass; else fail "visudo -c rejects the installed configuration"; fi
if has_user; then pass; else fail "no user $user after install"; fi
if [ $user_existed -eq 0 ]; then
  entry=$(getent passwd "$user")
  IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
  if [ "$uid" -lt 1000 ] && [ "$(getent group "$gid" | cut -d: -f1)" = "$user" ]; then pass; else fail "not a system user with its own group: $entry"; fi
  expect_same "home and shell" "/var/lib/corvane /usr/sbin/nologin" "$home $shell"
fi
expect_same "folders after install" "$user:$user 750 /var/lib/corvane/plugins/telvar
$user:$user 750 /var/lib/corvane/tmp
$user:$user 750 /var/log/corvane/plugins/telvar" "$(owners)"

# --- the sudo table ---
# Programs that this machine lacks get a stand-in, since sudo -l wants the
# command to exist; the policy alone decides.
for p in /usr/bin/dnf /usr/bin/yum /usr/bin/dpkg-sig; do
  [ -e "$p" ] || install -m 0755 /dev/null "$p"
done
table="$work/sudo-table"
: >"$table"
# ask WANT WORDS...: WANT is allowed or refused.
ask() {
  local want=$1 got=refused
  shift
  sudo -l -U "$user" "$@" >/dev/null 2>&1 && got=allowed
  printf '%-8s %s\n' "$got" "$*" >>"$table"
  if [ "$got" = "$want" ]; then pass; else fail "sudo says $got, want $want: $*"; fi
}
recorded=0
while IFS= read -r line; do
  case "$line" in *\\* | *\'* | *\"*) fail "recorded line needs unquoting: $line"; continue ;; esac
  read -ra words <<<"$line"
  words=("${words[@]:1}") # sudo
  [ "${words[0]}" = -n ] && words=("${words[@]:1}")
  recorded=$((recorded + 1))
  ask allowed "${words[@]}"
  # Near misses of each line: one more argument, and another verb or unit.
  case "${words[0]}" in
    */kill) ask refused "${words[@]}" 1 ;;
    */systemctl) ask refused "${words[@]}" ssh.service ;;
    *) ask refused "${words[@]}" /etc/shadow ;;
  esac
  n=${#words[@]}
  case "${words[0]}:${words[1]}" in
    */systemctl:*)
      ask refused "${words[@]:0:n-1}" ssh.service
      ask refused "${words[0]}" edit "${words[n - 1]}"
      ;;
    */kill:*) ask refused "${words[0]}" -9 "${words[@]:2}" ;;
    *) # package managers and key tools: the same arguments with another verb
      other=()
      for w in "${words[@]}"; do
        case "$w" in install | downgrade | update | -e | --import | --verify) w=remove ;; esac
        other+=("$w")
      done
      ask refused "${other[@]}"
      ;;
  esac
done <"$work/calls"
if [ $recorded -ge 10 ]; then pass; else fail "only $recorded recorded command lines"; fi
# The stop ladder signals a timed stop's process group through sudo when the
# plugin may not (the group's leader is sudo itself, a root process); run as
# root, the sandbox never gets there, so this line is not in the recording.
ask allowed /usr/bin/kill -15 -4194301
# Fixed hazards: shells, signalling everything, other packages.
ask refused /bin/sh
ask refused /bin/bash -c id
ask refused /usr/bin/env bash
ask refused /usr/bin/kill -15 -1
ask refused /usr/bin/kill -15 1
ask refused /usr/bin/rpm -e bash
ask refused /usr/bin/rpm -e telvar-agent-1.0.0-1.x86_64 bash
ask refused /usr/bin/rpm -e telvar-agent-1.0.0-1.x86_64 --eval=%{lua:os.execute\(\"id\"\)}
ask refused /usr/bin/apt install -y bash
ask refused /usr/bin/dnf --disablerepo=* install -y /tmp/other.rpm
ask refused /bin/systemctl start telvar-agent.service ssh.service

# --- upgrade keeps the operator's configuration ---
printf '# changed by the operator\ndownloadJitter: 30s\n' >>"$config"
edited=$(cat "$config")
step "upgrade" dpkg -i "$deb2"
expect_same "configuration after upgrade" "$edited" "$(cat "$config")"
expect_same "version after upgrade" "$next" "$(dpkg-query -W -f '${Version}' telvar)"
if visudo -c -q -f /etc/sudoers.d/telvar; then pass; else fail "drop-in after upgrade"; fi
step "reinstall of the same version" dpkg -i "$deb2"

# --- remove keeps configuration, state and user; purge keeps only the user ---
echo 1.0.0 >/var/lib/corvane/plugins/telvar/agent-version # as the plugin records it
step "remove" dpkg -r telvar
[ ! -e "$exe" ] && [ ! -e /etc/sudoers.d/telvar ] && pass || fail "executable or drop-in left after remove"
expect_same "configuration after remove" "$edited" "$(cat "$config")"
[ -f /var/lib/corvane/plugins/telvar/agent-version ] && pass || fail "state gone after remove"
step "purge" dpkg -P telvar
expect_contains "purge says the user stays" "kept the system user $user" "$(cat "$work/step.out")"
for f in "$config" /var/lib/corvane/plugins/telvar /var/log/corvane/plugins/telvar /etc/sudoers.d/telvar.broken; do
  [ ! -e "$f" ] && pass || fail "$f left after purge"
done
if has_user; then pass; else fail "purge removed the user"; fi

# --- the .rpm on the same machine, with a fresh user ---
[ $user_existed -eq 1 ] || userdel "$user"
rm -f /etc/sudoers.d/telvar
step "rpm install" rpm -i --force-debian --nodeps "$rpm1"
if has_user; then pass; else fail "no user $user after rpm install"; fi
expect_same "folders after rpm install" "$user:$user 750 /var/lib/corvane/plugins/telvar
$user:$user 750 /var/lib/corvane/tmp
$user:$user 750 /var/log/corvane/plugins/telvar" "$(owners)"
if visudo -c -q -f /etc/sudoers.d/telvar; then pass; else fail "drop-in after rpm install"; fi
printf '# changed by the operator\n' >>"$config"
edited=$(cat "$config")
step "rpm upgrade" rpm -U --force-debian --nodeps "$rpm2"
expect_same "configuration after rpm upgrade" "$edited" "$(cat "$config")"
[ -e /etc/sudoers.d/telvar ] && pass || fail "drop-in gone after rpm upgrade"
step "rpm erase" rpm -e --force-debian telvar
[ ! -e "$exe" ] && [ ! -e /etc/sudoers.d/telvar ] && pass || fail "executable or drop-in left after rpm erase"
if has_user; then pass; else fail "rpm erase removed the user"; fi

echo "== transcript"
cat "$transcript"
echo "== sudo -l -U $user"
cat "$table"
finish
