#!/usr/bin/env bash
# The package's figures: `make package` time on a built tree, package and installed sizes, and the
# start-up of the installed `vela-telemetry --version` inside a Debian 12 root against the build
# tree's, interleaved in one hyperfine run. Usage: bench/package.bench.sh <build dir>
# Needs root (chroot) and the cached root of the package test (or debootstrap and a mirror).
set -euo pipefail
BUILD_DIR=$(cd "${1:-build}" && pwd)
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
ROOT_CACHE=${VELA_DEBIAN_ROOT_CACHE:-/var/cache/vela-telemetry-tests/bookworm-minbase.tar}
RUNS=${RUNS:-200}

work=$(mktemp -d)
trap 'rm -rf --one-file-system "$work"' EXIT

start=$(date +%s.%N)
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$work/pkg" >/dev/null
end=$(date +%s.%N)
deb=$(ls "$work"/pkg/vela-telemetry_*_amd64.deb)
printf 'make package (cpack on a built tree): %.1f s\n' "$(echo "$end - $start" | bc -l)"
printf 'package size: %s KiB, installed size: %s KiB\n' "$(( $(stat -c %s "$deb") / 1024 ))" "$(dpkg-deb -f "$deb" Installed-Size)"

if [ ! -s "$ROOT_CACHE" ]; then
    echo "no cached Debian root at $ROOT_CACHE: run the package test (ctest -L package) first" >&2
    exit 0
fi
mkdir "$work/root"
tar -xpf "$ROOT_CACHE" -C "$work/root"
# Unpacked as dpkg would, without the dependencies: --version needs only the linked libraries,
# which the root gets from the build machine's copies for this measurement.
# Only the program folder: unpacking the whole tree with tar would turn the root's /lib link
# (merged /usr) into a folder, which dpkg itself never does.
dpkg-deb -x "$deb" "$work/tree"
cp -a "$work/tree/opt/vela-telemetry" "$work/root/opt/"
for lib in $(ldd "$work/root/opt/vela-telemetry/bin/vela-telemetry" | awk '/=> \// {print $3}'); do
    [ -e "$work/root$lib" ] || { mkdir -p "$work/root$(dirname "$lib")"; cp "$lib" "$work/root$lib"; }
done
cd "$work"
hyperfine -N --warmup 20 --runs "$RUNS" --style basic \
    -n build-tree "$BUILD_DIR/bin/vela-telemetry --version" \
    -n installed "chroot $work/root /opt/vela-telemetry/bin/vela-telemetry --version" \
    -n chroot-floor "chroot $work/root /bin/true" --export-json "$work/v.json" >/dev/null
python3 - "$work/v.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
floor = r["chroot-floor"]
print(f"--version: build tree {r['build-tree']*1000:.2f} ms, installed in the root {r['installed']*1000:.2f} ms "
      f"(chroot itself {floor*1000:.2f} ms)")
print(f"installed / build tree, chroot start-up taken off: {(r['installed'] - floor + 0.0) / r['build-tree']:.2f}x")
PY
