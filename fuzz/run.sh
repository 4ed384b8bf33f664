#!/usr/bin/env bash
# Runs each fuzz target of build-fuzz/ for SECONDS seconds (default 600),
# starting from its seed corpus in fuzz/corpus/<name>/ and keeping what it
# finds in build-fuzz/corpus/<name>/ (the seeds in the repository are never
# written). Each target's whole output goes to build-fuzz/<name>.log; what
# is shown is its last coverage line and final statistics, or, when it found
# something, the end of its report (the input is kept as build-fuzz/crash-*)
# and a non-zero status.
#
#   fuzz/run.sh [SECONDS]        FUZZ_ARGS: more libFuzzer options;
#                                FUZZ_TARGETS: which targets (default all)
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=build-fuzz
status=0

for target in ${FUZZ_TARGETS:-service_fuzzer pd_reply_fuzzer trace_reader_fuzzer control_fuzzer exporter_fuzzer}; do
    name=${target%_fuzzer}
    # A trace is text of many lines, and its reader must stay small.
    limits=(-max_len=1024)
    [ "$target" != trace_reader_fuzzer ] || limits=(-max_len=16384 -malloc_limit_mb=64)
    log=$build/$name.log
    mkdir -p "$build/corpus/$name"
    echo "== $target: $seconds s"
    # -timeout: an input that takes this long is a hang, and a finding.
    # shellcheck disable=SC2086
    if "$build/bin/$target" "$build/corpus/$name" "fuzz/corpus/$name" \
        -max_total_time="$seconds" "${limits[@]}" -timeout=10 \
        -artifact_prefix="$build/" -print_final_stats=1 ${FUZZ_ARGS:-} >"$log" 2>&1; then
        grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' "$log"
    else
        tail -n 60 "$log"
        echo "== $target found a fault; its input is in $build/ (see $log)"
        status=1
    fi
done
exit $status
