#!/usr/bin/env bash
# Footprint of the real telvar executable, each figure beside its yardstick
# and measured in the same run, the two commands alternating:
#
#   download  CPU per downloaded byte (user + sys) of a whole CLI pass in the
#             sandbox against curl -o fetching the same object from the same
#             local cloud and against a bare copy (socket read into a 64 KiB
#             buffer, written to the file), each over plain HTTP and over TLS
#             (the local cloud's TLS twin, which picks the same suite for
#             all); two object sizes, so the fixed cost of a pass cancels;
#             and the peak resident memory at both sizes
#   passes    what each kind of install-and-run pass (no change, install,
#             failed download, breaker open) asks of metadata, federation
#             and object storage and costs in CPU and memory, the plugin run
#             by telvar-host in the sandbox; and what a fleet asks of each
#             service (bench/pass_cost_bench.cpp; PASS_ARGS passes options)
#   idle      resident memory after the handshake line, and the time from
#             the start to that line, the plugin launched as the host launches
#             it, against tests/fixtures/baseline_server (the cryptography
#             guard's TLS self-test, then gRPC with health and reflection on a
#             unix socket)
#
# usage: bench/run.sh [--build DIR] [--runs N] [--small BYTES] [--large BYTES]
#                     [--only download|passes|idle] [--telvar PATH] [--vs-telvar PATH]
#                     [--base-telvar PATH]
# (--telvar measures another build of the executable, say an older one,
# against the same yardsticks; --vs-telvar makes another build the idle
# yardstick, the two run alternately the same way; --base-telvar downloads
# with another build too, in the same rounds, for a before and after.)
# Needs root (or unprivileged user namespaces) for the sandbox. About 30 s a
# download round (80 s with --base-telvar and the default sizes), 3 s an idle
# round and 2 to 3 minutes for the passes on an idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
runs=7
small=$((8 << 20))
large=$((96 << 20))
only=""
telvar=""
vs_telvar=""
base_telvar=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    --large) large=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --telvar) telvar=$(readlink -f "$2"); shift 2 ;;
    --vs-telvar) vs_telvar=$(readlink -f "$2"); shift 2 ;;
    --base-telvar) base_telvar=$(readlink -f "$2"); shift 2 ;;
    *) sed -n '2,32p' "$0" >&2; exit 2 ;;
  esac
done

cmake --build "$build" --target telvar telvar-devcloud baseline_server footprint_bench pass_cost_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/telvar-footprint.XXXXXX")
cloud_pid=""
cleanup() {
  if [ -n "$cloud_pid" ]; then kill "$cloud_pid" 2>/dev/null || true; wait "$cloud_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

devcloud="$build/tools/devcloud/telvar-devcloud"
"$devcloud" generate --state "$work/cloud" >/dev/null
"$devcloud" serve --state "$work/cloud" --env-file "$work/cloud.env" --token-ttl 12h --tls-port 0 \
  --log "$work/devcloud.log" &
cloud_pid=$!
for _ in $(seq 100); do [ -s "$work/cloud.env" ] && break; sleep 0.1; done
[ -s "$work/cloud.env" ] || { echo "the local cloud did not start; see $work/devcloud.log" >&2; exit 1; }

common=(--telvar "${telvar:-$build/plugins/telvar/cmd/telvar}" --sandbox tools/sandbox/telvar-sandbox
  --sandbox-dir "$work/sandbox" --env-file "$work/cloud.env" --runs "$runs")
if [ -z "$only" ] || [ "$only" = passes ]; then
  # shellcheck disable=SC2086
  "$build/bench/pass_cost_bench" ${PASS_ARGS:-}
fi
if [ -z "$only" ] || [ "$only" = download ]; then
  "$build/bench/footprint_bench" download "${common[@]}" --cloud "$work/cloud" --small "$small" --large "$large" \
    ${base_telvar:+--base-telvar "$base_telvar"}
fi
if [ -z "$only" ] || [ "$only" = idle ]; then
  if [ -n "$vs_telvar" ]; then
    "$build/bench/footprint_bench" idle "${common[@]}" --vs-telvar "$vs_telvar"
  else
    "$build/bench/footprint_bench" idle "${common[@]}" --baseline "$build/tests/baseline_server"
  fi
fi
