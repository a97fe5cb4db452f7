#!/usr/bin/env bash
# Install test of the Debian package in a fresh Debian 12 root: install (dependencies from the
# mirror), use the installed form, upgrade with a locally edited conffile, install the same version
# again, remove, purge (twice), autoremove; the root ends as it began. The maintainer scripts run
# once without systemd (as in a chroot) and once with /run/systemd/system and a systemctl double.
#
# Usage: package_test.sh <build dir> <source dir>
# The minbase root is cached as a tarball outside the clone (VELA_DEBIAN_ROOT_CACHE); without the
# cache it is made with debootstrap from the mirror of this machine's apt sources.
set -euo pipefail

BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$2" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"

ROOT_CACHE=${VELA_DEBIAN_ROOT_CACHE:-/var/cache/vela-telemetry-tests/bookworm-minbase.tar}

[ "$(id -u)" -eq 0 ] || cannot_run "needs root for a chroot and a mount namespace"
for tool in unshare debootstrap dpkg-deb cpack chroot; do
    command -v "$tool" >/dev/null || cannot_run "$tool is not installed"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vela-package-test.XXXXXX")
cleanup() {
    # The bind mounts live in the test's own mount namespace and are gone with it.
    rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

mirror() {
    local uri
    uri=$(sed -n 's/^URIs:[[:space:]]*\(http[^[:space:]]*\/debian\)[[:space:]]*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
    [ -n "$uri" ] || uri=$(sed -n 's/^deb[[:space:]]\+\(http[^[:space:]]*\/debian\)[[:space:]]\+.*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
    echo "${uri:-http://deb.debian.org/debian}"
}

ROOT=$WORK/root
if [ -s "$ROOT_CACHE" ]; then
    mkdir "$ROOT"
    tar -xpf "$ROOT_CACHE" -C "$ROOT"
else
    debootstrap --variant=minbase bookworm "$ROOT" "$(mirror)" >"$WORK/debootstrap.log" 2>&1 || {
        tail -n 20 "$WORK/debootstrap.log" >&2
        cannot_run "debootstrap could not build a Debian 12 root"
    }
    mkdir -p "$(dirname "$ROOT_CACHE")" 2>/dev/null && tar -cpf "$ROOT_CACHE.part" -C "$ROOT" . &&
        mv "$ROOT_CACHE.part" "$ROOT_CACHE" || rm -f "$ROOT_CACHE.part"
fi

# The package as `make package` builds it, and a second build with a higher version for the
# upgrade: the same files with the version raised in the control file and in files/VERSION.
mkdir "$WORK/v1" "$WORK/v2"
DEB1=$(build_deb "$BUILD_DIR" "$WORK/v1")
VERSION1=$(dpkg-deb -f "$DEB1" Version)
[ "$VERSION1" = "$(head -n 1 "$SOURCE_DIR/vela-telemetry/files/VERSION")" ] || fail "package version $VERSION1 is not files/VERSION"
VERSION2="$VERSION1.1"
dpkg-deb -R "$DEB1" "$WORK/v2/tree"
sed -i "s/^Version: .*/Version: $VERSION2/" "$WORK/v2/tree/DEBIAN/control"
printf '%s\n' "$VERSION2" >"$WORK/v2/tree/opt/vela-telemetry/files/VERSION"
( cd "$WORK/v2/tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums )
DEB2=$WORK/v2/vela-telemetry_${VERSION2}_amd64.deb
dpkg-deb --root-owner-group -b "$WORK/v2/tree" "$DEB2" >/dev/null

cp "$DEB1" "$DEB2" "$ROOT/tmp/"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
cp "$SOURCE_DIR/examples/gleanix-collector.yaml" "$ROOT/tmp/"

export ROOT DEB1_NAME=$(basename "$DEB1") DEB2_NAME=$(basename "$DEB2") VERSION1 VERSION2 HERE
unshare -m --propagation private bash "$HERE/package_test_inner.sh"
