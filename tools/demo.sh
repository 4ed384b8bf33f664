#!/usr/bin/env bash
# `make demo`: the dashboard against the firmware simulator, no board needed.
#
# The simulator runs in the background on a private socket directory, with
# its exchange log in build/fwsim.log; the program runs in the foreground on
# this terminal with a flash file under build/, so the simulated firmware's
# NVM (and its boot counter) survives from one demo to the next. However the
# program ends, the simulator is stopped, and the status is the program's.
#
# The program runs with -r, so a restart of the firmware is ridden through:
# RESTART_MS=N makes the simulated firmware restart N ms after each boot,
# and the simulator's process id is in build/fwsim.pid, for stopping it by
# hand (another can then be started on build/demo-sim).
set -u

cd "$(dirname "$0")/.." || exit 1
BIN=build/bin
SIM_DIR="$PWD/build/demo-sim"
LOG=build/fwsim.log
PID_FILE=build/fwsim.pid
FLASH=build/demo-flash.bin
MAC=02:00:00:00:00:01   # a locally administered address, safe for a demo

for exe in ecat-fwsim ecat-companion; do
    if [ ! -x "$BIN/$exe" ]; then
        echo "demo: $BIN/$exe is missing; run make first" >&2
        exit 1
    fi
done

mkdir -p "$SIM_DIR" && chmod 700 "$SIM_DIR" || exit 1
case "${RESTART_MS:-}" in
    '') restart=() ;;
    *[!0-9]*) echo "demo: RESTART_MS must be a number of milliseconds" >&2; exit 1 ;;
    *) restart=(--restart-after-ms "$RESTART_MS") ;;
esac

rm -f "$LOG"
# Its own complaints (if it cannot start) land in the log as well.
"$BIN/ecat-fwsim" --dir "$SIM_DIR" --log "$LOG" "${restart[@]}" 2>>"$LOG" &
sim_pid=$!
echo "$sim_pid" >"$PID_FILE"

stop_simulator() {
    if kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
    rm -f "$PID_FILE"
}
trap stop_simulator EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The sockets appear only once they accept connections.
tries=0
until [ -S "$SIM_DIR/rpmsg-raw.2.13" ] && [ -S "$SIM_DIR/rpmsg-raw.2.14" ]; do
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        echo "demo: the firmware simulator did not start:" >&2
        cat "$LOG" >&2
        exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
        echo "demo: the simulator's sockets did not appear in $SIM_DIR" >&2
        exit 1
    fi
    sleep 0.05
done

RPMSG_SIM_DIR="$SIM_DIR" "$BIN/ecat-companion" -r -m "$MAC" -f "$FLASH"
status=$?
echo "demo: the simulator's log is $LOG"
exit "$status"
