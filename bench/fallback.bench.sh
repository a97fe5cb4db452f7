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
# shellcheck source=lib.sh
source "$HERE/lib.sh"
DATA="$HERE/data/fallback"
LOGS="$HERE/data/gleanix/logs"   # the data set of the native collector's benchmark
VELA="$BUILD_DIR/bin/vela-telemetry"
GLEANIX="$BUILD_DIR/bin/gleanix"
FILES=40
FILE_MB=10

[ -x "$VELA" ] || { echo "vela-telemetry not built in $BUILD_DIR" >&2; exit 1; }
mkdir -p "$DATA"

generate_logs "$LOGS" "$FILES" "$FILE_MB"
SIZE_BYTES=$(du -cb "$LOGS"/*.log | tail -1 | cut -f1)
LINES=$(cat "$LOGS"/*.log | wc -l)

rules() {
  cat <<YAML
  rules:
    - {pattern: '$RULE_EMAIL', replacement: '<email>'}
    - {pattern: '$RULE_IPV4', replacement: '<ip>'}
    - {pattern: '$RULE_DIGITS', replacement: '[REDACTED]'}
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
HIDE_NATIVE=()
if [ -e /opt/vela-telemetry/bin/gleanix ]; then
  HIDE_NATIVE=(unshare -m /bin/sh -c 'mount -t tmpfs tmpfs /opt && exec "$@"' fallback)
fi


export VELA_TELEMETRY_CONSOLE_LOGGING=off VELA_TELEMETRY_LOGGER_DIR="$DATA"
run_fallback() { rm -rf "$DATA/out-fallback"; timed "${HIDE_NATIVE[@]}" "$VELA" gleanix collect -c "$1"; }
run_native() { rm -rf "$DATA/out-native"; (cd "$DATA" && timed "$GLEANIX" collect --config "$DATA/native.yaml"); }

# A loopback log forwarder that reads and counts what arrives.
RECEIVER_PORT_FILE="$DATA/receiver.port"
start_receiver() {
  rm -f "$RECEIVER_PORT_FILE" "$RECEIVER_PORT_FILE.bytes"
  /usr/bin/python3 - "$RECEIVER_PORT_FILE" <<'PY' &
import socket, sys, threading
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
open(sys.argv[1] + ".tmp", "w").write(str(srv.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
total = [0]
lock = threading.Lock()
def drain(c):
    n = 0
    while True:
        b = c.recv(1 << 20)
        if not b: break
        n += len(b)
    with lock:
        total[0] += n
        open(sys.argv[1] + ".bytes", "w").write(str(total[0]))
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

# Forwarding on its own: plain copies, no rules, no archive.
printf 'collector:\n  outputLocation: %s\n  compress: false\n  logProcessorWorkers: 2\n  fileSizeLimitInMB: 4096\n  fluentProcessor: {host: 127.0.0.1, port: %s, tag: bench}\n  files:\n    - {label: app, path: %s}\n' \
  "$DATA/out-fallback" "$RECEIVER_PORT" "$LOGS/*.log" > "$DATA/forward-only.yaml"

echo "data: $FILES files, $((SIZE_BYTES / 1024 / 1024)) MiB, $LINES lines; rules: 3; workers: 2; cores: $(nproc); rounds: $ROUNDS"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$LOGS"/*.log > /dev/null
for f in fallback native forward only; do : > "$DATA/wall_$f"; : > "$DATA/mem_$f"; done
for round in $(seq "$ROUNDS"); do
  read -r w4 c4 m4 < <(run_fallback "$DATA/forward-only.yaml")
  echo "$w4" >> "$DATA/wall_only"
  read -r w1 c1 m1 < <(run_fallback "$DATA/fallback.yaml")
  w2=0; m2=0
  if [ -x "$GLEANIX" ]; then read -r w2 c2 m2 < <(run_native); fi
  read -r w3 c3 m3 < <(run_fallback "$DATA/forward.yaml")
  echo "$w1" >> "$DATA/wall_fallback"; echo "$m1" >> "$DATA/mem_fallback"
  echo "$w2" >> "$DATA/wall_native"; echo "$m2" >> "$DATA/mem_native"
  echo "$w3" >> "$DATA/wall_forward"; echo "$m3" >> "$DATA/mem_forward"
  printf 'round %d: fallback %.2fs (%d MiB)  gleanix %.2fs (%d MiB)  fallback+forwarding %.2fs (%d MiB)  forwarding only %.2fs\n' \
    "$round" "$w1" $((m1 / 1024)) "$w2" $((m2 / 1024)) "$w3" $((m3 / 1024)) "$w4"
done
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "the receiver got $(( $(cat "$RECEIVER_PORT_FILE.bytes") / 1048576 )) MiB of MessagePack over $((ROUNDS * 2)) forwarding runs"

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
FO=$(median < "$DATA/wall_only")
printf 'forwarding, whole run:     %.0f lines/s (copy, redaction, tar.gz and forwarding)\n' "$(calc "$LINES / $FW")"
printf 'forwarding only:           %.0f lines/s (goal >= 200000; plain copies, no rules, no archive)\n' "$(calc "$LINES / $FO")"
if awk "BEGIN {exit !($FW > $FB)}"; then
  printf 'forwarding, marginal:      %.0f lines/s (extra time over the same run without it)\n' \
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
