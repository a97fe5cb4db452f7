#!/usr/bin/env bash
# The metrics daemon's pass over 50 services x 20 metrics, 3,000 points per series, against
# curl fetching the same time-series answers over one connection into jq taking each last point.
# Figures: CPU per metrics pass (daemon) against curl + jq, the daemon's peak RSS (goal: under
# 64 MB), its RSS after 1,000 passes against after 100 (goal: within 2 MB; a leak or a growing
# heap shows as growth), and a host sample (CPU window aside) against `cat` of the files it reads.
# Usage: bench/metrics.bench.sh [build dir] [passes for the second RSS figure] [for the first]
# POINTS (default 3000) sets the points per series: fewer make the 1,000-pass memory figure
# affordable on a small machine, since a leak grows with passes, not with their size.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../build}
PASSES=${2:-1000}
FEW=${3:-100}
POINTS=${POINTS:-3000}
source "$HERE/lib.sh"
VELA=$BUILD/bin/vela-telemetry
WORK=$(mktemp -d); DATA=$WORK
trap 'kill $DOUBLE 2>/dev/null || true; [ -n "${DAEMON:-}" ] && kill -9 $DAEMON 2>/dev/null || true; rm -rf "$WORK"' EXIT
quiet_vela_environment "$WORK"

/usr/bin/python3 "$HERE/metrics_double.py" 50 20 "$POINTS" > "$WORK/port" &
DOUBLE=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(head -1 "$WORK/port")

cat > "$WORK/metrics.yaml" <<YAML
quorvanManager: {user: admin, password: admin, clusterType: BASE_CLUSTER, protocol: http, port: $PORT, apiVersion: v40}
config: {availableClusterUpdatePeriod: 3600, availableServicesUpdatePeriod: 3600,
         availableMetricsUpdatePeriod: 3600, metricsCollectPeriod: 0.01}
globalFields: {clusterName: c1, platform: AWS}
services:
$(for s in $(seq -f "%02g" 0 49); do echo "  - {name: svc$s, metrics: [$(seq -s ', ' -f 'metric_%02g' 0 19)]}"; done)
jsonMetricsLogger: {name: metrics, path: $WORK/metrics.log, max_bytes: 10485760, backup_count: 1}
statusReportFiles: {metricsFileLocation: $WORK/metrics.json}
YAML

# Seconds of CPU (user + system) of a process so far, and its resident set now and at peak (KiB).
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$1/stat"; }
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
peak_of() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# Passes done: the double counts the time-series answers it sent, 50 a pass.
passes_done() { curl -s "http://127.0.0.1:$PORT/count" | awk '{print int($1 / 50)}'; }

"$VELA" metricscollector start --config "$WORK/metrics.yaml" & DAEMON=$!
wait_passes() { while [ "$(passes_done)" -lt "$1" ]; do kill -0 $DAEMON; sleep 0.2; done; }
wait_passes 2
CPU_A=$(cpu_of $DAEMON)
wait_passes "$FEW"
CPU_B=$(cpu_of $DAEMON); RSS_A=$(rss_of $DAEMON)
wait_passes "$PASSES"
RSS_B=$(rss_of $DAEMON); PEAK=$(peak_of $DAEMON)
kill -TERM $DAEMON; wait $DAEMON || true; DAEMON=
PASS_CPU=$(calc "($CPU_B - $CPU_A) / ($FEW - 2)")

URLS=()
for s in $(seq -f "%02g" 0 49); do URLS+=("http://127.0.0.1:$PORT/api/v40/timeseries?query=svc$s"); done
REF=()
for _ in 1 2 3; do
  /usr/bin/time -f "%U %S" -o "$WORK/curl.t" curl -s "${URLS[@]}" > "$WORK/answers"
  /usr/bin/time -f "%U %S" -o "$WORK/jq.t" jq -c '.items[0].timeSeries[] | .data[-1]' "$WORK/answers" > /dev/null
  REF+=("$(cat "$WORK/curl.t" "$WORK/jq.t" | awk '{s += $1 + $2} END {printf "%.3f", s}')")
done
REF_CPU=$(printf '%s\n' "${REF[@]}" | median)

echo "metrics pass (50 services x 20 metrics x $POINTS points): ${PASS_CPU} s CPU; curl + jq: ${REF_CPU} s; ratio $(calc "$PASS_CPU / $REF_CPU")"
echo "peak RSS: $(calc "$PEAK / 1024") MiB (goal < 61 MiB = 64 MB)"
echo "RSS after $FEW passes: $(calc "$RSS_A / 1024") MiB, after $PASSES: $(calc "$RSS_B / 1024") MiB;" \
  "growth $(calc "($RSS_B - $RSS_A) / 1024") MiB (goal within 2 MB)"

# A host sample, the one-second processor window aside, against cat of the /proc and /sys files
# it reads (medians of interleaved rounds).
TOOL=$BUILD/bin/host-metrics-bench
if [ -x "$TOOL" ]; then
  files=(/proc/stat /proc/cpuinfo /proc/loadavg /proc/meminfo /proc/vmstat /proc/self/mounts
         /proc/partitions /proc/diskstats /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6
         /proc/net/dev /sys/devices/system/cpu/online)
  for round in $(seq 5); do
    hyperfine -N -i --warmup 3 --runs 30 --style none --export-json "$WORK/sample.$round.json" \
      -n cat "cat ${files[*]}" -n ours "$TOOL host-sample" > /dev/null 2>&1
  done
  CAT_T=$(for f in "$WORK"/sample.*.json; do jq '.results[0].median' "$f"; done | median)
  OUR_T=$(for f in "$WORK"/sample.*.json; do jq '.results[1].median' "$f"; done | median)
  echo "host sample: $(calc "$OUR_T * 1000") ms; cat of the same files: $(calc "$CAT_T * 1000") ms;" \
    "ratio $(calc "$OUR_T / $CAT_T") (goal <= 2)"
else
  echo "host sample: skipped (build the host-metrics-bench target)"
fi
echo "(shared, loaded machine: figures as measured in this run)"
