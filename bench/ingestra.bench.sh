#!/usr/bin/env bash
# Ingestion client figures against the loopback HTTPS ingestion double:
#  1. `ingestra put-record` of a small value: whole-process time (median) and peak memory,
#     next to curl posting a record of the same size to the same server.
#  2. `ingestra upload` of a 1 GiB file through an upload URL: peak memory and throughput,
#     against `curl -T` of the same file to the same server, runs interleaved, medians.
# Runs inside a private mount namespace where the system CA bundle is the double's test CA.
# Usage: bench/ingestra.bench.sh BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
BUILD_DIR=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
VELA="$BUILD_DIR/bin/vela-telemetry"
RUNS=${RUNS:-5}
BIG_RUNS=${BIG_RUNS:-3}

if [ "${INGESTRA_BENCH_IN_NS:-}" != 1 ]; then
  exec unshare -m --propagation private env INGESTRA_BENCH_IN_NS=1 bash "$0" "$@"
fi

WORK=$(mktemp -d /tmp/ingestra-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

start_ingestra_double "$BUILD_DIR"
printf '[default]\nvela_access_key_id = %s\nvela_private_key = %s\n' "$KEY_ID" "$SEED" > "$WORK/credentials"
chmod 600 "$WORK/credentials"

URL="https://127.0.0.1:$PORT"
mount --bind "$CA" /etc/ssl/certs/ca-certificates.crt
quiet_vela_environment "$WORK"

# Prints "seconds max_rss_kib" of one run of the command.
measure() { /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; cat "$WORK/time"; }
now_ms() { date +%s%N | cut -c1-13; }
elapsed_ms() { local s; s=$(now_ms); "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; echo $(( $(now_ms) - s )); }

echo "ingestra put-record (small value, loopback HTTPS double), $RUNS runs each, interleaved"
BODY='{"record":{"streamName":"sent","partitionKey":"bench","payloadSize":5,"headers":[{"name":"host","value":"bench"}],"payload":"aGVsbG8="}}'
: > "$WORK/vela.ms"; : > "$WORK/curl.ms"; : > "$WORK/vela.rss"; : > "$WORK/start.ms"
for _ in $(seq "$RUNS"); do
  # The program's own start-up (libraries, command tree, logging), shared by every command.
  elapsed_ms "$VELA" --version >> "$WORK/start.ms"
  elapsed_ms "$VELA" ingestra put-record -c "$WORK/credentials" -u "$URL" -s sent -v hello >> "$WORK/vela.ms"
  # curl sends a body of the same size in one HTTPS exchange with the same server (the upload
  # path, which takes no signature).
  elapsed_ms curl -s -o /dev/null --cacert "$CA" -X PUT -H 'Content-Type: application/json' -d "$BODY" "$URL/upload/sent/curl" >> "$WORK/curl.ms"
  measure "$VELA" ingestra put-record -c "$WORK/credentials" -u "$URL" -s sent -v hello | awk '{print $2}' >> "$WORK/vela.rss"
done
VELA_MS=$(median < "$WORK/vela.ms"); CURL_MS=$(median < "$WORK/curl.ms"); VELA_RSS=$(median < "$WORK/vela.rss")
START_MS=$(median < "$WORK/start.ms")
printf '  vela-telemetry put-record: median %s ms (goal < 30 ms), peak memory %s KiB\n' "$VELA_MS" "$VELA_RSS"
printf '  of which program start-up (vela-telemetry --version): median %s ms\n' "$START_MS"
printf '  curl PUT (reference):      median %s ms; ratio vela/curl %.2f\n' "$CURL_MS" "$(echo "$VELA_MS / $CURL_MS" | bc -l)"

echo "ingestra upload of a 1 GiB file through an upload URL, $BIG_RUNS runs each, interleaved"
truncate -s 1G "$WORK/big.bin"
: > "$WORK/vela.s"; : > "$WORK/curl.s"; : > "$WORK/vela.big.rss"
for i in $(seq "$BIG_RUNS"); do
  read -r secs rss < <(measure "$VELA" ingestra upload -c "$WORK/credentials" -u "$URL" -s pending -f "$WORK/big.bin")
  echo "$secs" >> "$WORK/vela.s"; echo "$rss" >> "$WORK/vela.big.rss"
  read -r secs _ < <(measure curl -s -o /dev/null --cacert "$CA" -T "$WORK/big.bin" "$URL/upload/pending/curl-$i")
  echo "$secs" >> "$WORK/curl.s"
done
VELA_S=$(median < "$WORK/vela.s"); CURL_S=$(median < "$WORK/curl.s"); BIG_RSS=$(median < "$WORK/vela.big.rss")
printf '  vela-telemetry upload: median %s s = %.0f MiB/s, peak memory %s KiB (goal < 32768 KiB)\n' \
  "$VELA_S" "$(echo "1024 / $VELA_S" | bc -l)" "$BIG_RSS"
printf '  curl -T (reference):   median %s s = %.0f MiB/s\n' "$CURL_S" "$(echo "1024 / $CURL_S" | bc -l)"
printf '  throughput ratio vela/curl: %.2f (goal >= 0.8)\n' "$(echo "$CURL_S / $VELA_S" | bc -l)"
# Closing its input stops the double; it exits 1 if any request carried a bad signature.
exec 3>&-
if wait "$SERVER_PID"; then echo "  every request's signature verified"; else echo "  BAD SIGNATURES seen by the double"; fi
SERVER_PID=""
