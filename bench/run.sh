#!/usr/bin/env bash
# Runs every benchmark script under bench/ in turn; each prints its own figures and ratios.
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")"
for b in ./*.bench.sh; do
  [ -e "$b" ] || continue
  echo "== $b"
  bash "$b" "$BUILD_DIR"
done
