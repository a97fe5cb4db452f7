#!/usr/bin/env bash
# gleanix collect against the tools it replaces, on ~400 MB of generated logs (40 files) with
# three redaction rules, 2 file workers and one workspace:
#   - tar -cf - | pigz -6 -p <cores> of the same files, without redaction: the parallel
#     compressor an operator would reach for; goal <= 1.0x
#   - tar -czf of the same files (no redaction)
#   - a naive pipeline of the same work (cp, perl -pi -e with the same substitutions, tar -czf);
#     goal <= 0.5x
#   - archive size against tar | gzip -6 of the same redacted files; goal <= 1.02x
#   - peak memory of gleanix; goal <= workers x chunk x 1.3 + 64 MiB (about 90 MiB)
#   - CPU seconds per MiB beside the wall times
#   - redaction alone: MB/s per rule on one core, with and without JIT (Google Benchmark)
# Runs are interleaved (one of each tool per round); figures are medians of the rounds.
# Usage: bench/gleanix.bench.sh <build dir> [rounds]
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
source "$HERE/lib.sh"
DATA="$HERE/data/gleanix"
LOGS="$DATA/logs"
GLEANIX="$BUILD_DIR/bin/gleanix"
FILES=40
FILE_MB=10

[ -x "$GLEANIX" ] || { echo "gleanix not built in $BUILD_DIR" >&2; exit 1; }

# --- data: generated once, kept under bench/data (git-ignored)
generate_logs "$LOGS" "$FILES" "$FILE_MB"
SIZE_BYTES=$(du -cb "$LOGS"/*.log | tail -1 | cut -f1)

# --- the three rules, once for gleanix and once for perl
CONF="$DATA/collector.yaml"
cat > "$CONF" <<YAML
collector:
  outputLocation: $DATA/out-gleanix
  fileLimitBytes: 0
  workspaceLimitBytes: 10000000000
  logProcessorWorkers: 2
  files:
    - label: app
      path: $LOGS/*.log
  rules:
    - pattern: '$RULE_EMAIL'
      replacement: '<email>'
    - pattern: '$RULE_IPV4'
      replacement: '<ip>'
    - pattern: '$RULE_DIGITS'
YAML
PERL_EXPR="s/$RULE_EMAIL/<email>/g; s/$RULE_IPV4/<ip>/g; s/$RULE_DIGITS/[REDACTED]/g"

run_pigz() {
  rm -f "$DATA/pigz.tar.gz"
  timed /bin/bash -c 'tar -cf - -C "$1" . | pigz -6 -p "$2" > "$3"' pigz "$LOGS" "$(nproc)" "$DATA/pigz.tar.gz"
}

run_tar() {
  rm -f "$DATA/tar.tar.gz"
  timed tar -czf "$DATA/tar.tar.gz" -C "$LOGS" .
}

run_naive() {
  rm -rf "$DATA/naive" "$DATA/naive.tar.gz" && mkdir -p "$DATA/naive"
  # A fixed script; the folders and the substitutions come in as arguments.
  timed /bin/bash -c 'cp "$1"/*.log "$2"/ && perl -pi -e "$3" "$2"/*.log && tar -czf "$2.tar.gz" -C "$2" .' \
    naive "$LOGS" "$DATA/naive" "$PERL_EXPR"
}

run_gleanix() {
  rm -rf "$DATA/out-gleanix"
  (cd "$DATA" && timed "$GLEANIX" collect --config "$CONF")
}

echo "data: $FILES files, $((SIZE_BYTES / 1024 / 1024)) MiB; rules: 3; logProcessorWorkers: 2; cores: $(nproc); rounds: $ROUNDS"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
# Warm the page cache once so that every tool reads from memory.
cat "$LOGS"/*.log > /dev/null

for f in pigz tar naive gleanix; do : > "$DATA/wall_$f"; : > "$DATA/cpu_$f"; done
: > "$DATA/mem_gleanix"
for round in $(seq "$ROUNDS"); do
  read -r w0 c0 _ < <(run_pigz)
  read -r w2 c2 m2 < <(run_gleanix)
  read -r w1 c1 _ < <(run_tar)
  read -r w3 c3 _ < <(run_naive)
  echo "$w0" >> "$DATA/wall_pigz"; echo "$c0" >> "$DATA/cpu_pigz"
  echo "$w1" >> "$DATA/wall_tar"; echo "$c1" >> "$DATA/cpu_tar"
  echo "$w2" >> "$DATA/wall_gleanix"; echo "$c2" >> "$DATA/cpu_gleanix"; echo "$m2" >> "$DATA/mem_gleanix"
  echo "$w3" >> "$DATA/wall_naive"; echo "$c3" >> "$DATA/cpu_naive"
  printf 'round %d: pigz %.2fs (cpu %.2fs)  gleanix %.2fs (cpu %.2fs, %d MiB peak)  tar %.2fs (cpu %.2fs)  naive %.2fs (cpu %.2fs)\n' \
    "$round" "$w0" "$c0" "$w2" "$c2" $((m2 / 1024)) "$w1" "$c1" "$w3" "$c3"
done
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"

# The archive must hold every file, redacted.
ARCHIVE=$(ls "$DATA"/out-gleanix/*.tar.gz)
ENTRIES=$(tar -tzf "$ARCHIVE" | grep -c '\.log$')
LEFT=$(tar -xzOf "$ARCHIVE" --wildcards '*.log' | grep -cE '@example\.|card=4[0-9]{15}' || true)
echo "gleanix archive: $ENTRIES log entries, $(du -m "$ARCHIVE" | cut -f1) MiB; unredacted matches left: $LEFT"
# Size reference: the same redacted files through tar and gzip -6.
rm -rf "$DATA/redacted" && mkdir -p "$DATA/redacted" && tar -xzf "$ARCHIVE" -C "$DATA/redacted"
REF_BYTES=$(tar -cf - -C "$DATA/redacted" . | gzip -6 | wc -c)
GL_BYTES=$(stat -c %s "$ARCHIVE")
rm -rf "$DATA/redacted"

PIGZ=$(median < "$DATA/wall_pigz"); CPIGZ=$(median < "$DATA/cpu_pigz")
TAR=$(median < "$DATA/wall_tar"); NAIVE=$(median < "$DATA/wall_naive"); GL=$(median < "$DATA/wall_gleanix")
CTAR=$(median < "$DATA/cpu_tar"); CNAIVE=$(median < "$DATA/cpu_naive"); CGL=$(median < "$DATA/cpu_gleanix")
MEM_KIB=$(median < "$DATA/mem_gleanix")
MEM_GOAL_MIB=$(calc "2 * 10 * 1.3 + 64")
SIZE_MIB=$(calc "$SIZE_BYTES / 1048576")
printf '\nmedian wall time: pigz -p %d %.2fs, tar -czf %.2fs, naive pipeline %.2fs, gleanix collect %.2fs\n' "$(nproc)" "$PIGZ" "$TAR" "$NAIVE" "$GL"
printf 'median CPU time:  pigz %.2fs, tar -czf %.2fs, naive pipeline %.2fs, gleanix collect %.2fs\n' "$CPIGZ" "$CTAR" "$CNAIVE" "$CGL"
printf 'CPU per MiB:      pigz %.1f ms, gleanix %.1f ms\n' "$(calc "$CPIGZ * 1000 / $SIZE_MIB")" "$(calc "$CGL * 1000 / $SIZE_MIB")"
printf 'gleanix / pigz (no redaction): %.2fx wall, %.2fx CPU  (goal <= 1.00x)\n' "$(calc "$GL / $PIGZ")" "$(calc "$CGL / $CPIGZ")"
printf 'gleanix / tar -czf:       %.2fx wall, %.2fx CPU\n' "$(calc "$GL / $TAR")" "$(calc "$CGL / $CTAR")"
printf 'archive size / tar | gzip -6 of the redacted files: %.4fx (%d / %d bytes; goal <= 1.02x)\n' \
  "$(calc "$GL_BYTES / $REF_BYTES")" "$GL_BYTES" "$REF_BYTES"
printf 'gleanix / naive pipeline: %.2fx wall, %.2fx CPU  (goal <= 0.50x)\n' "$(calc "$GL / $NAIVE")" "$(calc "$CGL / $CNAIVE")"
printf 'gleanix peak memory:      %.1f MiB (goal <= %.0f MiB)\n' "$(calc "$MEM_KIB / 1024")" "$MEM_GOAL_MIB"
printf 'gleanix throughput:       %.0f MB/s\n' "$(calc "$SIZE_BYTES / 1000000 / $GL")"
echo
echo "redaction alone, one core (Google Benchmark):"
if [ -x "$BUILD_DIR/bin/gleanix_redaction_bench" ]; then
  "$BUILD_DIR/bin/gleanix_redaction_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_filter='BM_Redact' 2>/dev/null | grep -E 'median|Benchmark|---'
else
  echo "gleanix_redaction_bench not built (Google Benchmark missing)"
fi
rm -rf "$DATA/naive" "$DATA/naive.tar.gz" "$DATA/tar.tar.gz" "$DATA/pigz.tar.gz" "$DATA/out-gleanix" "$DATA/time.txt"
