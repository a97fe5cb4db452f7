#!/usr/bin/env bash
# The metrics daemon's pass over 50 services x 20 metrics, 3,000 points per series, against
# curl fetching the same time-series answers over one connection into jq taking each last point.
# Figures: CPU per metrics pass (daemon) against curl + jq, the daemon's peak RSS, and its RSS
# after many passes against after a few (a leak shows as growth).
# Usage: bench/metrics.bench.sh [build dir] [passes]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../build}
PASSES=${2:-20}
source "$HERE/lib.sh"
VELA=$BUILD/bin/vela-telemetry
WORK=$(mktemp -d); DATA=$WORK
trap 'kill $DOUBLE 2>/dev/null || true; [ -n "${DAEMON:-}" ] && kill -9 $DAEMON 2>/dev/null || true; rm -rf "$WORK"' EXIT
quiet_vela_environment "$WORK"

/usr/bin/python3 "$HERE/metrics_double.py" 50 20 3000 > "$WORK/port" &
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
jsonMetricsLogger: {name: metrics, path: $WORK/metrics.log, max_bytes: 0, backup_count: 0}
statusReportFiles: {metricsFileLocation: $WORK/metrics.json}
YAML

# Seconds of CPU (user + system) of a process so far, and its resident set now and at peak (KiB).
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.3f", ($14 + $15) / hz}' "/proc/$1/stat"; }
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
peak_of() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
passes_done() { [ -f "$WORK/metrics.log" ] || { echo 0; return; }; cat "$WORK/metrics.log"* | wc -l | awk '{print int($1 / 1000)}'; }

"$VELA" metricscollector start --config "$WORK/metrics.yaml" & DAEMON=$!
wait_passes() { while [ "$(passes_done)" -lt "$1" ]; do kill -0 $DAEMON; sleep 0.2; done; }
wait_passes 2
CPU_A=$(cpu_of $DAEMON); RSS_A=$(rss_of $DAEMON)
wait_passes $((PASSES + 2))
CPU_B=$(cpu_of $DAEMON); RSS_B=$(rss_of $DAEMON); PEAK=$(peak_of $DAEMON)
kill -TERM $DAEMON; wait $DAEMON || true; DAEMON=
PASS_CPU=$(calc "($CPU_B - $CPU_A) / $PASSES")

URLS=()
for s in $(seq -f "%02g" 0 49); do URLS+=("http://127.0.0.1:$PORT/api/v40/timeseries?query=svc$s"); done
REF=()
for _ in 1 2 3; do
  /usr/bin/time -f "%U %S" -o "$WORK/curl.t" curl -s "${URLS[@]}" > "$WORK/answers"
  /usr/bin/time -f "%U %S" -o "$WORK/jq.t" jq -c '.items[0].timeSeries[] | .data[-1]' "$WORK/answers" > /dev/null
  REF+=("$(cat "$WORK/curl.t" "$WORK/jq.t" | awk '{s += $1 + $2} END {printf "%.3f", s}')")
done
REF_CPU=$(printf '%s\n' "${REF[@]}" | median)

echo "metrics pass (50 services x 20 metrics x 3000 points): ${PASS_CPU} s CPU; curl + jq: ${REF_CPU} s; ratio $(calc "$PASS_CPU / $REF_CPU")"
echo "peak RSS: $((PEAK / 1024)) MiB; RSS after 2 passes: $((RSS_A / 1024)) MiB, after $((PASSES + 2)): $((RSS_B / 1024)) MiB"
