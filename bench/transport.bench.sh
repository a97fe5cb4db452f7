#!/usr/bin/env bash
# HTTP transport figures against a loopback cpp-httplib server, next to curl on the same server,
# runs interleaved, medians:
#  1. 2000 small GETs in one process (connection reuse) vs one curl run fetching the same 2000 URLs.
#  2. Download of 1 GiB into a file: time and peak memory vs curl -o.
#  3. Upload of a 1 GiB file as a PUT body: time and peak memory vs curl -T.
# Usage: bench/transport.bench.sh BUILD_DIR
set -euo pipefail
BUILD_DIR=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
TOOL="$BUILD_DIR/bin/transport-bench"
RUNS=${RUNS:-5}
BIG_RUNS=${BIG_RUNS:-3}
COUNT=${COUNT:-2000}
[ -x "$TOOL" ] || { echo "transport-bench is not built (cmake --build $BUILD_DIR --target transport-bench)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/transport-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$SERVER_PID" ] && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy

mkfifo "$WORK/server-in"
"$TOOL" serve < "$WORK/server-in" > "$WORK/server-out" &
SERVER_PID=$!
exec 3> "$WORK/server-in"  # the server runs until this closes
for _ in $(seq 100); do [ -s "$WORK/server-out" ] && break; sleep 0.1; done
read -r PORT < "$WORK/server-out"
BASE="http://127.0.0.1:$PORT"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
# Prints "seconds max_rss_kib" of one run of the command.
measure() { /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" > /dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; cat "$WORK/time"; }
ratio() { echo "$1 / $2" | bc -l; }

for _ in $(seq "$COUNT"); do echo "url = \"$BASE/small\""; echo 'output = "/dev/null"'; done > "$WORK/curl-urls"

echo "$COUNT sequential small GETs on one connection, $RUNS runs each, interleaved"
: > "$WORK/t.s"; : > "$WORK/c.s"
for _ in $(seq "$RUNS"); do
  measure "$TOOL" get "$BASE/small" "$COUNT" | awk '{print $1}' >> "$WORK/t.s"
  measure curl -s -K "$WORK/curl-urls" | awk '{print $1}' >> "$WORK/c.s"
done
T=$(median < "$WORK/t.s"); C=$(median < "$WORK/c.s")
printf '  transport: median %s s (%.0f requests/s)\n' "$T" "$(ratio "$COUNT" "$T")"
printf '  curl:      median %s s (%.0f requests/s); time ratio transport/curl %.2f\n' "$C" "$(ratio "$COUNT" "$C")" "$(ratio "$T" "$C")"

SIZE=$((1024 * 1024 * 1024))
echo "download of 1 GiB into a file, $BIG_RUNS runs each, interleaved"
: > "$WORK/t.s"; : > "$WORK/t.rss"; : > "$WORK/c.s"
for _ in $(seq "$BIG_RUNS"); do
  read -r secs rss < <(measure "$TOOL" download "$BASE/big?size=$SIZE" "$WORK/down.bin")
  echo "$secs" >> "$WORK/t.s"; echo "$rss" >> "$WORK/t.rss"; rm -f "$WORK/down.bin"
  measure curl -s -o "$WORK/down.bin" "$BASE/big?size=$SIZE" | awk '{print $1}' >> "$WORK/c.s"; rm -f "$WORK/down.bin"
done
T=$(median < "$WORK/t.s"); C=$(median < "$WORK/c.s"); RSS=$(median < "$WORK/t.rss")
printf '  transport: median %s s = %.0f MiB/s, peak memory %s KiB\n' "$T" "$(ratio 1024 "$T")" "$RSS"
printf '  curl -o:   median %s s = %.0f MiB/s; throughput ratio transport/curl %.2f\n' "$C" "$(ratio 1024 "$C")" "$(ratio "$C" "$T")"

echo "upload of a 1 GiB file as a PUT body, $BIG_RUNS runs each, interleaved"
head -c "$SIZE" /dev/zero > "$WORK/up.bin"
: > "$WORK/t.s"; : > "$WORK/t.rss"; : > "$WORK/c.s"
for _ in $(seq "$BIG_RUNS"); do
  read -r secs rss < <(measure "$TOOL" upload "$WORK/up.bin" "$BASE/sink")
  echo "$secs" >> "$WORK/t.s"; echo "$rss" >> "$WORK/t.rss"
  measure curl -s -o /dev/null -T "$WORK/up.bin" "$BASE/sink" | awk '{print $1}' >> "$WORK/c.s"
done
T=$(median < "$WORK/t.s"); C=$(median < "$WORK/c.s"); RSS=$(median < "$WORK/t.rss")
printf '  transport: median %s s = %.0f MiB/s, peak memory %s KiB\n' "$T" "$(ratio 1024 "$T")" "$RSS"
printf '  curl -T:   median %s s = %.0f MiB/s; throughput ratio transport/curl %.2f\n' "$C" "$(ratio 1024 "$C")" "$(ratio "$C" "$T")"
