#!/usr/bin/env bash
# S3 figures against the signature-checking S3 double on loopback (tests/s3-double):
#   upload of a SIZE_MIB (1 GiB) file: time, throughput and peak memory (goal: under 64 MB),
#     next to `curl -T` of the same file to the same server, signed the same way (goal: >= 0.8x);
#   `storage s3 pull` of COUNT (1,000) small objects next to a sequential curl loop (goal: >= 3x).
# Runs interleaved, medians of RUNS runs. ADLS Gen2 and Cloud Storage figures come from
# storage_azure_gcs.bench.sh; another provider adds an upload_<name> function below and its
# name to PROVIDERS to be measured beside S3 against the same curl reference.
# Usage: bench/storage.bench.sh BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
BUILD_DIR=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
VELA="$BUILD_DIR/bin/vela-telemetry"
DOUBLE="$BUILD_DIR/tests/s3-double"
RUNS=${RUNS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
COUNT=${COUNT:-1000}
PROVIDERS=(s3)

[ -x "$DOUBLE" ] || { echo "build the s3-double target first (cmake --build $BUILD_DIR --target s3-double)"; exit 1; }
WORK=$(mktemp -d /tmp/storage-bench.XXXXXX)
SINK_PID=""
STORE_PID=""
cleanup() {
  for pid in $SINK_PID $STORE_PID; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

KEY=AKIDBENCH
SECRET=bench-only-secret
start_double() {  # output file, then the double's own options; prints nothing, sets LAST_PID
  "$DOUBLE" --key "$KEY:$SECRET" --bucket bench "${@:2}" > "$1" &
  LAST_PID=$!
  for _ in $(seq 100); do [ -s "$1" ] && return; sleep 0.1; done
  echo "s3-double did not start" >&2; exit 1
}
start_double "$WORK/sink.port" --discard-bodies; SINK_PID=$LAST_PID   # counts bytes, keeps nothing
start_double "$WORK/store.port"; STORE_PID=$LAST_PID                  # keeps objects for pull
SINK="http://127.0.0.1:$(cat "$WORK/sink.port")"
STORE="http://127.0.0.1:$(cat "$WORK/store.port")"

quiet_vela_environment "$WORK"
unset AWS_PROFILE AWS_ENDPOINT_URL_S3
export AWS_ACCESS_KEY_ID=$KEY AWS_SECRET_ACCESS_KEY=$SECRET AWS_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true
CURL_SIGN=(--aws-sigv4 "aws:amz:us-east-1:s3" --user "$KEY:$SECRET" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")

echo "making the ${SIZE_MIB} MiB input file and ${COUNT} small objects"
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$WORK/big.bin"
mkdir -p "$WORK/small"
for i in $(seq "$COUNT"); do printf 'object %d %0200d\n' "$i" 0 > "$WORK/small/o$i.txt"; done
AWS_ENDPOINT_URL=$STORE "$VELA" storage s3 upload -b bench -p "$WORK/small/*.txt" -l pull/


upload_s3() { AWS_ENDPOINT_URL=$SINK "$VELA" storage s3 upload -b bench -f "$WORK/big.bin" -l big.bin; }
upload_curl() { curl -sS -f "${CURL_SIGN[@]}" -T "$WORK/big.bin" "$SINK/bench/big-curl.bin"; }
pull_s3() { rm -rf "$WORK/pulled"; mkdir "$WORK/pulled"; AWS_ENDPOINT_URL=$STORE "$VELA" storage s3 pull -b bench -p pull/ -l "$WORK/pulled"; }
pull_curl() {  # the reference: one curl per object, one after another, keys known in advance
  rm -rf "$WORK/curled"; mkdir "$WORK/curled"
  for i in $(seq "$COUNT"); do curl -sS -f "${CURL_SIGN[@]}" -o "$WORK/curled/o$i.txt" "$STORE/bench/pull/o$i.txt"; done
}
export -f pull_s3 pull_curl upload_s3 upload_curl
export VELA WORK SINK STORE COUNT KEY SECRET

for _ in $(seq "$RUNS"); do
  for p in "${PROVIDERS[@]}"; do measure_into "$WORK/upload-$p" bash -c "upload_$p"; done
  measure_into "$WORK/upload-curl" bash -c "$(declare -p CURL_SIGN); $(declare -f upload_curl); upload_curl"
  measure_into "$WORK/pull-s3" bash -c pull_s3
  measure_into "$WORK/pull-curl" bash -c "$(declare -p CURL_SIGN); $(declare -f pull_curl); pull_curl"
done
[ "$(ls "$WORK/pulled" -R | grep -c '^o.*\.txt$')" -eq "$COUNT" ] || { echo "pull fetched the wrong number of files" >&2; exit 1; }

secs() { awk '{print $1}' "$1" | median; }
rss_mb() { awk '{print $2}' "$1" | median | awk '{printf "%.1f", $1 / 1024}'; }
rate() { awk -v s="$1" -v m="$SIZE_MIB" 'BEGIN {printf "%.0f", m / s}'; }
echo
echo "upload of ${SIZE_MIB} MiB to loopback (median of $RUNS)"
r=$(secs "$WORK/upload-curl")
for p in "${PROVIDERS[@]}"; do
  s=$(secs "$WORK/upload-$p")
  printf '  %-6s %6.2f s %6s MiB/s   peak %6s MB   curl -T: %6.2f s %6s MiB/s   throughput ratio %.2f (goal >= 0.8)\n' \
    "$p" "$s" "$(rate "$s")" "$(rss_mb "$WORK/upload-$p")" "$r" "$(rate "$r")" "$(awk -v a="$s" -v b="$r" 'BEGIN {print b / a}')"
done
s=$(secs "$WORK/pull-s3"); r=$(secs "$WORK/pull-curl")
printf 'pull of %d small objects: %.2f s, peak %s MB; sequential curl loop: %.2f s; speed-up %.1fx (goal >= 3x)\n' \
  "$COUNT" "$s" "$(rss_mb "$WORK/pull-s3")" "$r" "$(awk -v a="$s" -v b="$r" 'BEGIN {print b / a}')"
