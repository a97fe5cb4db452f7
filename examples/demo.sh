#!/usr/bin/env bash
# A short tour of the working commands on the build tree.
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
BIN="$BUILD_DIR/bin"
EXAMPLES=$(cd "$(dirname "$0")" && pwd)

# gleanix: collect, redact and archive sample logs with the shipped sample configuration.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/gleanix-demo.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/logs/app" "$WORK/logs/audit" "$WORK/logs/system"
cp "$EXAMPLES/gleanix-collector.yaml" "$WORK/"
for i in 1 2 3; do
  printf '2024-01-31T08:15:0%sZ INFO user alice%s@example.com signed in from 10.0.%s.17\n' "$i" "$i" "$i"
done > "$WORK/logs/app/web.log"
printf '2024-01-31T08:16:00Z WARN retry for bob@example.org via 192.168.1.20\n' > "$WORK/logs/app/worker.log"
printf 'DEBUG noise that the excludes leave out\n' > "$WORK/logs/app/debug-trace.log"
printf 'payment by carol@example.net card 4111111111111111 from 172.16.0.9\n' > "$WORK/logs/audit/audit.log"
printf 'kernel: eth0 up 10.0.0.5\n' > "$WORK/logs/system/messages"

echo "\$ gleanix collect --config $WORK/gleanix-collector.yaml"
(cd "$WORK" && "$BIN/gleanix" collect --config "$WORK/gleanix-collector.yaml")
for archive in "$WORK"/out/*.tar.gz; do
  echo "archive: $archive"
  tar -tvzf "$archive"
  echo "--- app/.../web.log after redaction:"
  tar -xzOf "$archive" --wildcards '*/web.log'
  echo "--- audit/audit.log after redaction:"
  tar -xzOf "$archive" audit/audit.log
  echo "--- gleanix-metadata.json:"
  tar -xzOf "$archive" gleanix-metadata.json
  echo
done
# The sample logs go with the temporary folder; the archives are kept in the build folder.
mkdir -p "$BUILD_DIR/gleanix-demo"
mv "$WORK"/out/*.tar.gz "$BUILD_DIR/gleanix-demo/"
echo "archives kept in $BUILD_DIR/gleanix-demo:"
ls -l "$BUILD_DIR/gleanix-demo"

echo "\$ vela-telemetry --version"
VELA_TELEMETRY_LOGGER_DIR=/nonexistent "$BIN/vela-telemetry" --version
