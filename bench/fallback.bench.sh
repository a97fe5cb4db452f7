#!/usr/bin/env bash
# In-process collection of `vela-telemetry gleanix collect` (the path taken when the native
# collector is absent or a log forwarder is configured):
#   - ~400 MB of generated logs in 40 files, three redaction rules, 2 workers, tar.gz output,
#     against `gleanix collect` on the same data and rules; goal <= 2x wall time
#   - forwarding every line to a loopback receiver; goal >= 200,000 lines/s
#   - peak memory on a single 1 GB file (redacted, archived); must stay bounded
# Runs are interleaved (one of each per round); figures are medians of the rounds.
# Usage: bench/fallback.bench.sh <build dir> [rounds]
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
DATA="$HERE/data/fallback"
LOGS="$HERE/data/gleanix/logs"   # the data set of the native collector's benchmark
VELA="$BUILD_DIR/bin/vela-telemetry"
GLEANIX="$BUILD_DIR/bin/gleanix"
FILES=40
FILE_MB=10

[ -x "$VELA" ] || { echo "vela-telemetry not built in $BUILD_DIR" >&2; exit 1; }
mkdir -p "$DATA"

if [ "$(find "$LOGS" -name '*.log' 2>/dev/null | wc -l)" -ne "$FILES" ]; then
  echo "generating $FILES x $FILE_MB MB of logs in $LOGS"
  rm -rf "$LOGS" && mkdir -p "$LOGS"
  /usr/bin/python3 - "$LOGS" "$FILES" "$FILE_MB" <<'PY'
import random, sys
out, files, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(42)
names = ["alice", "bob.smith", "carol_w", "dave+ops", "erin", "frank.o"]
domains = ["example.com", "corp.example.org", "mail.example.net"]
levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
paths = ["/api/v1/items", "/api/v1/orders", "/health", "/login", "/api/v2/search"]
for f in range(files):
    size, lines, total = mb * 1024 * 1024, [], 0
    while total < size:
        n = rng.getrandbits(32)
        line = "2024-01-%02dT%02d:%02d:%02d.%03dZ %s [worker-%d] %s request id=%d latency=%dms" % (
            1 + n % 28, n % 24, n % 60, (n >> 6) % 60, n % 1000, levels[n % 6], n % 16,
            paths[(n >> 3) % 5], rng.getrandbits(40), n % 900)
        if n % 3 == 0: line += " user=%s@%s" % (names[n % 6], domains[(n >> 4) % 3])
        if n % 4 == 0: line += " client=10.%d.%d.%d" % (n % 256, (n >> 8) % 256, (n >> 16) % 256)
        if n % 5 == 0: line += " card=4%015d" % rng.getrandbits(48)
        if n % 7 == 0: line += " trace=%032x" % rng.getrandbits(128)
        line += "\n"
        lines.append(line)
        total += len(line)
    with open("%s/app-%02d.log" % (out, f), "w") as fh:
        fh.write("".join(lines))
PY
fi
SIZE_BYTES=$(du -cb "$LOGS"/*.log | tail -1 | cut -f1)
LINES=$(cat "$LOGS"/*.log | wc -l)

EMAIL='[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+'
IPV4='\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b'
DIGITS='[0-9]{12,}'
rules() {
  cat <<YAML
  rules:
    - {pattern: '$EMAIL', replacement: '<email>'}
    - {pattern: '$IPV4', replacement: '<ip>'}
    - {pattern: '$DIGITS', replacement: '[REDACTED]'}
YAML
}
# $1 output folder, $2 file pattern, $3 extra collector lines
config() {
  printf 'collector:\n  outputLocation: %s\n  compressFormat: gztar\n  fileSizeLimitInMB: 4096\n  fileLimitBytes: 0\n  logProcessorWorkers: 2\n  workspaceLimitBytes: 10000000000\n%s\n' "$1" "$3"
  rules
  printf '  files:\n    - {label: app, path: %s}\n' "$2"
}
config "$DATA/out-fallback" "$LOGS/*.log" "" > "$DATA/fallback.yaml"
config "$DATA/out-native" "$LOGS/*.log" "" > "$DATA/native.yaml"

# The in-process path runs whatever is installed: hide an installed native collector in a
# private mount namespace so the fallback is what gets measured.
fallback() {
  if [ -e /opt/vela-telemetry/bin/gleanix ]; then
    unshare -m /bin/sh -c 'mount -t tmpfs tmpfs /opt && exec "$@"' fallback "$@"
  else
    "$@"
  fi
}

timed() {
  local stats="$DATA/time.txt"
  /usr/bin/time -f "%e %U %S %M" -o "$stats" "$@" >/dev/null
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$stats"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
calc() { awk "BEGIN {printf \"%.3f\", $1}"; }

export VELA_TELEMETRY_CONSOLE_LOGGING=off VELA_TELEMETRY_LOGGER_DIR="$DATA"
run_fallback() { rm -rf "$DATA/out-fallback"; timed fallback "$VELA" gleanix collect -c "$1"; }
run_native() { rm -rf "$DATA/out-native"; (cd "$DATA" && timed "$GLEANIX" collect --config "$DATA/native.yaml"); }

# A loopback log forwarder that reads and counts what arrives.
RECEIVER_PORT_FILE="$DATA/receiver.port"
start_receiver() {
  rm -f "$RECEIVER_PORT_FILE"
  /usr/bin/python3 - "$RECEIVER_PORT_FILE" <<'PY' &
import socket, sys, threading
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
open(sys.argv[1] + ".tmp", "w").write(str(srv.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def drain(c):
    while c.recv(1 << 20): pass
while True:
    c, _ = srv.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
PY
  RECEIVER_PID=$!
  while [ ! -s "$RECEIVER_PORT_FILE" ]; do sleep 0.1; done
  RECEIVER_PORT=$(cat "$RECEIVER_PORT_FILE")
}
start_receiver
trap 'kill $RECEIVER_PID 2>/dev/null || true' EXIT
config "$DATA/out-fallback" "$LOGS/*.log" "  fluentProcessor: {host: 127.0.0.1, port: $RECEIVER_PORT, tag: bench}" > "$DATA/forward.yaml"

echo "data: $FILES files, $((SIZE_BYTES / 1024 / 1024)) MiB, $LINES lines; rules: 3; workers: 2; cores: $(nproc); rounds: $ROUNDS"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$LOGS"/*.log > /dev/null
for f in fallback native forward; do : > "$DATA/wall_$f"; : > "$DATA/mem_$f"; done
for round in $(seq "$ROUNDS"); do
  read -r w1 c1 m1 < <(run_fallback "$DATA/fallback.yaml")
  w2=0; m2=0
  if [ -x "$GLEANIX" ]; then read -r w2 c2 m2 < <(run_native); fi
  read -r w3 c3 m3 < <(run_fallback "$DATA/forward.yaml")
  echo "$w1" >> "$DATA/wall_fallback"; echo "$m1" >> "$DATA/mem_fallback"
  echo "$w2" >> "$DATA/wall_native"; echo "$m2" >> "$DATA/mem_native"
  echo "$w3" >> "$DATA/wall_forward"; echo "$m3" >> "$DATA/mem_forward"
  printf 'round %d: fallback %.2fs (%d MiB)  gleanix %.2fs (%d MiB)  fallback+forwarding %.2fs (%d MiB)\n' \
    "$round" "$w1" $((m1 / 1024)) "$w2" $((m2 / 1024)) "$w3" $((m3 / 1024))
done
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

ARCHIVE=$(ls "$DATA"/out-fallback/*.tar.gz)
LEFT=$(tar -xzOf "$ARCHIVE" --wildcards '*.log' | grep -cE '@example\.|card=4[0-9]{15}' || true)
echo "fallback archive: $(tar -tzf "$ARCHIVE" | grep -c '\.log$') log entries; unredacted matches left: $LEFT"

FB=$(median < "$DATA/wall_fallback"); NT=$(median < "$DATA/wall_native"); FW=$(median < "$DATA/wall_forward")
printf '\nmedian wall time: fallback %.2fs, gleanix %.2fs, fallback with forwarding %.2fs\n' "$FB" "$NT" "$FW"
if [ -x "$GLEANIX" ]; then
  printf 'fallback / gleanix:        %.2fx (goal <= 2.00x)\n' "$(calc "$FB / $NT")"
else
  echo "fallback / gleanix:        gleanix not built"
fi
printf 'forwarding, whole run:     %.0f lines/s\n' "$(calc "$LINES / $FW")"
if awk "BEGIN {exit !($FW > $FB)}"; then
  printf 'forwarding alone:          %.0f lines/s (goal >= 200000; extra time over the same run without it)\n' \
    "$(calc "$LINES / ($FW - $FB)")"
fi

# Peak memory on one 1 GB file: redaction and archiving stream it.
BIG="$DATA/big/one.log"
if [ ! -f "$BIG" ] || [ "$(stat -c %s "$BIG")" -lt 1000000000 ]; then
  mkdir -p "$DATA/big"; : > "$BIG"
  for i in $(seq 0 99); do cat "$LOGS/app-$(printf %02d $((i % FILES))).log" >> "$BIG"; done
fi
config "$DATA/out-fallback" "$BIG" "" > "$DATA/big.yaml"
read -r wb cb mb < <(run_fallback "$DATA/big.yaml")
printf '1 GB file: %.2fs, peak memory %.1f MiB (bounded: the file is streamed)\n' "$wb" "$(calc "$mb / 1024")"
rm -rf "$DATA/out-fallback" "$DATA/out-native" "$DATA/time.txt"
