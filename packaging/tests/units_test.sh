#!/usr/bin/env bash
# The package's static checks: lintian finds no error, and `systemd-analyze verify` accepts both
# units against the installed files (bound over /opt/vela-telemetry in a private mount namespace).
#
# Usage: units_test.sh <build dir> <source dir>
set -euo pipefail

BUILD_DIR=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"

[ "$(id -u)" -eq 0 ] || cannot_run "needs root for a mount namespace"
for tool in unshare cpack dpkg-deb lintian systemd-analyze; do
    command -v "$tool" >/dev/null || cannot_run "$tool is not installed"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vela-units-test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
DEB=$(build_deb "$BUILD_DIR" "$WORK")

echo "== lintian"
# Errors fail; every warning left is either fixed or overridden with its reason in the package.
lintian --fail-on error "$DEB" >"$WORK/lintian.log" 2>&1 || {
    cat "$WORK/lintian.log" >&2
    fail "lintian reports errors"
}
cat "$WORK/lintian.log"

echo "== systemd-analyze verify"
dpkg-deb -x "$DEB" "$WORK/tree"
export WORK
unshare -m --propagation private bash -euo pipefail -c '
    # /opt may not hold the tool set on this machine: a tmpfs gives the mount point without
    # creating anything on the real file system.
    mount -t tmpfs tmpfs /opt
    mkdir /opt/vela-telemetry
    mount --bind "$WORK/tree/opt/vela-telemetry" /opt/vela-telemetry
    cd "$WORK/tree/lib/systemd/system"
    systemd-analyze verify --man=no ./vela-metricscollector.service ./vela-nodestatus.service >"$WORK/verify.log" 2>&1 || {
        cat "$WORK/verify.log" >&2; exit 1; }
    # Units the node provides (salt-master) are not on this machine: that is the only complaint allowed.
    if grep -v -e "salt-master.service" -e "^$" "$WORK/verify.log" | grep -q .; then
        cat "$WORK/verify.log" >&2; exit 1
    fi
' || fail "systemd-analyze verify rejects a unit"
echo "units test passed"
