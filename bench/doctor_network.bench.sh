#!/usr/bin/env bash
# `doctor network status` on a node of its own (private network and mount namespaces; root):
#   1. every probe answering, no scan: wall time vs `curl` of the same URLs one after another
#      (goal <= 1.5x), medians over interleaved rounds
#   2. `doctor tethra report --skip-tcpdump` of 200 MB of logs vs `zip -r` of the same files
#      (goal <= 1.2x, peak RSS < 32 MB), interleaved, medians
#   3. `doctor fluentd status` over a 100,000-file buffer tree vs `du -sb` of it (goal <= 1.5x),
#      interleaved, medians; its network part meets the answering servers of 1.
#   4. every peer silent and a proxy set: the document still comes, under 55 s, the probes that got
#      no time named
# Public names are served from loopback addresses through /etc/hosts; a test CA is laid over the
# system bundle; /var/log is a private tmpfs. The generated logs and buffer tree are kept in
# $BENCH_CACHE (default /var/tmp/vela-bench) for later runs.
# Usage: bench/doctor_network.bench.sh <build dir>
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
BIN="$BUILD_DIR/bin/vela-telemetry"
[ -x "$BIN" ] || { echo "no $BIN: build vela-telemetry first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network and mount namespaces)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-5}
BENCH_CACHE=${BENCH_CACHE:-/var/tmp/vela-bench}

if [ "${1:-}" != "--inside" ] && [ -z "${VELA_BENCH_INSIDE:-}" ]; then
  exec env VELA_BENCH_INSIDE=1 unshare -n -m bash "$0" "$BUILD_DIR"
fi
source "$HERE/lib.sh"
mount --make-rprivate /
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

names="archive.quorvan.com quorvan-service-delivery-cache.s3.amazonaws.com api.us-west-1.ingestra.velacloud.io vela-ingestra-prod.s3.us-west-1.amazonaws.com"
{ echo "127.0.0.1 localhost"; echo "127.0.0.2 quorvan.com"; for n in $names; do echo "127.0.0.3 $n"; done; } > "$work/hosts"
printf 'nameserver 127.0.0.53\n' > "$work/resolv.conf"
printf 'hosts: files\n' > "$work/nsswitch.conf"
# A copy of /etc laid over it, so the bench can change what it needs (names, CA, agent proxy).
cp -a /etc "$work/etc" 2>/dev/null || true
mount --bind "$work/etc" /etc
cp "$work/hosts" /etc/hosts
cp "$work/resolv.conf" /etc/resolv.conf
cp "$work/nsswitch.conf" /etc/nsswitch.conf

# Test CA and a server certificate for every name.
san="subjectAltName=DNS:quorvan.com"; for n in $names; do san="$san,DNS:$n"; done
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench-ca -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
echo "$san" > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
  -extfile "$work/ext" -out "$work/server.crt" 2>/dev/null
rm -f /etc/ssl/certs/ca-certificates.crt && cp "$work/ca.crt" /etc/ssl/certs/ca-certificates.crt

/usr/bin/python3 - "$work" <<'PY' &
import http.server, socketserver, ssl, sys, threading
work = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
    def log_message(self, *a): pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
plain = S(("127.0.0.2", 80), H)
tls = S(("127.0.0.3", 443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(work + "/server.crt", work + "/server.key")
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
threading.Thread(target=plain.serve_forever, daemon=True).start()
tls.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null https://archive.quorvan.com/ && break; sleep 0.1; done

export VELA_TELEMETRY_LOGGER_DIR="$work"  # the console stays on: the document is the output
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy NO_PROXY no_proxy
urls="https://archive.quorvan.com https://quorvan-service-delivery-cache.s3.amazonaws.com https://api.us-west-1.ingestra.velacloud.io https://vela-ingestra-prod.s3.us-west-1.amazonaws.com"
curl_all() { for u in $urls; do curl -s -o /dev/null "$u"; done; exec 3<>/dev/tcp/quorvan.com/80; exec 3>&-; }

ours=() theirs=()
for _ in $(seq "$ROUNDS"); do
  s=$(date +%s.%N); "$BIN" doctor network status --format json > "$work/out.json"; e=$(date +%s.%N)
  ours+=("$(calc "$e - $s")")
  s=$(date +%s.%N); curl_all; e=$(date +%s.%N)
  theirs+=("$(calc "$e - $s")")
done
grep -q '"archiveQuorvanComAccessible": "OK"' "$work/out.json" || { echo "probes did not answer: $(cat "$work/out.json")" >&2; exit 1; }
o=$(printf '%s\n' "${ours[@]}" | median); t=$(printf '%s\n' "${theirs[@]}" | median)
printf '1. all answering   ours %6.3f s   sequential curl %6.3f s   ratio %s (goal <= 1.5)\n' "$o" "$t" "$(calc "$o / $t")"

# 2. tethra report: the collected logs are 4 x 50 MB of generated application logs, laid over the
# fixed paths on a private /var/log; zip -r packs the same four files (through links, which it
# follows) from one folder.
LOGS="$BENCH_CACHE/tethra-logs"
generate_logs "$LOGS" 4 50
mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir -p "$work/zip-source"
i=0
for name in messages autossh-GATEWAY.log autossh-KNOX.log socket_wait_cleanup.log; do
  touch "/var/log/$name" && mount --bind "$LOGS/app-0$i.log" "/var/log/$name"
  ln -s "$LOGS/app-0$i.log" "$work/zip-source/$name"
  i=$((i + 1))
done
mkdir -p /etc/skyhop && printf 'relayServer = "https://127.0.0.1:1"\n' > /etc/skyhop/config.toml
mkdir -p "$work/reports"
: > "$work/ours2" && : > "$work/zip2"
for r in $(seq "$ROUNDS"); do
  /usr/bin/time -f '%e %M' -o "$work/t" "$BIN" doctor tethra report --skip-tcpdump --output "$work/reports/ours-$r" \
    > /dev/null 2> "$work/err" || { echo "tethra report failed: $(cat "$work/err")" >&2; exit 1; }
  cat "$work/t" >> "$work/ours2"
  /usr/bin/time -f '%e %M' -o "$work/t" sh -c "cd '$work/zip-source' && zip -qr '$work/reports/zip-$r.zip' ." > /dev/null
  cat "$work/t" >> "$work/zip2"
  rm -f "$work/reports/ours-$r.zip" "$work/reports/zip-$r.zip"
done
rm -rf /etc/skyhop
o=$(awk '{print $1}' "$work/ours2" | median); z=$(awk '{print $1}' "$work/zip2" | median)
rss=$(awk '{print $2}' "$work/ours2" | median)
printf '2. tethra report   ours %6.3f s   zip -r %6.3f s   ratio %s (goal <= 1.2)   peak RSS %s KiB (goal < 32768)\n' \
  "$o" "$z" "$(calc "$o / $z")" "$rss"

# 3. fluentd status: the agent installed, its buffers 100,000 files of 1-4 KiB in five buffer
# folders of 20 sub-folders each, beside a "pos" folder.
BUFFERS="$BENCH_CACHE/agent-buffers"
if [ "$(find "$BUFFERS" -type f 2>/dev/null | wc -l)" -ne 100001 ]; then
  echo "generating 100,000 buffer files in $BUFFERS"
  rm -rf "$BUFFERS"
  /usr/bin/python3 - "$BUFFERS" <<'PY'
import os, random, sys
root, rng = sys.argv[1], random.Random(7)
for b in ["buffer_s3", "buffer_ingestra", "buffer_databus", "buffer_cloudwatch", "metering_ingestra"]:
    for d in range(20):
        folder = os.path.join(root, b, "chunk-%02d" % d)
        os.makedirs(folder)
        for f in range(1000):
            with open(os.path.join(folder, "buffer.%04d.log" % f), "wb") as fh:
                fh.write(b"x" * rng.randint(1024, 4096))
os.makedirs(os.path.join(root, "pos"))
with open(os.path.join(root, "pos", "agent.pos"), "w") as fh:
    fh.write("0\n")
PY
fi
mkdir -p /etc/vela-logging-agent /var/log/vela-logging-agent
printf '# CONFIGURED BY SALT\n' > /etc/vela-logging-agent/vela-logging-agent.conf
mount --bind "$BUFFERS" /var/log/vela-logging-agent
: > "$work/ours3" && : > "$work/du3"
for _ in $(seq "$ROUNDS"); do
  s=$(date +%s.%N); "$BIN" doctor fluentd status --format json > "$work/out3.json"; e=$(date +%s.%N)
  echo "$(calc "$e - $s")" >> "$work/ours3"
  s=$(date +%s.%N); du -sb /var/log/vela-logging-agent > /dev/null; e=$(date +%s.%N)
  echo "$(calc "$e - $s")" >> "$work/du3"
done
grep -q '"metering_ingestra"' "$work/out3.json" || { echo "no buffers in: $(head -c 300 "$work/out3.json")" >&2; exit 1; }
o=$(median < "$work/ours3"); d=$(median < "$work/du3")
printf '3. fluentd status  ours %6.3f s   du -sb %6.3f s   ratio %s (goal <= 1.5)\n' "$o" "$d" "$(calc "$o / $d")"
umount /var/log/vela-logging-agent
rm -rf /etc/vela-logging-agent

# 4. Every name on a listener whose queue is full (connections never complete), a proxy set.
kill "${pids[@]}" 2>/dev/null || true; pids=()
{ echo "127.0.0.1 localhost"; for n in quorvan.com $names proxy.bench; do echo "127.0.0.9 $n"; done; } > /etc/hosts
/usr/bin/python3 - <<'PY' &
import socket, time
held = []
for port in (80, 443, 3128):
    s = socket.socket(); s.bind(("127.0.0.9", port)); s.listen(0); held.append(s)
    for _ in range(4):
        c = socket.socket(); c.setblocking(False)
        try: c.connect(("127.0.0.9", port))
        except BlockingIOError: pass
        held.append(c)
time.sleep(600)
PY
pids+=($!)
sleep 1
mkdir -p /etc/vela-logging-agent
printf 'proxy_url http://proxy.bench:3128\nproxy_username bench\nproxy_password secret\n' > /etc/vela-logging-agent/output_ingestra.conf
s=$(date +%s.%N); "$BIN" doctor network status --format json > "$work/out2.json" || true; e=$(date +%s.%N)
printf '4. all silent      ours %6.3f s (goal < 55 s); document: %s\n' "$(calc "$e - $s")" \
  "$(head -c 200 "$work/out2.json")"
grep -ho "Time limit reached[^\"]*" "$work"/*.log | tail -1 | cut -c1-200 || true
