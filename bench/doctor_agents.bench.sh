#!/usr/bin/env bash
# Agent-command diagnostics figures:
#  1. `doctor metering process-all` of SMALL_MB and BIG_MB of heartbeat lines to the loopback HTTPS
#     ingestion double: records/s, MB/s and peak memory at both sizes (equal memory = streamed).
#  2. `doctor metering status` counting the lines of the BIG_MB file against `wc -l`, interleaved.
#  3. `doctor commands create` of 100 commands writing 1 MB each (with the HTML page) against the
#     same commands as `sh` redirects, runs interleaved, medians, and its peak memory.
# Runs inside a private mount namespace: the agent's configuration and the heartbeat folder are
# overlays, so nothing on the machine changes.
# Usage: bench/doctor_agents.bench.sh BUILD_DIR   (SMALL_MB, BIG_MB, RUNS override the sizes)
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
BUILD_DIR=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
VELA="$BUILD_DIR/bin/vela-telemetry"
RUNS=${RUNS:-3}
SMALL_MB=${SMALL_MB:-100}
BIG_MB=${BIG_MB:-1000}

if [ "${DOCTOR_BENCH_IN_NS:-}" != 1 ]; then
  exec unshare -m --propagation private env DOCTOR_BENCH_IN_NS=1 bash "$0" "$@"
fi

WORK=$(mktemp -d /tmp/doctor-agents-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null || true; fi
  umount "$WORK/out-vela" "$WORK/out-sh" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The double only checks and counts the records: parsing each one would make it the bottleneck.
start_ingestra_double "$BUILD_DIR" --count-only
quiet_vela_environment "$WORK"

# The agent's metering configuration and the heartbeat folder, private to this namespace.
for dir in /etc /var/log; do
  name=$(basename "$dir")
  mkdir -p "$WORK/$name-upper" "$WORK/$name-work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$WORK/$name-upper,workdir=$WORK/$name-work" "$dir"
done
mkdir -p /etc/vela-logging-agent /var/log/metering
mount --bind "$CA" /etc/ssl/certs/ca-certificates.crt
printf '[ingestra]\ningestra_access_key_id = %s\ningestra_access_secret_key = %s\n' "$KEY_ID" "$SEED" > "$WORK/cred.ini"
chmod 600 "$WORK/cred.ini"
printf 'endpoint "https://127.0.0.1:%s"\nstream_name sent\ncredential_file %s\n' "$PORT" "$WORK/cred.ini" \
  > /etc/vela-logging-agent/ingestra_metering.conf

# Heartbeat lines of about 300 bytes, like the metering service writes.
heartbeats() {
  awk -v mb="$1" 'BEGIN { line = "{\"timestamp\": 1700000000000, \"event\": \"heartbeat\", \"pad\": \"";
    for (i = 0; i < 230; i++) line = line "x"; line = line "\"}";
    n = int(mb * 1000000 / (length(line) + 1)); for (i = 0; i < n; i++) print line }' > /var/log/metering/heartbeats.json
  wc -l < /var/log/metering/heartbeats.json
}

echo "doctor metering process-all to the loopback HTTPS double"
for mb in "$SMALL_MB" "$BIG_MB"; do
  lines=$(heartbeats "$mb")
  : > "$WORK/pa"
  for _ in $(seq "$RUNS"); do measure_into "$WORK/pa" "$VELA" doctor metering process-all; done
  [ -n "${CPU_DETAIL:-}" ] && /usr/bin/time -f "  cpu: user %U s, system %S s, wall %e s" "$VELA" doctor metering process-all
  secs=$(awk '{print $1}' "$WORK/pa" | median); rss=$(awk '{print $2}' "$WORK/pa" | median)
  printf '  %5s MB, %s lines: median %s s = %s MB/s, %s lines/s, peak memory %s KiB\n' "$mb" "$lines" "$secs" \
    "$(calc "$mb / $secs")" "$(calc "$lines / $secs")" "$rss"
done

echo "doctor metering status: line count of the $BIG_MB MB heartbeat file against wc -l, $RUNS runs each, interleaved"
# The same status without heartbeats (services, the API check, the test record) is the fixed part.
: > /var/log/metering/empty.json
: > "$WORK/ms"; : > "$WORK/wc"; : > "$WORK/ms0"
for _ in $(seq "$RUNS"); do
  measure_into "$WORK/ms" "$VELA" doctor metering status
  measure_into "$WORK/wc" wc -l /var/log/metering/heartbeats.json
  mv /var/log/metering/heartbeats.json /var/log/metering/full.json; mv /var/log/metering/empty.json /var/log/metering/heartbeats.json
  measure_into "$WORK/ms0" "$VELA" doctor metering status
  mv /var/log/metering/heartbeats.json /var/log/metering/empty.json; mv /var/log/metering/full.json /var/log/metering/heartbeats.json
done
MS=$(awk '{print $1}' "$WORK/ms" | median); WC=$(awk '{print $1}' "$WORK/wc" | median)
MS0=$(awk '{print $1}' "$WORK/ms0" | median)
printf '  vela-telemetry: median %s s (without heartbeats %s s); wc -l: median %s s\n' "$MS" "$MS0" "$WC"
printf '  ratio %s whole command, %s for the count alone (goal <= 1.2)\n' "$(calc "$MS / $WC")" "$(calc "($MS - $MS0) / $WC")"
rm -f /var/log/metering/empty.json
rm -f /var/log/metering/heartbeats.json

echo "doctor commands create: 100 commands of 1 MB output each, $RUNS runs each, interleaved"
mkdir -p "$WORK/out-vela" "$WORK/out-sh"
# In memory: the disk's write-back of one run would otherwise land on whichever run comes next.
mount -t tmpfs -o size=1g tmpfs "$WORK/out-vela"
mount -t tmpfs -o size=1g tmpfs "$WORK/out-sh"
head -c 1000000 /dev/urandom | base64 -w 100 > "$WORK/payload.txt"
{
  echo "commands:"
  for i in $(seq 100); do printf '  - command: cat %s\n    output: %s/o%s.txt\n' "$WORK/payload.txt" "$WORK/out-vela" "$i"; done
  printf 'report:\n  location: %s/report.html\n  title: Bench\n' "$WORK/out-vela"
} > "$WORK/commands.yaml"
for i in $(seq 100); do echo "cat $WORK/payload.txt > $WORK/out-sh/o$i.txt"; done > "$WORK/commands.sh"
# The same commands without the page: the work the sh redirects do too.
grep -v -e '^report:' -e '^  location:' -e '^  title:' "$WORK/commands.yaml" > "$WORK/commands-nopage.yaml"
: > "$WORK/cc"; : > "$WORK/cn"; : > "$WORK/sh"
for _ in $(seq "$RUNS"); do
  measure_into "$WORK/cc" "$VELA" doctor commands create -c "$WORK/commands.yaml"
  measure_into "$WORK/cn" "$VELA" doctor commands create -c "$WORK/commands-nopage.yaml"
  measure_into "$WORK/sh" sh "$WORK/commands.sh"
done
CC=$(awk '{print $1}' "$WORK/cc" | median); SH=$(awk '{print $1}' "$WORK/sh" | median)
CC_RSS=$(awk '{print $2}' "$WORK/cc" | median)
CN=$(awk '{print $1}' "$WORK/cn" | median)
printf '  vela-telemetry: median %s s, peak memory %s KiB; sh redirects: median %s s; ratio %s (the page is extra work)\n' \
  "$CC" "$CC_RSS" "$SH" "$(calc "$CC / $SH")"
printf '  without the page (the same work as the redirects): median %s s, ratio %s\n' \
  "$CN" "$(calc "$CN / $SH")"
