# Shared by the package tests: build the .deb from a built tree, and skip or fail when the machine
# cannot run a test (a skip is a failure under CI, where every test must really run).

SKIP_CODE=77

in_ci() {
    case "${CI:-}" in "" | 0 | false) return 1 ;; *) return 0 ;; esac
}

# cannot_run <reason>: exit 77 (skipped) on a developer machine, 1 under CI.
cannot_run() {
    if in_ci; then
        echo "FAIL: $1 (required under CI=true)" >&2
        exit 1
    fi
    echo "SKIP: $1" >&2
    exit "$SKIP_CODE"
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# build_deb <build dir> <output dir>: the package as `make package` makes it, into a folder of
# the test's own; prints the path of the .deb.
build_deb() {
    cpack --config "$1/CPackConfig.cmake" -B "$2" >"$2/cpack.log" 2>&1 || {
        cat "$2/cpack.log" >&2
        fail "cpack failed"
    }
    local deb
    deb=$(find "$2" -maxdepth 1 -name 'vela-telemetry_*_amd64.deb' | head -n 1)
    [ -n "$deb" ] || fail "cpack made no vela-telemetry_*_amd64.deb in $2"
    echo "$deb"
}
