#!/usr/bin/env bash
# Installs s3rver (npm) into the folder given, once; later runs find it there and return at once.
# Never fails: without npm or the registry, the tests that need s3rver skip with a message.
set -u
dir="$1"
pinned="s3rver@3.7.1"
mkdir -p "$dir"
# Tests run in parallel: one installs, the others wait for it.
exec 9>"$dir/.install.lock"
flock 9
if [ -x "$dir/node_modules/.bin/s3rver" ]; then
  echo "s3rver present in $dir"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm not found: tests that need s3rver will skip"
  exit 0
fi
if npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "$pinned"; then
  echo "s3rver installed in $dir"
else
  echo "npm install $pinned failed: tests that need s3rver will skip"
fi
exit 0
