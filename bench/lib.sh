# Helpers shared by the benchmark scripts: each script sources this file (it runs nothing).

# Median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# An arithmetic expression evaluated to three decimals: calc "$A / $B".
calc() { awk "BEGIN {printf \"%.3f\", $1}"; }

# Runs a command and prints "<wall seconds> <CPU seconds, user + system> <peak RSS in KiB>";
# the raw figures go to $DATA/time.txt.
timed() {
  local stats="${DATA:?}/time.txt"
  /usr/bin/time -f "%e %U %S %M" -o "$stats" "$@" >/dev/null
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$stats"
}

# Appends "seconds max_rss_kib" of one run of the command to the file named first; a failed run
# shows its standard error and ends the benchmark. Scratch files go to $WORK.
# The wall time is taken to the microsecond around the run (time's own has two decimals only).
measure_into() {
  local out=$1; shift
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "${WORK:?}/time" "$@" > /dev/null 2>"$WORK/err" \
    || { echo "failed: $*" >&2; cat "$WORK/err" >&2; exit 1; }
  local end=$EPOCHREALTIME
  echo "$(awk "BEGIN {printf \"%.6f\", $end - $start}") $(cat "$WORK/time")" >> "$out"
}

# vela-telemetry runs quietly (log file in folder $1, nothing on the console) and straight to
# the loopback servers (no proxy).
quiet_vela_environment() {
  export VELA_TELEMETRY_LOGGER_DIR="$1" VELA_TELEMETRY_CONSOLE_LOGGING=off
  unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
}

# The three redaction rules of the log benchmarks: e-mail addresses, IPv4 addresses, long digit runs.
RULE_EMAIL='[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+'
RULE_IPV4='\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}\b'
RULE_DIGITS='[0-9]{12,}'

# Application logs: $2 files of $3 MB in folder $1 (app-00.log ...), with addresses, card and
# trace numbers for the rules to find. Seeded, so every run measures the same text; made only
# when the folder does not already hold that many files.
generate_logs() {
  local out=$1 files=$2 mb=$3
  [ "$(find "$out" -name '*.log' 2>/dev/null | wc -l)" -eq "$files" ] && return 0
  echo "generating $files x $mb MB of logs in $out"
  rm -rf "$out" && mkdir -p "$out"
  /usr/bin/python3 - "$out" "$files" "$mb" <<'PY'
import random, sys
out, files, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(42)
names = ["alice", "bob.smith", "carol_w", "dave+ops", "erin", "frank.o"]
domains = ["example.com", "corp.example.org", "mail.example.net"]
levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
paths = ["/api/v1/items", "/api/v1/orders", "/health", "/login", "/api/v2/search"]
for f in range(files):
    size, lines, total = mb * 1024 * 1024, [], 0
    while total < size:
        n = rng.getrandbits(32)
        line = "2024-01-%02dT%02d:%02d:%02d.%03dZ %s [worker-%d] %s request id=%d latency=%dms" % (
            1 + n % 28, n % 24, n % 60, (n >> 6) % 60, n % 1000, levels[n % 6], n % 16,
            paths[(n >> 3) % 5], rng.getrandbits(40), n % 900)
        if n % 3 == 0: line += " user=%s@%s" % (names[n % 6], domains[(n >> 4) % 3])
        if n % 4 == 0: line += " client=10.%d.%d.%d" % (n % 256, (n >> 8) % 256, (n >> 16) % 256)
        if n % 5 == 0: line += " card=4%015d" % rng.getrandbits(48)
        if n % 7 == 0: line += " trace=%032x" % rng.getrandbits(128)
        line += "\n"
        lines.append(line)
        total += len(line)
    with open("%s/app-%02d.log" % (out, f), "w") as fh:
        fh.write("".join(lines))
PY
}

# The loopback ingestion double (tests/ingestra-double-server of build folder $1), checking every
# request's signature with the benchmark key. Sets KEY_ID, SEED (RFC 8032 test key 1: fit for
# benchmarks, never for anything real), SERVER_PID, PORT and CA (the double's certificate). The
# double runs until descriptor 3 closes; `wait "$SERVER_PID"` then says whether every signature held.
# Further arguments go to the double (--count-only: records are counted, not parsed nor kept).
start_ingestra_double() {
  KEY_ID=AKID-BENCH
  SEED=nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=
  mkfifo "${WORK:?}/server-in"
  "$1/tests/ingestra-double-server" "$KEY_ID" "$SEED" "${@:2}" < "$WORK/server-in" > "$WORK/server-out" &
  SERVER_PID=$!
  exec 3> "$WORK/server-in"
  for _ in $(seq 100); do [ -s "$WORK/server-out" ] && break; sleep 0.1; done
  read -r PORT CA < "$WORK/server-out"
}
