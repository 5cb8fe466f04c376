#!/usr/bin/env bash
# Installs, upgrades, removes and purges the .deb (and installs, upgrades and
# erases the .rpm) on a throwaway copy of this machine, after the installs
# that the install scripts must refuse: a private mount
# namespace whose /etc, /usr, /var, /root and /run/sudo are copy-on-write
# layers over the real ones, so real dpkg, rpm, useradd, visudo and sudo
# work on it and nothing outside changes. Then asks sudo (sudo -l -U, which
# runs nothing) about every command line the plugin really runs through sudo
# (recorded on the sandbox) and about near misses of each.
#
#   package_install_test.sh BUILD_DIR PACKAGES_DIR VERSION USER
# PACKAGES_DIR holds the packages scripts/package.sh made from BUILD_DIR; the
# next release is made the same way. Exits 77 (skipped) without root or
# mount namespaces.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

if [ "${1:-}" != --inside ]; then
  build=$(cd "$1" && pwd) packages=$(cd "$2" && pwd) version=$3 user=$4
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "skipped: needs root and mount namespaces"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  next="${version%-*}-$((${version##*-} + 1))"
  mkdir -p "$work/v1"
  cp "$packages/telvar_${version}_amd64.deb" "$packages/telvar-${version}.x86_64.rpm" "$work/v1/"
  if ! TELVAR_ARCH=amd64 CPACK_ARGS="-D CPACK_DEBIAN_PACKAGE_RELEASE=${next##*-} -D CPACK_RPM_PACKAGE_RELEASE=${next##*-}" \
    "$here/../../scripts/package.sh" "$build" "$work/v2" >"$work/package.log" 2>&1; then
    cat "$work/package.log" >&2
    exit 1
  fi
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

# --- installs the scripts refuse ---
# Each says why, fails, and leaves /etc/sudoers.d as it was (no policy of
# ours unless one was there before) and sudo working; the half-installed
# package is purged afterwards.
# refused TITLE TEXT [DROP_IN_BEFORE] [COMMAND...]: COMMAND (default dpkg -i
# of the .deb) must fail saying TEXT.
refused() {
  local title=$1 text=$2 before=${3:-} rc=0
  shift 3 || shift $#
  [ $# -gt 0 ] || set -- dpkg -i "$deb1"
  printf '$ %s   (%s: refused)\n' "$*" "$title" >>"$transcript"
  "$@" >"$work/step.out" 2>&1 || rc=$?
  sed 's/^/  /' "$work/step.out" >>"$transcript"
  if [ $rc -ne 0 ]; then pass; else fail "$title: the install succeeded"; fi
  expect_contains "$title: says why" "$text" "$(cat "$work/step.out")"
  expect_same "$title: the drop-in afterwards" "$before" "$(cat /etc/sudoers.d/telvar 2>/dev/null)"
  if sudo -n true; then pass; else fail "$title: sudo no longer works"; fi
  dpkg -P telvar >/dev/null 2>&1 || true
  rm -f /etc/sudoers.d/telvar
}
if [ $user_existed -eq 0 ]; then
  # A person's account of that name: no sudo rights for it, from either package.
  useradd -u 1500 -s /bin/bash "$user"
  refused "existing human account" "the account $user exists and is not a system account without a login shell"
  refused "existing human account, rpm" "the account $user exists" "" rpm -i --force-debian --nodeps "$rpm1"
  if rpm -q telvar >/dev/null 2>&1; then fail "the rpm was installed for a human account"; else pass; fi
  userdel "$user"
  # A group of that name that others belong to would share the plugin's folders.
  groupadd "$user"
  useradd -r -M -s /usr/sbin/nologin -G "$user" telvar-mate
  refused "existing group with members" "the group $user exists and has members (telvar-mate)"
  if has_user; then fail "the plugin's user was created in a shared group"; else pass; fi
  userdel telvar-mate
  groupdel "$user"
else
  echo "skipped the account and group refusals: the user $user exists on this machine"
fi
# Another drop-in that defines an alias of the same name: the policy would
# break the whole configuration, so it goes again.
printf 'Cmnd_Alias TELVAR_UNITS = /bin/true\n' >/etc/sudoers.d/other-tool
chmod 0440 /etc/sudoers.d/other-tool
refused "duplicate alias in another drop-in" "the sudo configuration no longer parses"
expect_contains "the roll-back names the alias" "TELVAR_UNITS" "$(cat "$work/step.out")"
if visudo -c -q; then pass; else fail "the configuration does not parse after the roll-back"; fi
rm -f /etc/sudoers.d/other-tool
# No visudo: said as such, and the drop-in in place is neither replaced nor
# moved aside as if it did not parse.
sed "s/@TELVAR_PACKAGE_USER@/$user/g" "$here/../../packaging/sudoers.in" >/etc/sudoers.d/telvar
chmod 0440 /etc/sudoers.d/telvar
kept=$(cat /etc/sudoers.d/telvar)
visudo=$(command -v visudo)
mount --bind /dev/null "$visudo"
refused "no visudo" "visudo is missing (package sudo)" "$kept"
umount "$visudo"
# A link in place of one of the plugin's folders: its target keeps its owner.
mkdir -p /var/lib/corvane/plugins "$work/elsewhere"
ln -s "$work/elsewhere" /var/lib/corvane/plugins/telvar
refused "symlinked folder" "/var/lib/corvane/plugins/telvar is a symbolic link"
expect_same "owner of the link's target" "root:root" "$(stat -c %U:%G "$work/elsewhere")"
rm -f /var/lib/corvane/plugins/telvar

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
# Root opens the downloaded package only to check its signature: installs
# and downgrades go through the helper, which reads it on standard input.
if grep -v -e ' --verify ' "$work/calls" | grep -q 'temp-telvar\.'; then
  fail "a package path in a privileged command: $(grep -v -e ' --verify ' "$work/calls" | grep 'temp-telvar\.')"
else
  pass
fi
while IFS= read -r line; do
  case "$line" in *\\* | *\'* | *\"*) fail "recorded line needs unquoting: $line"; continue ;; esac
  read -ra words <<<"$line"
  words=("${words[@]:1}") # sudo
  [ "${words[0]}" = -n ] && words=("${words[@]:1}")
  recorded=$((recorded + 1))
  ask allowed "${words[@]}"
  # Near misses of each line: one more argument, and another verb or unit.
  case "${words[0]}" in
    */systemctl) ask refused "${words[@]}" ssh.service ;;
    *) ask refused "${words[@]}" /etc/shadow ;;
  esac
  n=${#words[@]}
  case "${words[0]}:${words[1]}" in
    */systemctl:*)
      ask refused "${words[@]:0:n-1}" ssh.service
      ask refused "${words[0]}" edit "${words[n - 1]}"
      ;;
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
# Fixed hazards: shells, signals to any process, other packages, a package
# path the plugin's user can write (the lines the policy used to allow), and
# arguments merged into one or hidden behind a tab.
ask refused /bin/sh
ask refused /bin/bash -c id
ask refused /usr/bin/env bash
ask refused /usr/bin/kill -15 -4194301
ask refused /usr/bin/kill -15 4194301
ask refused /usr/bin/kill '-15 2'
ask refused /usr/bin/kill -15 1
ask refused /bin/systemctl kill -s SIGKILL --kill-who=all telvar-agent.service
ask refused /bin/systemctl kill -s SIGTERM --kill-who=all ssh.service
ask refused /usr/bin/rpm -e bash
ask refused /usr/bin/rpm -e telvar-agent-1.0.0-1.x86_64 bash
ask refused /usr/bin/rpm -e telvar-agent-1.0.0-1.x86_64 --eval=%{lua:os.execute\(\"id\"\)}
ask refused /bin/rpm -e $'telvar-agent-1\t--noscripts'
ask refused /bin/rpm -e 'telvar-agent-1 --noscripts'
ask refused /usr/bin/apt install -y bash
ask refused /usr/bin/dnf --disablerepo=* install -y /tmp/other.rpm
ask refused /usr/bin/dnf --disablerepo=* install -y /var/lib/corvane/plugins/telvar/temp-telvar.rpm
ask refused /usr/bin/yum --disablerepo=* downgrade -y /var/lib/corvane/plugins/telvar/temp-telvar.rpm
ask refused /usr/bin/apt --allow-downgrades install -o Dpkg::Options::=--force-confold -y \
  /var/lib/corvane/plugins/telvar/temp-telvar.deb
ask refused /usr/libexec/telvar/telvar-install-agent dnf install /var/lib/corvane/plugins/telvar/temp-telvar.rpm
ask refused /usr/libexec/telvar/telvar-install-agent apt downgrade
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
