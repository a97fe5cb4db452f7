#!/usr/bin/env bash
# `doctor monitoring status` against the same requests made with `curl`, medians over interleaved
# rounds (goal: at most 1.5x + 20 ms). The endpoints are real and local: the node exporter over
# TLS with basic authentication, a request signer double with status counters behind a local
# remote write URL, and a remote endpoint double. systemd is not asked: /usr/bin/systemctl is
# /bin/true inside a private mount namespace, and the reference runs /bin/true as often.
# Usage: bench/monitoring.bench.sh <build dir>   (ROUNDS overrides the number of rounds)
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
BIN="$BUILD_DIR/bin/vela-telemetry"
EXPORTER=/usr/bin/prometheus-node-exporter
[ -x "$BIN" ] || { echo "no $BIN: build vela-telemetry first" >&2; exit 1; }
[ -x "$EXPORTER" ] || { echo "no $EXPORTER (Debian prometheus-node-exporter)" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (mount namespace)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-15}

if [ -z "${VELA_BENCH_INSIDE:-}" ]; then
  exec env VELA_BENCH_INSIDE=1 unshare -m --propagation private bash "$0" "$BUILD_DIR"
fi
source "$HERE/lib.sh"
work=$(mktemp -d /tmp/monitoring-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mount --bind /bin/true /usr/bin/systemctl

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
EXPORTER_PORT=$(free_port)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
hash=$(htpasswd -nbB prometheus bench-pass | cut -d: -f2-)
printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\nbasic_auth_users:\n  prometheus: %s\n' \
  "$work/cert.pem" "$work/key.pem" "$hash" > "$work/web.yml"
"$EXPORTER" --web.listen-address="127.0.0.1:$EXPORTER_PORT" --web.config.file="$work/web.yml" >/dev/null 2>&1 &
pids+=($!)

# Request signer (/metrics with counters) and remote endpoint (/), one threaded server each.
/usr/bin/python3 - "$work/ports" <<'PY' &
import http.server, socketserver, sys, threading
counters = "".join('signer_requests_total{status_code="%d"} %d\n' % (code, n) for code, n in
                   [(200, 120), (201, 3), (302, 1), (400, 2), (404, 5), (500, 1), (503, 1)]).encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = counters if self.path == "/metrics" else b"ok"
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
servers = [S(("127.0.0.1", 0), H) for _ in range(2)]
with open(sys.argv[1] + ".tmp", "w") as f: f.write(" ".join(str(s.server_address[1]) for s in servers) + "\n")
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
threading.Thread(target=servers[0].serve_forever, daemon=True).start()
servers[1].serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
read -r SIGNER_PORT REMOTE_PORT < "$work/ports"
for _ in $(seq 100); do curl -sk -o /dev/null -u prometheus:bench-pass "https://localhost:$EXPORTER_PORT/metrics" && break; sleep 0.1; done

printf 'signer-pass\n' > "$work/password"
cat > "$work/prometheus.yml" <<YML
scrape_configs:
  - job_name: node_exporter
    scheme: https
    basic_auth: {username: prometheus, password: bench-pass}
    static_configs:
      - targets: ['localhost:$EXPORTER_PORT']
remote_write:
  - url: http://localhost:$SIGNER_PORT/api/v1/write
    basic_auth: {username: vela, password_file: $work/password}
YML
printf 'endpoint: http://127.0.0.1:%s/ingest\n' "$REMOTE_PORT" > "$work/signer.yaml"

quiet_vela_environment "$work"
unset NO_PROXY no_proxy
ours() {
  "$BIN" doctor monitoring status -c "$work/prometheus.yml" -r "$work/signer.yaml" -m node_load1,node_cpu --format json \
    > "$work/out.json"
}
theirs() {
  curl -sk -o /dev/null -u prometheus:bench-pass "https://localhost:$EXPORTER_PORT/metrics"
  for _ in 1 2 3 4; do /usr/bin/systemctl; done
  curl -s -o /dev/null "http://127.0.0.1:$REMOTE_PORT/"
  curl -s -o /dev/null -u vela:signer-pass "http://localhost:$SIGNER_PORT/metrics"
}

export VELA_TELEMETRY_CONSOLE_LOGGING=  # the document is the output
ours; theirs
/usr/bin/python3 - "$work/out.json" <<'PY' || { echo "unexpected result: $(cat "$work/out.json")" >&2; exit 1; }
import json, sys
d = json.load(open(sys.argv[1]))
assert d["scrapping"]["node-exporter"] == "OK" and d["metrics"]["node_load1"] == "OK", d
assert d["endpoint"]["status"] == "OK" and d["request-signer"]["success_count"] == 124, d
PY

o_runs=() t_runs=()
for _ in $(seq "$ROUNDS"); do
  s=$(date +%s.%N); ours; e=$(date +%s.%N); o_runs+=("$(calc "($e - $s) * 1000")")
  s=$(date +%s.%N); theirs; e=$(date +%s.%N); t_runs+=("$(calc "($e - $s) * 1000")")
done
o=$(printf '%s\n' "${o_runs[@]}" | median); t=$(printf '%s\n' "${t_runs[@]}" | median)
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "monitoring status: median $o ms; curl of the same endpoints: $t ms"
echo "ratio: $(calc "$o / $t")x; goal: at most 1.5 x curl + 20 ms = $(calc "$t * 1.5 + 20") ms" \
  "-> $(awk -v o="$o" -v t="$t" 'BEGIN {print (o <= t * 1.5 + 20) ? "met" : "missed"}')"
