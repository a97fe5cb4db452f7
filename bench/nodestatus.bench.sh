#!/usr/bin/env bash
# Node status monitor and report figures, each against a reference tool in the same run,
# interleaved, medians of RUNS:
#  1. wrk (2 threads, 50 connections) on a 20 KB report: the monitor vs nginx serving the same
#     file, without and with basic authentication; the monitor's peak RSS under that load.
#  2. p99 latency of /api/v1/salt while an on-demand Salt refresh of about 3 s runs, vs without.
#  3. `nodestatus collect` over 2,000 minions with 20 KB answers vs jq parsing the same lines and
#     answers (fromjson): time and peak RSS.
# Parts 2 and 3 put a stand-in Salt installation over /opt in a private mount namespace (root).
# Usage: bench/nodestatus.bench.sh BUILD_DIR
set -euo pipefail
BUILD_DIR=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
VELA="$BUILD_DIR/bin/vela-telemetry"
RUNS=${RUNS:-5}
DURATION=${DURATION:-5}
MINIONS=${MINIONS:-2000}
. "$(dirname "$0")/lib.sh"
for tool in wrk nginx jq curl openssl unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/nodestatus-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers run as another user
DATA=$WORK
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
quiet_vela_environment "$WORK"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; echo "nothing on port $1" >&2; exit 1; }

# A 20 KB report.
mkdir -p "$WORK/data/report" "$WORK/data/salt"
/usr/bin/python3 - "$WORK/data/report/salt_report.json" <<'PY'
import json, sys
minions = [{"host": "node-%04d.cluster.example.com" % i, "status": "OK"} for i in range(400)]
doc = {"minions": {"pingResponses": minions, "timestamp": "1700000000"}, "timestamp": "1700000000"}
text = json.dumps(doc, sort_keys=True)
while len(text) > 20480: minions.pop(); text = json.dumps(doc, sort_keys=True)
open(sys.argv[1], "w").write(text)
PY
REPORT="$WORK/data/report/salt_report.json"
echo "report: $(stat -c %s "$REPORT") bytes"

# ---- 1. throughput against nginx ----
DIGEST=$(printf '%s' 'bench-secret' | sha256sum | cut -d' ' -f1)
start_monitor() {  # port, auth section
  cat > "$WORK/monitor-$1.yaml" <<YAML
server:
  host: 127.0.0.1
  port: $1
  folder: $WORK/data/report
  dataFolder: $WORK/data
$2
scheduledSaltUpdates: false
YAML
  "$VELA" nodestatus server -c "$WORK/monitor-$1.yaml" &
  PIDS+=($!)
  wait_port "$1"
}
M_PLAIN=$(free_port); start_monitor "$M_PLAIN" ""
M_PLAIN_PID=${PIDS[-1]}
M_AUTH=$(free_port); start_monitor "$M_AUTH" "  auth: {username: bench, password: '$DIGEST', hash: sha256}"

N_PLAIN=$(free_port); N_AUTH=$(free_port)
printf 'bench:%s\n' "$(openssl passwd -apr1 bench-secret)" > "$WORK/htpasswd"
mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx; fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$N_PLAIN;
    location = /api/v1/salt { default_type application/json; alias $REPORT; }
  }
  server {
    listen 127.0.0.1:$N_AUTH;
    location = /api/v1/salt { default_type application/json; alias $REPORT;
      auth_basic "bench"; auth_basic_user_file $WORK/htpasswd; }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$N_PLAIN"

AUTH_HEADER="Authorization: Basic $(printf 'bench:bench-secret' | base64)"
rps() {  # port [header]
  local args=(-t2 -c50 "-d${DURATION}s")
  [ $# -gt 1 ] && args+=(-H "$2")
  wrk "${args[@]}" "http://127.0.0.1:$1/api/v1/salt" | awk '/Requests\/sec/ {print $2}'
}
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH_HEADER" "http://127.0.0.1:$M_AUTH/api/v1/salt")" = 200 ] || { echo "monitor refuses the bench credentials" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH_HEADER" "http://127.0.0.1:$N_AUTH/api/v1/salt")" = 200 ] || { echo "nginx refuses the bench credentials" >&2; exit 1; }
: > "$WORK/m" ; : > "$WORK/n"; : > "$WORK/ma"; : > "$WORK/na"
for _ in $(seq "$RUNS"); do
  rps "$M_PLAIN" >> "$WORK/m"
  rps "$N_PLAIN" >> "$WORK/n"
  rps "$M_AUTH" "$AUTH_HEADER" >> "$WORK/ma"
  rps "$N_AUTH" "$AUTH_HEADER" >> "$WORK/na"
done
M=$(median < "$WORK/m"); N=$(median < "$WORK/n"); MA=$(median < "$WORK/ma"); NA=$(median < "$WORK/na")
RSS=$(awk '/VmHWM/ {print $2}' "/proc/$M_PLAIN_PID/status")
echo "wrk req/s without auth: monitor $M, nginx $N, ratio $(calc "$M / $N") (goal >= 0.5)"
echo "wrk req/s with auth:    monitor $MA, nginx $NA, ratio $(calc "$MA / $NA") (goal >= 0.5)"
echo "monitor peak RSS under load: $((RSS / 1024)) MiB (goal < 32)"

# ---- stand-in Salt installation for parts 2 and 3 ----
SALT="$WORK/opt/salt_3000.8/bin"
mkdir -p "$SALT"
# bin/salt: a ping that takes a second and answers for three minions; any cmd.run copies the
# prepared answers file to --out-file.
cat > "$SALT/salt" <<'SH'
#!/bin/sh
out=""
for a in "$@"; do case "$a" in --out-file=*) out="${a#--out-file=}";; esac; done
case "$2" in
  test.ping) sleep 1; printf '{"a": true}\n{"b": true}\n{"c": "Minion did not return. [No response]"}\n' > "$out";;
  cmd.run) cp "$(dirname "$0")/../answers.jsonl" "$out";;
esac
SH
cat > "$SALT/salt-key" <<'SH'
#!/bin/sh
out=""
for a in "$@"; do case "$a" in --out-file=*) out="${a#--out-file=}";; esac; done
sleep 1; printf '{"minions": ["a", "b"], "minions_pre": ["c"], "minions_rejected": []}\n' > "$out"
SH
chmod +x "$SALT/salt" "$SALT/salt-key"
IN_NS=(unshare -m -- /bin/sh -c 'mount -t tmpfs tmpfs /opt && mkdir /opt/salt_3000.8 && mount --bind "$0/opt/salt_3000.8" /opt/salt_3000.8 && shift && exec "$@"' "$WORK" _)

# ---- 2. p99 during a refresh ----
P_PORT=$(free_port)
cat > "$WORK/ping.yaml" <<YAML
server: {host: 127.0.0.1, port: $P_PORT, folder: $WORK/data/report, dataFolder: $WORK/data}
scheduledSaltUpdates: false
saltPingCacheEvictSeconds: 0
saltPing: {enabled: true, firstSleep: 100000, sleepTime: 100000}
YAML
"${IN_NS[@]}" "$VELA" nodestatus server -c "$WORK/ping.yaml" &  # unshare and sh exec: $! is the monitor
PIDS+=($!)
wait_port "$P_PORT"
p99() { wrk -t2 -c50 -d3s --latency "http://127.0.0.1:$P_PORT/api/v1/salt" | awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}'; }
: > "$WORK/quiet"; : > "$WORK/refresh"
for _ in $(seq "$RUNS"); do
  p99 >> "$WORK/quiet"
  sleep 1.1  # a new second: the cache lets the next request refresh
  curl -s -o /dev/null "http://127.0.0.1:$P_PORT/api/v1/salt/ping" &
  REFRESH=$!
  p99 >> "$WORK/refresh"
  wait "$REFRESH"
done
Q=$(median < "$WORK/quiet"); R=$(median < "$WORK/refresh")
echo "p99 of /api/v1/salt: ${Q} ms quiet, ${R} ms during a refresh, ratio $(calc "$R / $Q") (goal <= 2)"

# ---- 3. collect over many minions vs jq ----
/usr/bin/python3 - "$WORK/opt/salt_3000.8/answers.jsonl" "$MINIONS" <<'PY'
import json, sys
path, count = sys.argv[1], int(sys.argv[2])
services = [{"name": "service-%03d-with-a-longer-name" % i, "status": "OK" if i % 7 else "NOK"} for i in range(400)]
answer = {"services": services, "timestamp": "1700000000", "velaTelemetryVersion": "1.0.0"}
text = json.dumps(answer)
while len(text) > 20480: services.pop(); text = json.dumps(answer)
with open(path, "w") as out:
    for i in range(count):
        out.write(json.dumps({"node-%05d.cluster.example.com" % i: text}) + "\n")
PY
ANSWERS="$WORK/opt/salt_3000.8/answers.jsonl"
echo "salt output: $MINIONS minions, $(( $(stat -c %s "$ANSWERS") / 1048576 )) MiB"
: > "$WORK/c"; : > "$WORK/j"
for _ in $(seq "$RUNS"); do
  measure_into "$WORK/c" "${IN_NS[@]}" "$VELA" nodestatus collect -d "$WORK/data" -f services
  measure_into "$WORK/j" jq -c '.[] | fromjson' "$ANSWERS"
done
[ "$(jq '.nodes | length' "$WORK/data/report/services_report.json")" = "$MINIONS" ] || { echo "collect reported the wrong number of nodes" >&2; exit 1; }
CT=$(cut -d' ' -f1 "$WORK/c" | median); JT=$(cut -d' ' -f1 "$WORK/j" | median)
CR=$(cut -d' ' -f2 "$WORK/c" | median); SIZE=$(( $(stat -c %s "$ANSWERS") / 1024 ))
echo "collect: ${CT} s, jq: ${JT} s, ratio $(calc "$CT / $JT") (goal <= 1.0)"
echo "collect peak RSS: $((${CR%.*} / 1024)) MiB for a $((SIZE / 1024)) MiB file, ratio $(calc "$CR / $SIZE") (goal < 2)"
