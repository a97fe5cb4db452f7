#!/usr/bin/env bash
# Start-up cost of vela-telemetry: wall time of `--version` and of a usage error against
# /bin/true (the floor of starting any process), and peak memory of `--version`.
# Medians over several rounds; within a round the commands run one after another, so the
# rounds interleave them. Usage: bench/cli.bench.sh <build dir>
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
VT="$BUILD_DIR/bin/vela-telemetry"
ROUNDS=${ROUNDS:-5}
RUNS=${RUNS:-100}
[ -x "$VT" ] || { echo "no $VT: build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"   # no files/VERSION here, nothing of the repository in the way
export VELA_TELEMETRY_LOGGER_DIR="$work"

for round in $(seq "$ROUNDS"); do
  hyperfine -N -i --warmup 10 --runs "$RUNS" --style none --export-json "$work/round$round.json" \
    -n true "/bin/true" \
    -n version "$VT --version" \
    -n usage-error "$VT storage s3 upload --bucket b" >/dev/null 2>&1
done

rss_kb() {  # peak resident set of one run, in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
for i in $(seq 9); do
  echo "true $(rss_kb /bin/true)"
  echo "version $(rss_kb "$VT" --version)"
done >"$work/rss.txt"

# The dynamic loader's share, which wall time on a busy machine hides: libraries mapped at
# start and the cycles ld.so spends before main (median of several runs).
libraries=$(ldd "$VT" | wc -l)
loader_cycles=$(for i in $(seq 9); do
  LD_DEBUG=statistics "$VT" --version 2>&1 >/dev/null |
    awk '/total startup time in dynamic loader/ {print $(NF-1)}'
done | sort -n | sed -n 5p)
echo "libraries loaded at start: $libraries   dynamic loader: $loader_cycles cycles (median)"

/usr/bin/python3 - "$work" "$ROUNDS" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
medians, cpu = {}, {}
for r in range(1, rounds + 1):
    for res in json.load(open(f"{work}/round{r}.json"))["results"]:
        medians.setdefault(res["command"], []).append(res["median"])
        cpu.setdefault(res["command"], []).append(res["user"] + res["system"])
wall = {name: statistics.median(v) * 1000 for name, v in medians.items()}
cpu = {name: statistics.median(v) * 1000 for name, v in cpu.items()}
rss = {}
for line in open(f"{work}/rss.txt"):
    name, kb = line.split()
    rss.setdefault(name, []).append(int(kb))
rss = {name: statistics.median(v) for name, v in rss.items()}

floor = wall["true"]
# Wall time suffers from whatever else runs on the machine; the CPU time (user + system, mean
# per run) shows the program's own share.
print(f"{'command':<28}{'median wall':>14}{'vs /bin/true':>14}{'cpu':>12}")
for name, label in [("true", "/bin/true"), ("version", "vela-telemetry --version"), ("usage-error", "usage error (exit 2)")]:
    print(f"{label:<28}{wall[name]:>11.2f} ms{wall[name] / floor:>13.1f}x{cpu[name]:>9.2f} ms")
print()
print(f"peak RSS  /bin/true: {rss['true'] / 1024:.1f} MiB   vela-telemetry --version: {rss['version'] / 1024:.1f} MiB"
      f"   ratio {rss['version'] / rss['true']:.1f}x")
limit_ok = wall["version"] < 10 and wall["usage-error"] < 10 and rss["version"] < 10 * 1000
print("targets (< 10 ms each, < 10 MB):", "met" if limit_ok else "NOT met")
PY
