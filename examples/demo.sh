#!/usr/bin/env bash
# A short tour of the working commands on the build tree.
set -euo pipefail
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bin"
echo "\$ vela-telemetry --version"
VELA_TELEMETRY_LOGGER_DIR=/nonexistent "$BIN/vela-telemetry" --version
