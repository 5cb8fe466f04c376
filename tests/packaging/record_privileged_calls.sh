#!/usr/bin/env bash
# Records every command line the real plugin runs through sudo, by running it
# on the sandbox (tools/sandbox) against the local cloud through the paths
# that reach a privileged command:
#   vexlin8  install and upgrade with dnf through the install helper (the
#            agent's units queried, stopped and started all along), then a
#            stop that fails: SIGTERM to the control group's processes from
#            systemd, and systemctl kill; then, one pass at a time, the
#            downgrade by dnf install,
#            dnf's downgrade command after its "Nothing to do", and in a FIPS
#            realm the removal of the non-FIPS agent (rpm -e);
#   centos7  key import (centos7 key) and install with yum;
#   centos8  key import (centos8 key) and install with dnf;
#   debian12 key import with gpg, apt update, the install of dpkg-sig, the
#            signature check with dpkg-sig and the install with apt.
# Writes the sudo lines of the stubs' calls.log, sorted and unique, to OUT.
#
#   record_privileged_calls.sh BUILD_DIR OUT
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
plugin="$build/plugins/telvar/cmd/telvar"
devcloud="$build/tools/devcloud/telvar-devcloud"
hostsim="$build/tools/host/telvar-host"
helper="$build/plugins/telvar/installagent/cmd/telvar-install-agent"
sandbox="$root/tools/sandbox/telvar-sandbox"

work=$(mktemp -d)
# Every process started here that has not been waited for, so that none
# outlives the script: the local cloud, the host simulator and the plugins
# (each sandbox execs its command, so its process id is the command's).
mkdir -p "$work/running"
started() { touch "$work/running/$1"; }
ended() { rm -f "$work/running/$1"; }
cleanup() {
  local p i alive
  for p in $(ls "$work/running"); do kill -INT "$p" 2>/dev/null || true; done
  for i in $(seq 100); do
    alive=0
    for p in $(ls "$work/running"); do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.2
  done
  for p in $(ls "$work/running"); do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$devcloud" generate --state "$work/cloud" >/dev/null
config_bucket=$(dirname "$(find "$work/cloud/objectstorage" -name versionInfoV2.yml | head -n1)")
namespace=$(basename "$(dirname "$config_bucket")")
"$devcloud" serve --state "$work/cloud" --port 0 --env-file "$work/cloud.env" --log "$work/devcloud.log" &
started $!
for _ in $(seq 100); do [ -s "$work/cloud.env" ] && break; sleep 0.1; done
set -a
. "$work/cloud.env"
TELVAR_COMMERCIAL_NAMESPACE=$namespace
TELVAR_OTHER_REALM_NAMESPACE=$namespace
set +a
key="$work/cloud/pki/package-signing.pub.pem"

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.2s.
wait_for() {
  local limit=$(($1 * 5)) what=$2 i
  shift 2
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  echo "record_privileged_calls: gave up waiting for $what" >&2
  return 1
}
# logged DIR TEXT [FROM]: the plugin log holds TEXT after its first FROM bytes.
logged() { tail -c +$((${3:-0} + 1)) "$1/log/telvar.log" 2>/dev/null | grep -qF -- "$2"; }
called() { grep -qF -- "$2" "$1/state/calls.log" 2>/dev/null; }
# The version file the plugin writes after a successful install.
version_file() { echo "$1/varlib/upper/corvane/plugins/telvar/agent-version"; }
recorded() { [ "$(cat "$(version_file "$1")" 2>/dev/null)" = "$2" ]; }
publish() { cp "$work/cloud/rollouts/$1.yml" "$config_bucket/versionInfoV2.yml"; }

# cli_pass OS DIR UNTIL: one CLI-mode pass until its log shows UNTIL (or the
# pass's failure), then the interrupt that stops the agent.
cli_pass() {
  local os=$1 dir=$2 until=$3 pid rc=0 from
  from=$(stat -c %s "$dir/log/telvar.log" 2>/dev/null || echo 0)
  "$sandbox" --dir "$dir" --os "$os" --trust-key "$key" --install-helper "$helper" --delay 0s --jitter 1s -- \
    "$plugin" -cli \
    >"$dir.out" 2>&1 &
  pid=$!
  started $pid
  ended_pass() {
    logged "$dir" "$until" "$from" || logged "$dir" "installation completed and running Telvar agent" "$from" ||
      logged "$dir" "failed to install and run Telvar agent" "$from"
  }
  wait_for 180 "$until on $os" ended_pass || rc=1
  if ! logged "$dir" "$until" "$from"; then
    echo "record_privileged_calls: the pass on $os ended without: $until" >&2
    rc=1
  fi
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" || true
  ended $pid
  return $rc
}

rpm_family() {
  local sb="$work/vexlin8" host
  mkdir -p "$sb"
  "$sandbox" --dir "$sb" --reset --trust-key "$key" --install-helper "$helper" --delay 0s --jitter 1s -- \
    "$hostsim" --interval 1s --plugin-output "$work/vexlin8-plugin.log" -- "$plugin" >"$work/vexlin8-host.log" 2>&1 &
  host=$!
  started $host
  wait_for 60 "1.0.0 installed" recorded "$sb" 1.0.0 || return 1
  publish canary
  wait_for 60 "the upgrade to 1.1.0" recorded "$sb" 1.1.0 || return 1
  # The agent's service gets stuck deactivating, and its control group lists
  # a process id that kill(2) cannot reach (no such process here, as the
  # agent's root processes are out of the plugin's reach): the next pass's
  # stop ladder has systemd signal the unit, then climbs to its last rung.
  mkdir -p "$sb/state/cgroup/system.slice/telvar-agent.service"
  echo 4194301 >"$sb/state/cgroup/system.slice/telvar-agent.service/cgroup.procs"
  echo telvar-agent.service >"$sb/state/faults/stop-fails"
  wait_for 60 "the stop ladder's kill rung" called "$sb" "systemctl kill telvar-agent.service" || return 1
  called "$sb" "systemctl kill -s SIGTERM --kill-who=all telvar-agent.service" || {
    echo "record_privileged_calls: the stop ladder did not have systemd signal the unit" >&2
    return 1
  }
  kill -INT "$host"
  wait "$host" || true
  ended $host
  rm -f "$sb/state/faults/stop-fails"

  # From here one pass at a time (CLI mode): no pass that read an older
  # document runs in between. A lower target alone is skipped; without a
  # version file the install command itself downgrades (dnf installs an
  # older local package as a downgrade).
  publish stable
  rm -f "$(version_file "$sb")"
  cli_pass vexlin8 "$sb" "finish installing Telvar agent with version 1.0.0" || return 1

  # The agent's unit file is gone while its package stays installed: the
  # plugin installs the same version without comparing versions, dnf answers
  # "Nothing to do", and the downgrade command follows. (The pass then fails:
  # no unit after the install.) The file comes back afterwards.
  local unit
  unit=$(find "$sb/state/root" -name telvar-agent.service -type f | head -n1)
  [ -n "$unit" ] || { echo "record_privileged_calls: no unit file of the agent on vexlin8" >&2; return 1; }
  mv "$unit" "$work/telvar-agent.service"
  rm -f "$(version_file "$sb")"
  cli_pass vexlin8 "$sb" "Telvar agent downgrading command execution output" || return 1
  mv "$work/telvar-agent.service" "$unit"

  # The same instance moves to a FIPS realm: the non-FIPS agent goes first.
  rm -f "$(version_file "$sb")"
  sed -i 's/"realmKey": "[^"]*"/"realmKey": "qx2"/' "$work/cloud/instance.json"
  cli_pass vexlin8 "$sb" "Uninstallation done successfully"
}

others=()
for os in centos7 centos8 debian12; do
  mkdir -p "$work/$os"
  cli_pass "$os" "$work/$os" "installation completed and running Telvar agent" &
  others+=($!)
done
rc=0
rpm_family || rc=1
for p in "${others[@]}"; do wait "$p" || rc=1; done
if [ $rc -ne 0 ]; then
  for l in "$work"/*/log/telvar.log; do echo "== $l" >&2; tail -n 20 "$l" >&2; done
  exit 1
fi
cat "$work"/*/state/calls.log | grep '^sudo ' | sort -u >"$out"
