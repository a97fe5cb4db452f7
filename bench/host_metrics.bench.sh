#!/usr/bin/env bash
# Host statistics reader against the tools people reach for, same run, medians over rounds
# that interleave the commands:
#   1. a host sample (CPU window aside) vs `cat` of the same /proc and /sys files   goal <= 2x
#   2. the largest folders of a 100,000-file log tree vs `du -s`                     goal <= 1.0x
#   3. 10,000 TCP sockets counted by state vs `ss -tan | wc -l`                      goal <= 1.0x
#   4. the process list with 1,000 extra processes vs `ps aux`
# Needs root for 3 (a private network namespace holds the sockets). hyperfine runs each pair.
# Usage: bench/host_metrics.bench.sh <build dir>
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
TOOL="$BUILD_DIR/bin/host-metrics-bench"
[ -x "$TOOL" ] || TOOL="$BUILD_DIR/bench/host-metrics-bench"
[ -x "$TOOL" ] || { echo "no host-metrics-bench: build the target first" >&2; exit 1; }
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-30}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"

work=$(mktemp -d)
cleanup() {
  [ -n "${sleepers:-}" ] && kill $sleepers 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# compare NAME REFERENCE_COMMAND OUR_COMMAND: prints the medians and our time over theirs.
compare() {
  local name=$1 theirs=$2 ours=$3
  for round in $(seq "$ROUNDS"); do
    hyperfine -N -i --warmup 3 --runs "$RUNS" --style none --export-json "$work/$name.$round.json" \
      -n reference "$theirs" -n ours "$ours" >/dev/null 2>&1
  done
  local ref our
  ref=$(for f in "$work/$name".*.json; do jq '.results[0].median' "$f"; done | median)
  our=$(for f in "$work/$name".*.json; do jq '.results[1].median' "$f"; done | median)
  printf '%-10s reference %8.2f ms   ours %8.2f ms   ratio %s\n' "$name" \
    "$(calc "$ref * 1000")" "$(calc "$our * 1000")" "$(calc "$our / $ref")"
}

# 1. The files a sample reads, through one cat (hyperfine -N runs no shell, so a script file).
files=(/proc/stat /proc/cpuinfo /proc/loadavg /proc/meminfo /proc/vmstat /proc/self/mounts
       /proc/partitions /proc/diskstats /proc/net/tcp /proc/net/tcp6 /proc/net/dev
       /sys/devices/system/cpu/online)
compare sample "cat ${files[*]}" "$TOOL sample"

# 2. 100 folders x 1,000 files of 1 KiB (each folder 10 sub-folders deep in two levels).
logs="$work/log"
for d in $(seq 100); do
  for s in $(seq 10); do mkdir -p "$logs/app$d/part$s"; done
done
/usr/bin/python3 - "$logs" <<'PY'
import os, sys
root = sys.argv[1]
block = b"x" * 1024
for d in range(1, 101):
    for s in range(1, 11):
        folder = os.path.join(root, "app%d" % d, "part%d" % s)
        for f in range(100):
            with open(os.path.join(folder, "f%d.log" % f), "wb") as out:
                out.write(block)
PY
compare varlog "du -s $logs" "$TOOL varlog $logs"

# 3. 10,000 sockets (5,000 connected pairs) on the loopback of a private network namespace.
cat >"$work/holder.py" <<'PY'
import socket, sys, time
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(1024)
held = []
for _ in range(5000):
    c = socket.create_connection(listener.getsockname()); a, _ = listener.accept(); held += [c, a]
open(sys.argv[1], "w").close()
time.sleep(3600)
PY
cat >"$work/ss-count.sh" <<'SH'
#!/bin/sh
ss -tan | wc -l
SH
chmod +x "$work/ss-count.sh"
cat >"$work/sockets.sh" <<SH
set -e
ulimit -n 20000
ip link set lo up
/usr/bin/python3 "$work/holder.py" "$work/ready" & holder=\$!
while [ ! -e "$work/ready" ]; do sleep 0.1; done
$(declare -f median calc compare)
work="$work" ROUNDS=$ROUNDS RUNS=$RUNS
compare sockets "$work/ss-count.sh" "$TOOL sockets"
kill \$holder
SH
if unshare -n true 2>/dev/null; then
  unshare -n bash "$work/sockets.sh"
else
  echo "sockets    skipped: no network namespace (run as root)"
fi

# 4. 1,000 extra processes.
sleepers=""
for i in $(seq 1000); do sleep 600 & sleepers="$sleepers $!"; done
compare processes "ps aux" "$TOOL processes"
echo "(shared, loaded machine: figures as measured in this run)"
