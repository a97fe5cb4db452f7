#!/usr/bin/env bash
# The service and system views against the tools they stand for, same run, interleaved rounds,
# medians (wall time and peak RSS of the whole process):
#   1. `service status --format json` vs one `ps aux`, and vs a `ps aux | grep` loop over the same
#      names, without and with 1,000 extra processes     goal < 30 ms, <= 1.5x ps aux, < 10 MB
#   2. `system connections --verbose --format json`, 10,000 sockets, vs `ss -tanup`   goal < 1 s, <= 2x
#   3. `system process`, 1,000 extra processes, vs `ps -eo pid,%mem,%cpu --sort=-%mem,%cpu`  goal <= 3x
# Usage: bench/doctor_core.bench.sh <build dir>
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
DOCTOR="$BUILD_DIR/bin/vela-doctor"
[ -x "$DOCTOR" ] || { echo "no $DOCTOR: build vela-telemetry first" >&2; exit 1; }
ROUNDS=${ROUNDS:-7}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"

WORK=$(mktemp -d)
DATA=$WORK
quiet_vela_environment "$WORK"
sleepers=""
holder=""
cleanup() {
  [ -n "$sleepers" ] && kill $sleepers 2>/dev/null || true
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The names the default check looks for on a cluster-manager node.
NAMES="nginx sshd sssd salt-bootstrap salt-minion vela-logging-agent qm-agent"
grep_loop() {
  for name in $NAMES; do
    ps aux | grep -v grep | grep -v vela-telemetry | grep -v vela-doctor | grep -q -- "$name" || true
  done
}
export -f grep_loop
export NAMES

# bench NAME COMMAND...: one more "seconds rss" line in $WORK/NAME.
bench() { local name=$1; shift; measure_into "$WORK/$name" "$@"; }

# report NAME REFERENCE: medians of NAME and its ratio to REFERENCE.
report() {
  local ours=$1 ref=$2
  local t r m
  t=$(awk '{print $1}' "$WORK/$ours" | median)
  m=$(awk '{print $2}' "$WORK/$ours" | median)
  r=$(awk '{print $1}' "$WORK/$ref" | median)
  printf '  %-28s %8.1f ms  peak %6.1f MB   vs %-14s %8.1f ms   ratio %s\n' "$ours" "$(calc "$t * 1000")" \
    "$(calc "$m / 1024")" "$ref" "$(calc "$r * 1000")" "$(calc "$t / $r")"
}

service_round() {
  local tag=$1
  for _ in $(seq "$ROUNDS"); do
    bench "service-$tag" "$DOCTOR" service status --format json
    bench "ps-aux-$tag" ps aux
    bench "grep-loop-$tag" bash -c grep_loop
  done
}

echo "1. service status --format json"
service_round plain
for _ in $(seq 1000); do sleep 600 & sleepers="$sleepers $!"; done
service_round busy
report service-plain ps-aux-plain
report service-plain grep-loop-plain
report service-busy ps-aux-busy
report service-busy grep-loop-busy

echo "3. system process, 1,000 extra processes"
for _ in $(seq "$ROUNDS"); do
  bench process "$DOCTOR" system process
  bench ps-eo ps -eo pid,%mem,%cpu --sort=-%mem,%cpu
done
report process ps-eo
kill $sleepers 2>/dev/null || true
sleepers=""

echo "2. system connections --verbose --format json, 10,000 sockets"
mkfifo "$WORK/ready"
/usr/bin/python3 - "$WORK/ready" <<'PY' &
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
held = []
for i in range(5000):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM); s.bind(("127.0.0.1", 0)); s.listen(1); held.append(s)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0)); held.append(u)
open(sys.argv[1], "w").write("ready\n")
time.sleep(3600)
PY
holder=$!
read -r _ < "$WORK/ready"
for _ in $(seq "$ROUNDS"); do
  bench connections "$DOCTOR" system connections --verbose --format json
  bench ss ss -tanup
done
report connections ss
