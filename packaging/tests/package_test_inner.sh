#!/usr/bin/env bash
# The steps of package_test.sh that run inside its private mount namespace (see there).
set -euo pipefail
. "$HERE/lib.sh"

for fs in proc sys dev; do mount --rbind "/$fs" "$ROOT/$fs"; done
for fs in sys dev; do mount --make-rslave "$ROOT/$fs"; done
mount -t tmpfs tmpfs "$ROOT/run"

in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
apt_in_root() { in_root apt-get -q -y -o Dpkg::Use-Pty=0 "$@" >>"$ROOT/tmp/apt.log" 2>&1 || { tail -n 30 "$ROOT/tmp/apt.log" >&2; fail "apt-get $*"; }; }

# Everything outside apt's and dpkg's own state, the kernel file systems and scratch space. /opt
# itself is left out: no package owns it (base-files makes it once), so dpkg deletes it with the
# last package that had files below it; what must not remain is anything inside it.
file_list() {
    (cd "$ROOT" && find . -xdev \
        \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
           -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/cache/apt -o -path ./var/cache/debconf \
           -o -path ./var/cache/ldconfig -o -path ./var/log/apt -o -path ./var/log/dpkg.log -o -path ./var/log/alternatives.log \
           -o -path ./etc/ld.so.cache \) -prune -o ! -path ./opt -printf '%p %m %u\n' | sort)
}

apt_in_root update
BEFORE=$(file_list)

# A data folder that exists before the package keeps its mode.
install -d -m 0700 "$ROOT/var/lib/vela-nodestatus"

echo "== install without systemd (as in a chroot)"
apt_in_root install --no-install-recommends "/tmp/$DEB1_NAME"
[ "$(stat -c %a "$ROOT/var/lib/vela-nodestatus")" = 700 ] || fail "postinst changed the mode of an existing data folder"
for folder in var/log/vela-telemetry var/lib/vela-nodestatus/report var/lib/vela-nodestatus/salt; do
    [ -d "$ROOT/$folder" ] || fail "/$folder was not created"
done
CONF=/opt/vela-telemetry/conf/nodestatus-monitor.yaml
[ "$(stat -c '%a %U' "$ROOT$CONF")" = "600 root" ] || fail "$CONF is not private to root"
for name in vela-telemetry vela-doctor vela-nodestatus; do
    [ "$(readlink "$ROOT/usr/bin/$name")" = /opt/vela-telemetry/bin/vela-telemetry ] || fail "/usr/bin/$name is not the link"
done
[ ! -e "$ROOT/usr/local/bin/vela-telemetry" ] || fail "the package ships files in /usr/local"
# Only the monitor program loads the HTTP server library: every other command starts without it.
if readelf -d "$ROOT/opt/vela-telemetry/bin/vela-telemetry" | grep -q 'NEEDED.*httplib'; then
    fail "vela-telemetry links the HTTP server library"
fi
[ -f "$ROOT/usr/share/bash-completion/completions/vela-telemetry" ] || fail "no bash completion"
for unit in vela-metricscollector.service vela-nodestatus.service; do
    [ -f "$ROOT/lib/systemd/system/$unit" ] || fail "no $unit"
done
for program in gleanix vela-telemetry vela-nodestatus-monitor; do
    if readelf -S "$ROOT/opt/vela-telemetry/bin/$program" | grep -q '\.symtab'; then fail "$program is not stripped"; fi
done

echo "== the installed form"
[ "$(in_root vela-telemetry --version)" = "$VERSION1" ] || fail "installed --version is not $VERSION1"
in_root sh -c 'mkdir -p /tmp/demo/logs/app /tmp/demo/logs/audit /tmp/demo/logs/system &&
    cp /tmp/gleanix-collector.yaml /tmp/demo/ &&
    echo "user alice@example.com from 10.0.0.17" >/tmp/demo/logs/app/web.log &&
    echo "card 4111111111111111" >/tmp/demo/logs/audit/audit.log &&
    echo "kernel: eth0 up" >/tmp/demo/logs/system/messages &&
    cd /tmp/demo && vela-telemetry gleanix collect --config /tmp/demo/gleanix-collector.yaml' >"$ROOT/tmp/collect.log" 2>&1 ||
    { cat "$ROOT/tmp/collect.log" >&2; fail "vela-telemetry gleanix collect"; }
ARCHIVE=$(find "$ROOT/tmp/demo/out" -name '*.tar.gz' | head -n 1)
[ -n "$ARCHIVE" ] || fail "gleanix collect wrote no archive"
tar -xzOf "$ARCHIVE" --wildcards '*web.log' | grep -q '<email>' || fail "the archive does not hold the redacted log"
for command in "vela-doctor system metrics --format json" "vela-doctor service status --format json"; do
    in_root $command >"$ROOT/tmp/out.json" 2>"$ROOT/tmp/err.log" || true
    /usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$ROOT/tmp/out.json" ||
        { cat "$ROOT/tmp/err.log" >&2; fail "$command did not print JSON"; }
done

echo "== the monitor as its unit starts it"
# A Salt installation double: every remote command answers for two minions.
SALT_BIN="$ROOT/opt/salt_3000.8/bin"
mkdir -p "$SALT_BIN"
cat >"$SALT_BIN/salt" <<'DOUBLE'
#!/bin/sh
out=""
for a in "$@"; do case "$a" in --out-file=*) out="${a#--out-file=}";; esac; done
[ "$2" = cmd.run ] && [ -n "$out" ] || exit 1
printf '%s\n' '{"node-1": "{\"services\": [{\"name\": \"salt-minion\", \"status\": \"OK\"}]}"}' \
    '{"node-2": "not json"}' >"$out"
DOUBLE
chmod 0755 "$SALT_BIN/salt"
cp -p "$ROOT$CONF" "$ROOT/tmp/monitor.yaml.saved"
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
DIGEST=$(printf '%s' 'package-test-secret' | sha256sum | cut -d' ' -f1)
cat >"$ROOT$CONF" <<YAML
server:
  host: 127.0.0.1
  port: $PORT
  auth: {username: monitor, password: '$DIGEST', hash: sha256}
firstSleep: 0
sleepTime: 3600
YAML
EXEC=$(sed -n 's/^ExecStart=//p' "$ROOT/lib/systemd/system/vela-nodestatus.service")
UNIT_PATH=$(sed -n 's/^Environment=PATH=//p' "$ROOT/lib/systemd/system/vela-nodestatus.service")
# shellcheck disable=SC2086 # ExecStart is a command line of words
chroot "$ROOT" /usr/bin/env -i PATH="$UNIT_PATH" LANG=C.UTF-8 $EXEC >"$ROOT/tmp/monitor.log" 2>&1 &
MONITOR=$!
REPORT="$ROOT/var/lib/vela-nodestatus/report/services_report.json"
for _ in $(seq 600); do [ -s "$REPORT" ] && break; kill -0 "$MONITOR" 2>/dev/null || break; sleep 0.1; done
[ -s "$REPORT" ] || { cat "$ROOT/tmp/monitor.log" >&2; fail "the scheduled collect wrote no services report"; }
URL="http://127.0.0.1:$PORT/api/v1/services"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$URL")" = 401 ] || fail "the monitor answered without credentials"
curl -sf -u monitor:package-test-secret "$URL" >"$ROOT/tmp/services.json" || fail "the monitor did not serve the report"
/usr/bin/python3 - "$ROOT/tmp/services.json" <<'PY' || fail "the served report is not the collected one"
import json, sys
nodes = {n["statusDetails"]["host"]: n for n in json.load(open(sys.argv[1]))["nodes"]}
assert nodes["node-1"]["servicesDetails"]["services"][0]["name"] == "salt-minion", nodes
assert nodes["node-1"]["statusDetails"]["status"] == "OK", nodes
assert nodes["node-2"]["statusDetails"]["status"] == "NOK", nodes
PY
kill -TERM "$MONITOR"
STATUS=0
wait "$MONITOR" || STATUS=$?
# After a clean stop the monitor ends by the signal itself, which a service manager reads as the stop it asked for.
[ "$STATUS" = 143 ] || { cat "$ROOT/tmp/monitor.log" >&2; fail "the monitor ended with $STATUS on SIGTERM"; }
if grep -q 'package-test-secret\|'"$DIGEST" "$ROOT/tmp/monitor.log" "$ROOT"/var/log/vela-telemetry/* 2>/dev/null; then
    fail "the monitor logged its password"
fi
mv "$ROOT/tmp/monitor.yaml.saved" "$ROOT$CONF"
rm -rf "$ROOT/opt/salt_3000.8" "$ROOT/var/lib/vela-nodestatus/report/"* "$ROOT/var/lib/vela-nodestatus/salt/"* \
    "$ROOT/var/lib/vela-nodestatus/".*.lock

echo "== upgrade with systemd present and a locally edited conffile"
mkdir -p "$ROOT/run/systemd/system"
mv "$ROOT/usr/bin/systemctl" "$ROOT/tmp/systemctl.saved" 2>/dev/null || true
cat >"$ROOT/usr/bin/systemctl" <<'DOUBLE'
#!/bin/sh
echo "$*" >>/tmp/systemctl-calls
exit 0
DOUBLE
chmod 0755 "$ROOT/usr/bin/systemctl"
echo "# edited on this node" >>"$ROOT$CONF"
apt_in_root install --no-install-recommends "/tmp/$DEB2_NAME"
[ "$(in_root vela-telemetry --version)" = "$VERSION2" ] || fail "upgraded --version is not $VERSION2"
grep -q '^# edited on this node' "$ROOT$CONF" || fail "the upgrade replaced the edited conffile"
grep -q 'try-restart.*vela-metricscollector.service' "$ROOT/tmp/systemctl-calls" || fail "the upgrade did not try-restart the units"

echo "== the same version again"
CALLS=$(wc -l <"$ROOT/tmp/systemctl-calls")
apt_in_root install --no-install-recommends "/tmp/$DEB2_NAME"
[ "$(wc -l <"$ROOT/tmp/systemctl-calls")" = "$CALLS" ] || fail "installing the same version again ran the scripts"

echo "== remove"
apt_in_root remove vela-telemetry
grep -q 'stop.*vela-nodestatus.service' "$ROOT/tmp/systemctl-calls" || fail "remove did not stop the units"
[ -f "$ROOT$CONF" ] || fail "remove deleted the configuration"
[ -d "$ROOT/var/lib/vela-nodestatus/report" ] || fail "remove deleted the data folder"
[ ! -e "$ROOT/opt/vela-telemetry/bin/vela-telemetry" ] || fail "remove left the program"
if grep -Eq '(^| )(enable|start|restart|reload-or-restart)( |$)' "$ROOT/tmp/systemctl-calls"; then
    cat "$ROOT/tmp/systemctl-calls" >&2
    fail "a maintainer script enabled or started a unit"
fi

echo "== purge, twice"
apt_in_root purge vela-telemetry
in_root dpkg --purge vela-telemetry >>"$ROOT/tmp/apt.log" 2>&1 || fail "a second purge failed"
[ ! -e "$ROOT/var/lib/vela-nodestatus" ] || fail "purge left the data folder"
[ ! -e "$ROOT/var/log/vela-telemetry" ] || fail "purge left the logs"
[ ! -e "$ROOT$CONF" ] || fail "purge left the configuration"

rm -f "$ROOT/usr/bin/systemctl"
mv "$ROOT/tmp/systemctl.saved" "$ROOT/usr/bin/systemctl" 2>/dev/null || true
# minbase's tar and perl-base suggest bzip2 and perl, which apt keeps by default once installed.
apt_in_root -o APT::AutoRemove::SuggestsImportant=false autoremove --purge
AFTER=$(file_list)
if [ "$BEFORE" != "$AFTER" ]; then
    diff <(echo "$BEFORE") <(echo "$AFTER") >&2 || true
    fail "the root's files differ from before the install"
fi
echo "package test passed"
