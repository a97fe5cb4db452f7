#!/usr/bin/env bash
# ADLS Gen2 and Cloud Storage upload figures against a loopback sink that speaks just enough of
# both protocols (token endpoint, DFS create/append/flush, JSON API resumable sessions) and
# throws the bytes away:
#   ADLS, 1 GiB text file   (UTF-8 check + line-end normalisation, streamed)
#   ADLS, gzip of 1 GiB     (streamed decompression)
#   GCS,  1 GiB binary file (resumable session, streamed from the file)
# Each: peak memory (goal: under 64 MB) and throughput, next to `curl -T` of the same file to
# the same server. Runs interleaved, medians of RUNS runs.
# Usage: bench/storage_azure_gcs.bench.sh BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
BUILD_DIR=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
VELA="$BUILD_DIR/bin/vela-telemetry"
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}

WORK=$(mktemp -d /tmp/storage-azure-gcs-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

cat > "$WORK/sink.py" <<'PY'
import json, re, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sessions = {}

class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass

    def drain(self):
        left = int(self.headers.get("Content-Length") or 0)
        got = 0
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk: break
            got += len(chunk); left -= len(chunk)
        return got

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.drain()
        if self.path.endswith("/oauth2/v2.0/token"):
            return self.answer(200, json.dumps({"access_token": "bench", "expires_in": 3600, "token_type": "Bearer"}).encode())
        if "uploadType=resumable" in self.path:
            sid = str(len(sessions) + 1); sessions[sid] = 0
            host = self.headers["Host"]
            return self.answer(200, headers=[("Location", "http://%s/upload/session?upload_id=%s" % (host, sid))])
        self.answer(200, b"{}")

    def do_PUT(self):
        got = self.drain()
        m = re.search(r"upload_id=(\d+)", self.path)
        if m:
            r = re.match(r"bytes (\d+)-(\d+)/(\d+)", self.headers.get("Content-Range", ""))
            sessions[m.group(1)] += got
            if r and int(r.group(2)) + 1 == int(r.group(3)):
                return self.answer(200, json.dumps({"size": str(sessions[m.group(1)])}).encode())
            return self.answer(308, headers=[("Range", "bytes=0-%d" % (sessions[m.group(1)] - 1))])
        self.answer(201 if "resource=file" in self.path else 200)

    def do_PATCH(self):
        self.drain()
        self.answer(202 if "action=append" in self.path else 200)

server = ThreadingHTTPServer(("127.0.0.1", 0), Sink)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
/usr/bin/python3 "$WORK/sink.py" > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")
URL="http://127.0.0.1:$PORT"

quiet_vela_environment "$WORK"
export AZURE_STORAGE_DFS_ENDPOINT="$URL/benchacct" AZURE_AUTHORITY_HOST="$URL" \
       AZURE_TENANT_ID=bench AZURE_CLIENT_ID=bench AZURE_CLIENT_SECRET=bench-only-secret \
       STORAGE_EMULATOR_HOST="127.0.0.1:$PORT"

echo "making the ${SIZE_MIB} MiB input files"
# Log-like text with CRLF line ends; its gzip; random bytes for GCS.
# (yes ends on SIGPIPE once head has enough: not a failure)
(yes '2026-12-15 13:14:15,123 INFO [worker-7] request handled in 12 ms, status ok'$'\r' || true) \
  | head -c $((SIZE_MIB * 1048576)) > "$WORK/big.log"
gzip -1 -c "$WORK/big.log" > "$WORK/big.log.gz"
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$WORK/big.bin"


for _ in $(seq "$RUNS"); do
  measure_into "$WORK/adls-text" "$VELA" storage abfs upload -a benchacct -c fs -f "$WORK/big.log" -l bench/big.log
  measure_into "$WORK/curl-text" curl -sS -f -T "$WORK/big.log" "$URL/plain/big.log"
  measure_into "$WORK/adls-gz" "$VELA" storage abfs upload -a benchacct -c fs -f "$WORK/big.log.gz" -l bench/big.log.gz
  measure_into "$WORK/gcs" "$VELA" storage gcs upload -b bench -f "$WORK/big.bin" -l bench/big.bin
  measure_into "$WORK/curl-bin" curl -sS -f -T "$WORK/big.bin" "$URL/plain/big.bin"
done

secs() { awk '{print $1}' "$1" | median; }
rss_mb() { awk '{print $2}' "$1" | median | awk '{printf "%.1f", $1 / 1024}'; }
rate() { awk -v s="$1" -v m="$SIZE_MIB" 'BEGIN {printf "%.0f", m / s}'; }
report() {  # name, figures file, reference file
  local s r; s=$(secs "$2"); r=$(secs "$3")
  printf '%-34s %6.2f s %6s MiB/s   peak %6s MB   curl -T: %6.2f s %6s MiB/s   ratio %.2f\n' \
    "$1" "$s" "$(rate "$s")" "$(rss_mb "$2")" "$r" "$(rate "$r")" "$(awk -v a="$s" -v b="$r" 'BEGIN {print b / a}')"
}
echo "medians of $RUNS interleaved runs, ${SIZE_MIB} MiB each (ratio: curl time / our time)"
report "ADLS text (CRLF -> LF)" "$WORK/adls-text" "$WORK/curl-text"
report "ADLS gzip (decompressed)" "$WORK/adls-gz" "$WORK/curl-text"
report "GCS resumable" "$WORK/gcs" "$WORK/curl-bin"
echo "peak memory of curl -T: $(rss_mb "$WORK/curl-bin") MB"
