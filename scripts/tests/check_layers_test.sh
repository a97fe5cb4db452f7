#!/usr/bin/env bash
# The layering check on a small planted tree: includes downward and sideways pass; an include of
# a higher layer, and a module missing from the table, fail with the file and line named.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../check_layers.py"
python=${PYTHON3:-python3}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/scripts" "$tree/vela-telemetry/src"/{cli,doctor,utils,storage/s3}
cat > "$tree/scripts/layers.txt" <<'TABLE'
[vela-telemetry/src]
2: cli
1: doctor storage storage_s3   # comment after the names
0: utils
TABLE
for m in cli doctor utils storage storage/s3; do touch "$tree/vela-telemetry/src/$m/CMakeLists.txt"; done
src="$tree/vela-telemetry/src"
printf '#include "doctor/a.hpp"\n#include "utils/u.hpp"\n' > "$src/cli/c.cpp"
printf '#include "storage/s3/s.hpp"\n#include "utils/u.hpp"\n#include <cli/not_ours.hpp>\n' > "$src/doctor/a.hpp"
printf '#include "storage/b.hpp"\n#include "local.hpp"\n' > "$src/storage/s3/s.hpp"
printf '#include "vector"\n' > "$src/utils/u.hpp"

fail() { echo "FAILED: $*"; exit 1; }

out=$("$python" "$check" "$tree") || fail "a clean tree was refused: $out"

# Planted: utils includes doctor, and the sub-module storage_s3 includes cli (indented, spaced).
printf '// a comment\n#include "doctor/a.hpp"\n' >> "$src/utils/u.hpp"
printf '  #  include "cli/c.hpp"\n' >> "$src/storage/s3/s.hpp"
if out=$("$python" "$check" "$tree"); then fail "planted includes passed"; fi
expected="vela-telemetry/src/storage/s3/s.hpp:3: storage_s3 (layer 1) includes cli (layer 2)
vela-telemetry/src/utils/u.hpp:3: utils (layer 0) includes doctor (layer 1)"
[ "$out" = "$expected" ] || fail "got:
$out
expected:
$expected"

# A new module folder that the table does not place.
printf '#include "vector"\n' > "$src/utils/u.hpp"
printf '#include "storage/b.hpp"\n' > "$src/storage/s3/s.hpp"
mkdir -p "$src/newmod" && touch "$src/newmod/CMakeLists.txt"
if out=$("$python" "$check" "$tree"); then fail "an unplaced module passed"; fi
[[ "$out" == *"module newmod has no layer in "* ]] || fail "got: $out"
echo "ok"
