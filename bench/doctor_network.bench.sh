#!/usr/bin/env bash
# `doctor network status` on a node of its own (private network and mount namespaces; root):
#   1. every probe answering, no scan: wall time vs `curl` of the same URLs one after another
#      (goal <= 1.5x), medians over interleaved rounds
#   2. the same with the neighbour scan on a /24 holding 40 neighbours, ten of them listening on
#      the bootstrap port (goal < 2.5 s), in the rounds of 1
#   3. `doctor tethra report --skip-tcpdump` of 200 MB of logs vs `zip -r` of the same files
#      (goal <= 1.2x, peak RSS < 32 MB), interleaved, medians
#   4. `doctor fluentd status` over a 100,000-file buffer tree vs `du -sb` of it (goal <= 1.5x),
#      interleaved, medians; its network part meets the answering servers of 1.
#   5. every peer silent and a proxy set: the document still comes, under 55 s, the probes that got
#      no time named
# ONLY="<words>" runs some of them: answering, scan, tethra, fluentd, silent (e.g. ONLY=scan).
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
pids=() scan_pids=()
cleanup() {
  for p in "${pids[@]}" "${scan_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
want() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }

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

setpriv --pdeathsig KILL /usr/bin/python3 - "$work" <<'PY' &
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

# 2. The scan's /24: a bridge in a hub namespace joins this namespace's default interface (scan0,
# .1) and 40 neighbours (.11 to .50), each a namespace of its own whose kernel answers ARP;
# every fourth serves on the bootstrap port. The namespaces are held by sleeping processes (no
# names under /run) that the trap kills and that die with this script in any case.
SCAN_NET=10.98.0 NEIGHBOURS=40
neighbour_address() { echo "$SCAN_NET.$((10 + $1))"; }
listens_on_bootstrap_port() { [ $((($1 - 1) % 4)) -eq 0 ]; }
hold_namespace() { setpriv --pdeathsig KILL unshare -n sleep 3600 & scan_pids+=($!); }
wait_for_namespace() {
  local own theirs
  own=$(readlink /proc/self/ns/net)
  for _ in $(seq 500); do
    theirs=$(readlink "/proc/$1/ns/net" 2>/dev/null) || break
    [ "$theirs" != "$own" ] && return 0
    sleep 0.01
  done
  echo "namespace holder $1 did not start" >&2; exit 1
}
build_scan_segment() {
  local hub i p
  local -a neighbours=()
  hold_namespace; hub=$!
  for i in $(seq "$NEIGHBOURS"); do hold_namespace; neighbours[i]=$!; done
  for p in "$hub" "${neighbours[@]}"; do wait_for_namespace "$p"; done
  {
    echo "link add scan0 type veth peer name up0 netns $hub"
    for i in $(seq "$NEIGHBOURS"); do echo "link add n$i netns $hub type veth peer name eth0 netns ${neighbours[i]}"; done
  } | ip -batch -
  {
    echo "link set lo up"
    echo "link add br0 type bridge forward_delay 0"
    echo "link set br0 up"
    echo "link set up0 master br0 up"
    for i in $(seq "$NEIGHBOURS"); do echo "link set n$i master br0 up"; done
  } | nsenter -t "$hub" -n ip -batch -
  for i in $(seq "$NEIGHBOURS"); do
    printf 'link set lo up\nlink set eth0 up\naddr add %s/24 dev eth0\n' "$(neighbour_address "$i")" |
      nsenter -t "${neighbours[i]}" -n ip -batch -
  done
  ip addr add "$SCAN_NET.1/24" dev scan0
  ip link set scan0 up
  ip route add default dev scan0
  mkdir -p "$work/empty"
  for i in $(seq "$NEIGHBOURS"); do
    listens_on_bootstrap_port "$i" || continue
    setpriv --pdeathsig KILL nsenter -t "${neighbours[i]}" -n /usr/bin/python3 -m http.server 7070 \
      --bind "$(neighbour_address "$i")" --directory "$work/empty" > /dev/null 2>&1 &
    scan_pids+=($!)
  done
  for i in $(seq "$NEIGHBOURS"); do
    listens_on_bootstrap_port "$i" || continue
    for _ in $(seq 500); do
      [ -n "$(nsenter -t "${neighbours[i]}" -n ss -ltnH 'sport = :7070')" ] && continue 2
      sleep 0.02
    done
    echo "no listener on $(neighbour_address "$i"):7070" >&2; exit 1
  done
}
# Killing the holders removes the namespaces and with them every veth, scan0 and its route.
remove_scan_segment() {
  [ ${#scan_pids[@]} -gt 0 ] || return 0
  kill "${scan_pids[@]}" 2>/dev/null || true
  wait "${scan_pids[@]}" 2>/dev/null || true
  scan_pids=()
}
# The document of a scanning run (its log in folder $2): all 40 neighbours, each once, the
# bootstrap port found exactly where it listens, the other probes answered; 40 is not over the
# cap, so no cut warning.
check_scan_document() {
  local log="$2/vela-telemetry.log" i a verdict
  /usr/bin/python3 - "$1" "$SCAN_NET" "$NEIGHBOURS" <<'PY' || exit 1
import json, sys
path, net, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
try:
    doc = json.load(open(path))
except ValueError as e:
    sys.exit("scan run printed no JSON document (%s): %s" % (e, open(path).read()[:300]))
want = sorted("%s.%d" % (net, 10 + i) for i in range(1, count + 1))
got = doc.get("neighbours", [])
problems = []
if sorted(got) != want: problems.append("neighbours %s" % got)
for key in ("neighbourScan", "anyNeighboursAccessible", "archiveQuorvanComAccessible"):
    if doc.get(key) not in (True, "OK"): problems.append("%s: %s" % (key, doc.get(key)))
if problems: sys.exit("scan document wrong: " + "; ".join(problems))
PY
  if grep -q "Found too many neightbours" "$log"; then
    echo "40 neighbours were cut: $(grep "Found too many" "$log")" >&2; exit 1
  fi
  for i in $(seq "$NEIGHBOURS"); do
    a=$(neighbour_address "$i")
    if listens_on_bootstrap_port "$i"; then verdict="could be reached"; else verdict="could NOT be reached"; fi
    grep -q "port 7070, $verdict on: $a\$" "$log" || { echo "no \"$verdict on: $a\" in $log" >&2; exit 1; }
  done
}

# 1 and 2 in the same rounds: plain, with the scan, curl.
if want scan; then build_scan_segment; fi
ours=() theirs=() scanning=()
for _ in $(seq "$ROUNDS"); do
  if want answering; then
    s=$(date +%s.%N); "$BIN" doctor network status --format json > "$work/out.json"; e=$(date +%s.%N)
    ours+=("$(calc "$e - $s")")
  fi
  if want scan; then
    rm -rf "$work/scan-log" && mkdir "$work/scan-log"
    s=$(date +%s.%N)
    VELA_TELEMETRY_LOGGER_DIR="$work/scan-log" \
      "$BIN" doctor network status --format json --scan-neighbours yes --include-neighbours > "$work/scan.json"
    e=$(date +%s.%N)
    scanning+=("$(calc "$e - $s")")
    check_scan_document "$work/scan.json" "$work/scan-log"
  fi
  if want answering; then
    s=$(date +%s.%N); curl_all; e=$(date +%s.%N)
    theirs+=("$(calc "$e - $s")")
  fi
done
if want answering; then
  grep -q '"archiveQuorvanComAccessible": "OK"' "$work/out.json" || { echo "probes did not answer: $(cat "$work/out.json")" >&2; exit 1; }
  o=$(printf '%s\n' "${ours[@]}" | median); t=$(printf '%s\n' "${theirs[@]}" | median)
  printf '1. all answering   ours %6.3f s   sequential curl %6.3f s   ratio %s (goal <= 1.5)\n' "$o" "$t" "$(calc "$o / $t")"
fi
if want scan; then
  printf '2. /24 scan, %d neighbours   ours %6.3f s (goal < 2.5 s)\n' "$NEIGHBOURS" "$(printf '%s\n' "${scanning[@]}" | median)"
  remove_scan_segment
fi

# 3. tethra report: the collected logs are 4 x 50 MB of generated application logs, laid over the
# fixed paths on a private /var/log; zip -r packs the same four files (through links, which it
# follows) from one folder.
if want tethra; then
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
  printf '3. tethra report   ours %6.3f s   zip -r %6.3f s   ratio %s (goal <= 1.2)   peak RSS %s KiB (goal < 32768)\n' \
    "$o" "$z" "$(calc "$o / $z")" "$rss"
fi

# 4. fluentd status: the agent installed, its buffers 100,000 files of 1-4 KiB in five buffer
# folders of 20 sub-folders each, beside a "pos" folder.
if want fluentd; then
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
  printf '4. fluentd status  ours %6.3f s   du -sb %6.3f s   ratio %s (goal <= 1.5)\n' "$o" "$d" "$(calc "$o / $d")"
  umount /var/log/vela-logging-agent
  rm -rf /etc/vela-logging-agent
fi

# 5. Every name on a listener whose queue is full (connections never complete), a proxy set.
if want silent; then
  kill "${pids[@]}" 2>/dev/null || true; pids=()
  { echo "127.0.0.1 localhost"; for n in quorvan.com $names proxy.bench; do echo "127.0.0.9 $n"; done; } > /etc/hosts
  setpriv --pdeathsig KILL /usr/bin/python3 - <<'PY' &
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
  printf '5. all silent      ours %6.3f s (goal < 55 s); document: %s\n' "$(calc "$e - $s")" \
    "$(head -c 200 "$work/out2.json")"
  grep -ho "Time limit reached[^\"]*" "$work"/*.log | tail -1 | cut -c1-200 || true
fi
