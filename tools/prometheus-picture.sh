#!/bin/sh
# The picture in docs/exporter.md: Prometheus's own graph page over a minute of a
# simulator run with a firmware restart in it, as headless Chromium shows it.
#
# Runs the simulator, a headless companion, ecat-exporter and Prometheus
# (scraping every second), all on 127.0.0.1 in a private directory; kills
# the simulator 30 s in and starts it again 5 s later; at 65 s captures the
# graph page with two panels: the exchange rate and the process-data word
# LINUX_OUT_0 (the simulator's count of the exchanges of its run, which
# starts again at the restart). Prints the scrape configuration it used and
# the answers of a few PromQL queries, for docs/exporter.md.
#
# Usage: tools/prometheus-picture.sh [BIN_DIR] [PNG]
#   BIN_DIR: the programs (default build/bin, as `make` builds them)
#   PNG: where the picture goes (default docs/prometheus-graph.png)
# Needs Debian's prometheus, chromium and curl.
set -eu

cd "$(dirname "$0")/.."
bin="${1:-build/bin}"
png="${2:-docs/prometheus-graph.png}"
for tool in prometheus chromium curl; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (Debian: apt-get install $tool)" >&2; exit 1; }
done
for program in ecat-fwsim ecat-companion ecat-exporter; do
    [ -x "$bin/$program" ] || { echo "$bin/$program is missing: run make first" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/prometheus-picture.XXXXXX")"
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {  # SECONDS COMMAND...
    end=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$end" ] || { echo "gave up waiting for: $*" >&2; exit 1; }
        sleep 0.2
    done
}

start_simulator() {
    "$bin/ecat-fwsim" --dir "$work/sim" --state-step-ms 0 --log "$work/fwsim.log" 2>/dev/null </dev/null &
    sim=$!
    pids="$pids $sim"
    wait_for 10 grep -qs "serving $work/sim (pid $sim)" "$work/fwsim.log"
}

mkdir -m 700 "$work/ctl"
start_simulator
RPMSG_SIM_DIR="$work/sim" "$bin/ecat-companion" --headless -f "$work/flash.bin" \
    --control "$work/ctl/core2.sock" 2>"$work/companion.log" </dev/null &
pids="$pids $!"
"$bin/ecat-exporter" --listen 127.0.0.1:0 --socket-dir "$work/ctl" 2>"$work/exporter.log" </dev/null &
pids="$pids $!"
wait_for 10 grep -qs "Listening on" "$work/exporter.log"
exporter="$(sed -n 's/^Listening on //p' "$work/exporter.log")"

port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000))
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: ecat
    static_configs:
      - targets: ['$exporter']
        labels:
          board: lab-bench-1
EOF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address="127.0.0.1:$port" --log.level=warn >"$work/prometheus.log" 2>&1 </dev/null &
pids="$pids $!"
wait_for 30 curl -sf -o /dev/null "http://127.0.0.1:$port/-/ready"
echo "Prometheus on 127.0.0.1:$port, scraping ecat-exporter on $exporter; the restart comes at 30 s"

sleep 30
kill "$sim"
wait "$sim" 2>/dev/null || true
sleep 5
start_simulator
sleep 30

query() {
    echo "\$ curl -s 'http://127.0.0.1:$port/api/v1/query' --data-urlencode 'query=$1'"
    curl -s "http://127.0.0.1:$port/api/v1/query" --data-urlencode "query=$1"
    echo
}
echo
echo "--- prometheus.yml"
cat "$work/prometheus.yml"
echo "--- queries"
query 'rate(ecat_exchanges_total[1m])'
query 'min_over_time(ecat_firmware_present[1m])'
query 'ecat_process_data_word{direction="out",index="0"}'

url="http://127.0.0.1:$port/graph?g0.expr=rate(ecat_exchanges_total%5B5s%5D)&g0.tab=0&g0.range_input=1m"
url="$url&g1.expr=ecat_process_data_word%7Bdirection%3D%22out%22%2Cindex%3D%220%22%7D&g1.tab=0&g1.range_input=1m"
mkdir -p "$(dirname "$png")"
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/chromium" --hide-scrollbars --virtual-time-budget=15000 \
    --screenshot="$png" --window-size=1280,1640 "$url" >"$work/chromium.log" 2>&1 ||
    { cat "$work/chromium.log" >&2; exit 1; }
echo "--- $png"
