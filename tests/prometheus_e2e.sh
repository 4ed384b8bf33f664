#!/bin/sh
# The real Prometheus scraping ecat-exporter every second, everything on
# 127.0.0.1: two simulators (cores 2 and 3), a headless companion for each,
# the exporter; the answers come from Prometheus's HTTP API. The exchange
# counter rises; a word set with ecat-ctl shows in its gauge, both ways;
# firmware_present goes to 0 when the simulator is killed and back to 1
# when it comes back; up goes to 0 for the companion that is stopped.
# promtool check metrics passes on the exporter's text. Every wait is
# bounded; everything started is stopped by its pid.
# Usage: prometheus_e2e.sh BIN_DIR [EMULATOR...]
#   BIN_DIR holds ecat-fwsim, ecat-companion, ecat-ctl and ecat-exporter;
#   EMULATOR, when given, runs them (qemu-aarch64 -L ... for a cross build).
# Exit: 0 passed, 1 failed, 77 no prometheus, promtool or curl here.
set -u

bin="$1"
shift
emulator="$*"
for tool in prometheus promtool curl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed (Debian: prometheus, curl): skipped"
        exit 77
    fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/prometheus_e2e.XXXXXX")" || exit 1
pids=""
cleanup() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL: $*"
    for log in "$work"/*.log; do
        echo "--- $(basename "$log") (last lines)"
        tail -n 20 "$log"
    done
    exit 1
}

# Runs a program of BIN_DIR, through the emulator when there is one.
program() {
    name="$1"
    shift
    # shellcheck disable=SC2086 # the emulator's words
    $emulator "$bin/$name" "$@"
}

# Starts a program of BIN_DIR in the background, its standard error to
# ERRFILE; its pid in $started.
start() {  # ERRFILE NAME ARGS...
    errfile="$1"
    name="$2"
    shift 2
    # shellcheck disable=SC2086 # the emulator's words
    $emulator "$bin/$name" "$@" >/dev/null 2>"$errfile" </dev/null &
    started=$!
    pids="$pids $started"
}

# Waits (at most $1 seconds) until the command after it succeeds.
wait_for() {
    limit="$1"
    shift
    end=$(($(date +%s) + limit))
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.2
    done
}

simulator() {  # CORE: starts one, its pid in sim_pid
    start "$work/fwsim$1.err" ecat-fwsim --dir "$work/sim" --core "$1" --state-step-ms 0 \
        --log "$work/fwsim$1.log"
    sim_pid=$started
    wait_for 30 grep -qs " serving $work/sim (pid $sim_pid)" "$work/fwsim$1.log" ||
        fail "the simulator of core $1 did not start"
}

mkdir -m 700 "$work/ctl"
simulator 2
sim2=$sim_pid
simulator 3
export RPMSG_SIM_DIR="$work/sim"
for core in 2 3; do
    start "$work/companion$core.log" ecat-companion --headless --core "$core" \
        -f "$work/flash$core.bin" --control "$work/ctl/core$core.sock"
    companion=$started
done
for core in 2 3; do
    wait_for 60 grep -qs "Identity received" "$work/companion$core.log" ||
        fail "the companion of core $core got no identity"
done

# The exporter, on a port of the system's choosing; the limit generous, as
# an emulated companion may answer slowly.
start "$work/exporter.log" ecat-exporter --listen 127.0.0.1:0 --socket-dir "$work/ctl" \
    --timeout-ms 2000
wait_for 30 grep -qs "Listening on 127.0.0.1:" "$work/exporter.log" || fail "the exporter does not listen"
exporter_port="$(sed -n 's/^Listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/exporter.log")"
metrics="http://127.0.0.1:$exporter_port/metrics"

# The text as Prometheus's own checker sees it: nothing to say.
curl -sf "$metrics" >"$work/metrics.txt" || fail "no metrics from $metrics"
if ! promtool check metrics <"$work/metrics.txt" >"$work/promtool.log" 2>&1 || [ -s "$work/promtool.log" ]; then
    cat "$work/metrics.txt"
    fail "promtool check metrics: $(cat "$work/promtool.log")"
fi
echo "ok: promtool check metrics has nothing to say"

# Prometheus on a free port of 127.0.0.1: a port is tried until one is not
# taken.
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: ecat
    static_configs:
      - targets: ['127.0.0.1:$exporter_port']
EOF
tries=0
while :; do
    tries=$((tries + 1))
    [ "$tries" -le 20 ] || fail "no free port for Prometheus"
    prometheus_port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000))
    rm -rf "$work/data"
    prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
        --web.listen-address="127.0.0.1:$prometheus_port" --log.level=warn \
        >"$work/prometheus.log" 2>&1 </dev/null &
    prometheus_pid=$!
    if wait_for 60 curl -sf -o /dev/null "http://127.0.0.1:$prometheus_port/-/ready"; then
        break
    fi
    kill "$prometheus_pid" 2>/dev/null
    wait "$prometheus_pid" 2>/dev/null
    grep -q "address already in use" "$work/prometheus.log" || fail "Prometheus did not start"
done
pids="$pids $prometheus_pid"
api="http://127.0.0.1:$prometheus_port/api/v1/query"

# The value of a PromQL query's first result, or nothing.
query() {
    curl -sf --data-urlencode "query=$1" "$api" |
        sed -n 's/.*"value":\[[0-9.]*,"\([^"]*\)"\].*/\1/p'
}
value_is() {  # QUERY VALUE
    test "$(query "$1")" = "$2"
}
# Waits (at most 60 s) until the query's value is $2.
expect() {
    if wait_for 60 value_is "$1" "$2"; then
        echo "ok: $1 = $2"
    else
        fail "$1 is \"$(query "$1")\", expected $2"
    fi
}

expect 'up{job="ecat"}' 1
expect 'ecat_up{core="2"}' 1
expect 'ecat_up{core="3"}' 1
expect 'increase(ecat_exchanges_total{core="2"}[5s]) > bool 0' 1

program ecat-ctl --socket "$work/ctl/core2.sock" set IN 3 0xCAFE >/dev/null ||
    fail "ecat-ctl set"
expect 'ecat_process_data_word{core="2",direction="in",index="3"}' 51966
expect 'ecat_process_data_word{core="2",direction="out",index="3"}' 51966

kill -KILL "$sim2"
wait "$sim2" 2>/dev/null
expect 'ecat_firmware_present{core="2"}' 0
simulator 2
expect 'ecat_firmware_present{core="2"}' 1
# Both seen by Prometheus within the last minute, in that order.
expect 'min_over_time(ecat_firmware_present{core="2"}[1m])' 0
expect 'ecat_reconnects_total{core="2"}' 1

kill -TERM "$companion"  # core 3's
expect 'ecat_up{core="3"}' 0
expect 'ecat_up{core="2"}' 1
expect 'up{job="ecat"}' 1

echo "passed: Prometheus $(prometheus --version 2>&1 | sed -n '1s/^prometheus, version \([^ ]*\).*/\1/p') scraped the exporter"
exit 0
